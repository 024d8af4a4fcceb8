// The words and direction of the shell's own confirmation and alert dialogs,
// which take the place of the web view's: the page writes the question in
// the interface's language, so the dialog takes its language and direction
// from the question itself, and its buttons speak that language.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::shell {

struct ScriptDialogText {
  bool right_to_left = false;
  std::string title;      // the product's name, "Kavro"
  std::string primary;    // the question's first paragraph
  std::string secondary;  // the paragraphs after it, or nothing
  std::string accept;     // "OK" or «موافق»
  std::string cancel;     // "Cancel" or «إلغاء»
};

// Whether the first letter of `text` that has a direction (outside the
// left-to-right runs the page isolates, such as paths) is written right to
// left: Arabic, Hebrew and the scripts beside them.
bool starts_right_to_left(std::string_view text);

// The dialog for `message`, split at its first blank line.
ScriptDialogText script_dialog_text(std::string_view message);

// The dialog of a start that failed before any window: the heading in the
// language the locale prefers first (`languages` as preferred_languages()
// gives them; Arabic, else English) and, under it, `error`, the sentence
// that standard error gets too. It has one button, the accept word.
ScriptDialogText start_failure_text(std::string_view error, const std::vector<std::string>& languages);

}  // namespace kavro::shell

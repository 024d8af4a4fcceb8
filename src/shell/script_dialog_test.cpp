/*
 * Runs the dialog texts through tables of inputs and expected words. A direction case goes through
 * both starts_right_to_left() and script_dialog_text(), so the flag and the two button words must
 * agree with the detector. The remaining tests cover the split into paragraphs and the failed
 * start, whose language comes from the locale list and not from the error text.
 */
#include "shell/script_dialog.h"

#include <gtest/gtest.h>

namespace kavro::shell {
namespace {

TEST(ScriptDialog, TakesTheQuestionsDirectionAndSpeaksItsLanguage) {
  struct Case {
    const char* message;
    bool rtl;
  };
  // In the last row 0xD9 announces two bytes but a space follows, so it counts alone as U+FFFD,
  // which has no direction, and the Hebrew after it decides.
  const Case cases[] = {
      {"Delete \u201cSummer\u201d? Photos stay in your library.", false},
      {"\u0647\u0644 \u062a\u0631\u064a\u062f \u062d\u0630\u0641 \u00abSummer\u00bb\u061f", true},
      // A path the page isolates does not decide, nor do digits and marks.
      {"\u2066/media/me/USB\u2069 \u0645\u0646 \u0641\u0647\u0631\u0633", true},
      {"12 \u2014 \u00ab\u0645\u062c\u0647\u0648\u0644\u00bb", true},
      {"\u2066\u0645\u062c\u0647\u0648\u0644\u2069 Remove", false},
      {"", false},
      {"\xff\xfe broken bytes, then English", false},
      {"\xd9 \u05e9\u05dc\u05d5\u05dd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(starts_right_to_left(c.message), c.rtl);
    auto text = script_dialog_text(c.message);
    EXPECT_EQ(text.right_to_left, c.rtl);
    EXPECT_EQ(text.title, "Kavro");
    EXPECT_EQ(text.accept, c.rtl ? "\u0645\u0648\u0627\u0641\u0642" : "OK");
    EXPECT_EQ(text.cancel, c.rtl ? "\u0625\u0644\u063a\u0627\u0621" : "Cancel");
  }
}

TEST(ScriptDialog, TheFirstParagraphIsTheQuestion) {
  // The newlines at the split belong to neither part, while the second blank line stays inside the
  // secondary text.
  auto text = script_dialog_text("Remove the catalog?\n\nPeople and names are deleted.\n\nThis cannot be undone.");
  EXPECT_EQ(text.primary, "Remove the catalog?");
  EXPECT_EQ(text.secondary, "People and names are deleted.\n\nThis cannot be undone.");
  auto one = script_dialog_text("Delete this album?");
  EXPECT_EQ(one.primary, "Delete this album?");
  EXPECT_EQ(one.secondary, "");
}

TEST(ScriptDialog, AFailedStartIsToldInTheLocalesLanguageWithTheSentenceOfStandardError) {
  struct Case {
    std::vector<std::string> languages;
    bool arabic;
  };
  // Only the first entry counts, so "fr-FR" before "ar" gives English; "arn-CL" begins with "ar"
  // but not with "ar-".
  const Case cases[] = {
      {{"ar-EG", "ar", "en-US"}, true}, {{"ar"}, true},      {{"en-US"}, false},
      {{"fr-FR", "ar"}, false},         {{"arn-CL"}, false}, {{}, false},
  };
  const std::string error = "Could not create the data folder: Permission denied";
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, hence the word for the empty row.
    SCOPED_TRACE(c.languages.empty() ? "none" : c.languages.front());
    auto text = start_failure_text(error, c.languages);
    EXPECT_EQ(text.right_to_left, c.arabic);
    EXPECT_EQ(text.title, "Kavro");
    EXPECT_EQ(text.primary, c.arabic ? "\u062a\u0639\u0630\u0651\u0631 \u062a\u0634\u063a\u064a\u0644 Kavro"
                                     : "Kavro could not start");
    EXPECT_EQ(text.secondary, error);
    EXPECT_EQ(text.accept, c.arabic ? "\u0645\u0648\u0627\u0641\u0642" : "OK");
  }
}

}  // namespace
}  // namespace kavro::shell

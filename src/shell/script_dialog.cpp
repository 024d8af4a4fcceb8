#include "shell/script_dialog.h"

#include <cstdint>

namespace kavro::shell {

namespace {

// Reads one UTF-8 code point at `i`, moving `i` past it; a broken byte is
// taken alone as U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = length == 1 ? b : b & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (t & 0x3F);
  }
  i += length;
  return c;
}

// Hebrew, Arabic, Syriac, Thaana, N'Ko and the Arabic presentation forms.
bool right_to_left_letter(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

bool left_to_right_letter(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // Latin with its accents, Greek, Cyrillic and the scripts after Arabic's
  // block that are written left to right (Devanagari onwards, CJK).
  return (c >= 0x00C0 && c <= 0x058F && c != 0x00D7 && c != 0x00F7) || (c >= 0x0900 && c <= 0x1FFF) ||
         (c >= 0x3040 && c <= 0x9FFF);
}

}  // namespace

bool starts_right_to_left(std::string_view text) {
  int isolated = 0;  // depth inside U+2066..U+2068 .. U+2069
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c >= 0x2066 && c <= 0x2068) ++isolated;
    else if (c == 0x2069 && isolated > 0) --isolated;
    else if (isolated > 0) continue;
    else if (right_to_left_letter(c)) return true;
    else if (left_to_right_letter(c)) return false;
  }
  return false;
}

ScriptDialogText script_dialog_text(std::string_view message) {
  ScriptDialogText out;
  out.right_to_left = starts_right_to_left(message);
  out.title = "Kavro";
  const size_t blank = message.find("\n\n");
  out.primary = std::string(message.substr(0, blank));
  if (blank != std::string_view::npos) {
    size_t rest = blank;
    while (rest < message.size() && message[rest] == '\n') ++rest;
    out.secondary = std::string(message.substr(rest));
  }
  if (out.right_to_left) {
    out.accept = "\u0645\u0648\u0627\u0641\u0642";  // موافق
    out.cancel = "\u0625\u0644\u063a\u0627\u0621";  // إلغاء
  } else {
    out.accept = "OK";
    out.cancel = "Cancel";
  }
  return out;
}

ScriptDialogText start_failure_text(std::string_view error, const std::vector<std::string>& languages) {
  const bool arabic = !languages.empty() && (languages.front() == "ar" || languages.front().starts_with("ar-"));
  ScriptDialogText out;
  out.right_to_left = arabic;
  out.title = "Kavro";
  out.primary = arabic ? "\u062a\u0639\u0630\u0651\u0631 \u062a\u0634\u063a\u064a\u0644 Kavro"  // تعذّر تشغيل Kavro
                       : "Kavro could not start";
  out.secondary = std::string(error);
  out.accept = arabic ? "\u0645\u0648\u0627\u0641\u0642" : "OK";  // موافق
  return out;
}

}  // namespace kavro::shell

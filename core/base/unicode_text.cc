#include "core/base/unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace kestiva {
namespace {

// glibc's C.UTF-8 carries the full Unicode case tables; a process-wide
// locale object keeps the global locale untouched.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r);
    } else if (r == 0xFFFD && len == 1) {
      out += s[i];
    } else {
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
      AppendRune(out, lower);
    }
    i += len;
  }
  return out;
}

std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, field = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    bool space = IsUnicodeSpace(r);  // an invalid byte decodes as U+FFFD, never a space
    if (space) {
      if (field != std::string_view::npos) out.push_back(s.substr(field, i - field));
      field = std::string_view::npos;
    } else if (field == std::string_view::npos) {
      field = i;
    }
    i += len;
  }
  if (field != std::string_view::npos) out.push_back(s.substr(field));
  return out;
}

}  // namespace kestiva

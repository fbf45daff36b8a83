/*
 * Trims, splits and lower-cases UTF-8 text one code point at a time. The public functions share
 * Decode, which moves on by at least one byte, so their forward loops end on any input. A bad byte
 * comes back as U+FFFD with length 1, while a real U+FFFD in the text is three bytes long, so the
 * length tells the two apart. Trimming and splitting return views into the caller's text, which
 * has to outlive them.
 */
#include "core/db/unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace kestiva::db {
namespace {

// Decodes one code point at s[i]; `len` receives its byte length. Invalid
// sequences give U+FFFD with length 1 so the caller can copy the byte.
char32_t Decode(std::string_view s, size_t i, size_t* len) {
  unsigned char c = s[i];
  // The bounds test comes first, so a sequence cut off at the end of the text is not read past.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  *len = 1;
  if (c < 0x80) return c;
  // C0 and C1 could only begin overlong forms of ASCII, hence the start at C2. For C3 89 the
  // result is (3 << 6) | 9 = 0xC9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *len = 2;
    return (static_cast<char32_t>(c & 0x1F) << 6) | at(1);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(c & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Overlong forms and surrogates are refused before the length is set, so it stays 1 and the
    // caller moves on by one byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    *len = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (static_cast<char32_t>(c & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    *len = 4;
    return r;
  }
  return 0xFFFD;
}

// Picks the shortest form: 0xE9 becomes C3 A9. The value is not checked, so callers pass valid
// code points.
void Encode(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// glibc's C.UTF-8 carries the full Unicode case tables; a process-wide
// locale object keeps the global locale untouched.
locale_t Utf8Locale() {
  // Made once, on first use, and kept for the life of the process. It is null if the system lacks
  // this locale, which ToLowerUnicode has to allow for.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space just past this range, does not count.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = Decode(s, start, &len);
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[start]) >= 0x80) break;
    if (!IsUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  // Finds a possible first byte at most four bytes back, then decodes forward. For a trailing E3
  // 80 80 (U+3000) the decoded length is 3, which reaches `end` exactly, so `end` moves to the E3.
  while (end > start) {
    // Step back to the start of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t r = Decode(s, b, &len);
    if (b + len != end) break;  // not a whole code point: invalid, keep it
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[b]) >= 0x80) break;
    if (!IsUnicodeSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = Decode(s, i, &len);
    if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r);
    } else if (r == 0xFFFD && len == 1) {
      out += s[i];
    } else {
      // Without the locale, letters beyond ASCII stay as they are. The mapped letter may need a
      // different number of bytes, so it is encoded anew.
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
      Encode(lower, out);
    }
    i += len;
  }
  return out;
}

std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise this is where the current one starts.
  size_t i = 0, field = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t r = Decode(s, i, &len);
    bool space = !(r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) && IsUnicodeSpace(r);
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

}  // namespace kestiva::db

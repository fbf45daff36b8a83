/*
 * Trims Unicode white space from both ends of UTF-8 text without copying it: characters are
 * decoded one at a time, first forwards and then backwards, and each is tested against a fixed
 * set.
 */
#include "core/html/text.h"

namespace kestiva::html {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, r = c & 0x07, min = 0x10000;
  else return 0xFFFD;
  if (s.size() - i < n) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 collects to 0, below 0x800. On failure `*len` is
  // still 1, so a caller can step past the bad byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return r;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size() && IsUnicodeSpace(DecodeRune(s, begin, &len))) begin += len;
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t r = DecodeRune(s, start, &len);
    // A length that misses `end` means broken bytes, which stop the trimming. For 61 C2 A0, start
    // is 1 and len 2, so `end` drops to 1.
    if (start + len != end || !IsUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace kestiva::html

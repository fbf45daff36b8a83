/*
 * Converts durations, times and UTF-8 text to and from their written forms, without keeping any
 * state between calls. DecodeRune is the base of the UTF-8 half: quoting, trimming, validation and
 * repair step through their input by the length it reports. The two parsers return a Result and
 * put the rejected input through Quote for the error text. Functions that return a string_view
 * point into the caller's bytes, which must outlive the result.
 */
#include "core/base/text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kestiva {

namespace {

// Go's fmtFrac/fmtInt: writes v with `prec` decimal places, dropping trailing
// zeros and the point when the fraction is zero.
std::string FracText(uint64_t v, int prec, uint64_t* rest) {
  // Digits come off the low end, so zeros are skipped until the first other digit. With v =
  // 1234000000 and prec = 9, six zeros are dropped, 4, 3 and 2 are put in front of each other, and
  // the result is ".234" with a rest of 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *rest = v;
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // after the cast: -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    // The precision is the number of digits between a nanosecond and the unit: 1500 ns with 3
    // places gives "1.5µs".
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = FracText(u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = FracText(u, 9, &rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + frac + "s";
    // Larger units appear only once they are reached, but smaller ones stay even at zero: 3600 s
    // leaves 0 seconds and 60 minutes, then 0 minutes and 1 hour, so "1h0m0s".
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Adds up pairs of number and unit until the input is used up; the pairs may come in any order,
// and one leading sign covers the whole sum. "1h30m" adds 3600e9 and 30 * 60e9 nanoseconds.
Result<Duration> ParseDuration(std::string_view s) {
  // Kept because s shrinks during parsing, while the error must quote the full input.
  std::string orig(s);
  auto bad = [&] { return Fail(Errorf("time: invalid duration %s", Quote(orig).c_str())); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes as
  // well.
  if (s == "0") return Duration::zero();
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return bad();
    std::string num(s.substr(0, i));
    if (num == ".") return bad();
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    // The unit is everything up to the next digit or point and is compared as a whole, so "ms" is
    // never taken for "m".
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return bad();
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  // An int64_t ends a little above 9.22e18, so the sum is checked before it is converted.
  if (total > 9.2e18L) return bad();
  int64_t ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return Duration(neg ? -ns : ns);
}

namespace {

// A byte that does not start a valid sequence: DecodeRune's U+FFFD of
// length 1.
bool IsInvalidRune(char32_t r, size_t len) { return r == 0xFFFD && len == 1; }

}  // namespace

// The lead byte fixes the sequence length n, its own payload bits and min, the smallest value that
// needs that length. Each further byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
// The length stays 1 on every failure, so a caller can step over the bad byte and go on.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // none of them is a lead byte.
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, r = c & 0x07, min = 0x10000;
  else return 0xFFFD;
  if (s.size() - i < n) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0, below the minimum of 0x800,
  // and ED A0 80 to the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return r;
}

// The reverse of DecodeRune: the top bits go into the lead byte and the rest into groups of six,
// so 0x20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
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

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, the zero-width space, which does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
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
    // A mismatch in length means that the last byte belongs to no complete character, which ends
    // the trimming. For 'a' followed by C2 A0, start steps back to 1, the length is 2, and the
    // no-break space is removed.
    if (start + len != end || !IsUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t cp = DecodeRune(s, i, &n);
    // Only a bad byte lands here; a U+FFFD written in the text has length 3 and is copied as it
    // is.
    if (IsInvalidRune(cp, n)) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0xfeff || (cp >= 0x200b && cp <= 0x200f) ||
                   (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064)) {
          char buf[12];
          unsigned int u = cp;
          if (u > 0xffff) std::snprintf(buf, sizeof buf, "\\U%08x", u);
          else std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Go's RFC3339 / RFC3339Nano layouts in UTC or in the local zone: "Z" for a
// zero offset, else "+hh:mm".
std::string FormatRFC3339In(TimePoint t, bool nanos, bool local) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  // Division rounds toward zero, but the fraction must count forward from the second before: half
  // a second before the epoch becomes second -1 plus 500000000 ns, printed as 23:59:59.5.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos && frac != 0) {
    char f[16];
    // Nine digits with leading zeros keep the place value: 5000000 ns gives ".005000000", then
    // ".005". As the fraction is not zero, the loop stops at a digit before the point.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that neither part prints a minus: -19800 s gives "-05:30".
  if (off < 0) off = -off;
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + z;
}

}  // namespace

std::string FormatRFC3339(TimePoint t, bool nanos) { return FormatRFC3339In(t, nanos, false); }

std::string FormatLocalRFC3339(TimePoint t, bool nanos) { return FormatRFC3339In(t, nanos, true); }

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("invalid RFC 3339 time %s", Quote(s).c_str())); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The order matters: the size test stands before the first direct index. Twenty is the shortest
  // valid length, 19 characters of date and time plus "Z".
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) ||
      s[16] != ':' || !num(17, 2, &se))
    return bad();
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t p = 19;
  int64_t frac_ns = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int64_t scale = 100000000;
    while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) {
      // The first digit is worth 100000000 ns, so ".25" gives 250000000. After nine digits the
      // scale is 0 and further digits are read but add nothing.
      frac_ns += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return bad();
  }
  int offset_min = 0;
  if (p >= s.size()) return bad();
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    if (!num(p + 1, 2, &oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, &om)) return bad();
    offset_min = (oh * 60 + om) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC, so the offset is subtracted: 12:00+01:00 is 11:00 UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset_min * 60;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(frac_ns)));
}

int64_t UnixMillis(TimePoint t) {
  // The cast cuts toward zero, so a time less than a millisecond before the epoch gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Mail text is mostly ASCII: eight such bytes are passed at once.
    if (s.size() - i >= 8) {
      uint64_t word;
      // Copying the bytes avoids an unaligned read. The mask tests the top bit of each byte, so
      // the byte order of the machine does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (IsInvalidRune(r, n)) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (IsInvalidRune(r, n)) {
      // The UTF-8 form of U+FFFD. One bad byte becomes three, so the result can outgrow the
      // reserved size.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  // Past this point s[end] exists: it is the first byte left out, and a continuation byte there
  // means that a character would be split. Cutting 61 E2 82 AC at 3 steps back over AC and 82 and
  // keeps only 61.
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80; ++k) --end;
  return s.substr(0, end);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside this range, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kestiva

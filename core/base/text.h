// Text helpers that the system's messages and stored data rely on: Go-style
// duration text, %q-style quoting, RFC 3339 times and UTF-8 repair.
#pragma once

#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva {

// "1m30s", "2m0s", "1.234s", "500ms", "0s", "-1h0m0s": the format of Go's
// time.Duration.String, which log lines and user texts use.
std::string FormatDuration(Duration d);
// Reads that format back ("1h", "1.5s", "300ms", "2h45m").
Result<Duration> ParseDuration(std::string_view s);

// A double-quoted literal with Go %q escaping (\" \\ \n \t \xNN, \uNNNN for
// non-printable runes); invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);

// "2006-01-02T15:04:05Z" or with a numeric offset; `nanos` adds the
// fraction with trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339(TimePoint t, bool nanos = false);
// The same in the local time zone, with its offset ("+01:00"; "Z" at zero).
std::string FormatLocalRFC3339(TimePoint t, bool nanos = false);
// Accepts both forms, any offset, an optional fraction.
Result<TimePoint> ParseRFC3339(std::string_view s);

int64_t UnixMillis(TimePoint t);
TimePoint FromUnixMillis(int64_t ms);

bool IsValidUTF8(std::string_view s);
// Each invalid byte becomes U+FFFD (what JSON encoders do).
std::string ToValidUTF8(std::string_view s);
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Decodes the UTF-8 character at s[i] (i < s.size()); `*len` gets its byte
// length. An invalid or truncated sequence decodes as U+FFFD with length 1,
// which tells it apart from a U+FFFD written in the text (length 3).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 bytes of `r`.
void AppendRune(std::string& out, char32_t r);
// The characters Unicode counts as white space (tabs, line ends, no-break
// and typographic spaces), not just ASCII.
bool IsUnicodeSpace(char32_t r);
// `s` without Unicode white space at either end; an invalid byte is never
// white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// 0 to 15 for a hex digit of either case, -1 for any other character.
int HexDigitValue(char c);

std::string ToLowerASCII(std::string_view s);
std::string_view TrimSpace(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace kestiva

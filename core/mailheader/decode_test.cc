/*
 * Fixes the results of the header decoding functions and of the charset conversion beneath them.
 * Most tests are tables or short lists of input and exact output bytes, with non-ASCII results
 * often spelled as hex escapes. Several inputs are deliberately broken, because these functions
 * answer bad text by keeping it or by returning nullopt, not by failing. No state is shared
 * between the tests.
 */
#include "core/mailheader/decode.h"

#include <gtest/gtest.h>

#include "core/mailheader/charset.h"

namespace kestiva::mailheader {
namespace {

TEST(DecodeHeaderTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A broken word is copied only up to its "=?", and the scan goes on behind it. In
  // "=?UTF-8?Q?a=?= x" the payload "a=" lacks its two hex digits; the scan then meets the "=?"
  // inside "a=?=", finds no further '?' and appends the rest, so the text comes out as it went in.
  const Case cases[] = {
      {"", ""},
      {"plain\r\nfolded", "plain\r\nfolded"},  // no "=?": untouched, breaks kept
      {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?=", "HelloWorld"},  // adjacent words join
      {"=?utf-8?q?a_b?=", "a b"},
      {"Re: =?ISO-8859-1?Q?caf=E9?= ok", "Re: caf\xC3\xA9 ok"},
      {"=?iso-8859-2?Q?=B1?=", "\xC4\x85"},               // through ICU
      {"=?KOI8-R?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"=?x-unknown?Q?=E9t=E9?=", "\xE9t\xE9"},            // unknown charset: raw bytes
      {"=?UTF-8?B?not base64!?= tail", "=?UTF-8?B?not base64!?= tail"},  // broken word kept
      {"=?UTF-8?Q?a=?= x", "=?UTF-8?Q?a=?= x"},           // truncated escape kept
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},             // unknown encoding kept
      {"x =?UTF-8?Q?line=0Abreak?= y", "x line break y"},  // decoded break flattened
      {"=?us-ascii?Q?=FF?=", "\xEF\xBF\xBD"},
      {"mixed =?utf-8?B?w6k=?= and =?windows-1252?Q?=80?=", "mixed \xC3\xA9 and \xE2\x82\xAC"},
      {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeader(c.in), c.want) << c.in;
}

TEST(StripLineBreaksTest, Table) {
  EXPECT_EQ(StripLineBreaks("a\r\nb\rc\nd"), "a b c d");
  // The explicit length is needed, since a plain literal would end at the NUL.
  EXPECT_EQ(StripLineBreaks(std::string("a\0b", 3)), "ab");
  // Each CR LF gives its own blank; runs are not merged.
  EXPECT_EQ(StripLineBreaks("\r\n\r\n"), "  ");
}

TEST(FormatAddressTest, EscapesBackslashFirst) {
  EXPECT_EQ(FormatAddress("  ", "a@b.c"), "a@b.c");
  // Escaping is a single pass over the name, so a backslash added before a quote is not itself
  // escaped again.
  EXPECT_EQ(FormatAddress("A \\ \"B\"", "a@b.c"), "\"A \\\\ \\\"B\\\"\" <a@b.c>");
}

TEST(DecodeAddressNameTest, Table) {
  EXPECT_EQ(DecodeAddressName("=?UTF-8?Q?J=C3=B6rg?= <j@example.org>"), "\"J\xC3\xB6rg\" <j@example.org>");
  EXPECT_EQ(DecodeAddressName(" j@example.org "), "j@example.org");
  EXPECT_EQ(DecodeAddressName("\"Doe, J\" <j@example.org>"), "\"Doe, J\" <j@example.org>");
  EXPECT_EQ(DecodeAddressName(""), "");
  // With neither '@' nor '<' this is no mailbox, so the whole entry goes through DecodeHeader,
  // where "_" becomes a blank.
  EXPECT_EQ(DecodeAddressName("=?UTF-8?Q?not_an_address?="), "not an address");
  // The mailbox reader drops comments; words it leaves alone (other
  // character sets) are decoded with the name.
  EXPECT_EQ(DecodeAddressName("Ann (work) <a@b.c>"), "\"Ann\" <a@b.c>");
  // ParseMailbox has already decoded this word through DecodeWord, so DecodeHeader finds no "=?"
  // left and returns the name as it is.
  EXPECT_EQ(DecodeAddressName("=?iso-8859-2?Q?=B1?= <a@b.c>"), "\"\xC4\x85\" <a@b.c>");
}

TEST(CleanHeaderTextTest, ControlsGoAndLengthIsBounded) {
  struct Case {
    // A std::string, so that a row can hold a NUL; that row passes its length, 7, explicitly.
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain subject", 4096, "plain subject"},
      {std::string("a\0b\x01" "c\x7f" "d", 7), 4096, "abcd"},
      {"tab\tand\r\nbreak", 4096, "tab and  break"},
      {"c1\xC2\x85\xC2\x9Fgone", 4096, "c1gone"},
      {"caf\xC3\xA9 ok", 4096, "caf\xC3\xA9 ok"},
      {"caf\xC3\xA9", 4, "caf"},  // never half a character
      {"abcdef", 3, "abc"},
  };
  // The limit applies after removal and counts bytes. For "café" with a limit of 4 the loop
  // appends the two-byte é at size 3, reaching 5, and the final cut goes back to 3, not into the
  // character.
  for (const auto& c : cases) EXPECT_EQ(CleanHeaderText(c.in, c.max), c.want) << c.in;
  std::string huge = std::string(2u << 20, 'x');
  EXPECT_EQ(CleanHeaderText(huge, kMaxSubjectBytes).size(), kMaxSubjectBytes);
}

TEST(DecodeWordTest, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"=?utf-8?q?J=C3=B6rg?=", "J\xC3\xB6rg"},
      {"=?UTF-8?B?SsO2cmc=?=", "J\xC3\xB6rg"},
      {"=?utf-8*de?q?a_b?=", "a b"},
      {"=?ISO-8859-1?Q?J=F6rg?=", "J\xC3\xB6rg"},
      {"=?latin1?q?=E9?=", "\xC3\xA9"},
      {"=?us-ascii?q?=FF?=", "\xEF\xBF\xBD"},
      {"=?utf-8?q?" "?=", ""},  // empty text
      {"=?koi8-r?b?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"=?windows-1252?Q?Ren=E9_M=FCller?=", "Ren\xC3\xA9 M\xC3\xBCller"},
      {"=?iso-8859-2*pl?q?=B1?=", "\xC4\x85"},
      {"=?x-unknown?q?=E9?=", std::nullopt},  // unknown set: kept as written
      {"=?utf-8?b?SGk?=", std::nullopt},        // padding missing
      {"=?utf-8?q?a=?=", std::nullopt},
      {"=?utf-8?x?abc?=", std::nullopt},
      {"=?utf-8?q?a?= tail", std::nullopt},  // more than one word
      {"plain", std::nullopt},
      {"=?utf-8?=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeWord(c.in), c.want) << c.in;
}

TEST(CharsetTest, LookupOrderAndFallback) {
  EXPECT_EQ(ConvertToUTF8("latin1", "\xE9"), "\xC3\xA9");
  // A WHATWG-only label is found only when the caller allows it.
  EXPECT_FALSE(ConvertToUTF8("cp1252", "\x80").has_value());
  // Byte 0x80 in windows-1252 is the euro sign, U+20AC, three bytes in UTF-8.
  EXPECT_EQ(ConvertToUTF8("cp1252", "\x80", CharsetLookup::kIANAThenWHATWG), "\xE2\x82\xAC");
  // 0xFF is never valid in UTF-8, so its return shows that names counted as compatible skip
  // validation too.
  EXPECT_EQ(ConvertToUTF8(" UTF8 ", "\xFF"), "\xFF");  // no conversion at all
  EXPECT_FALSE(ConvertToUTF8("no-such-charset", "x", CharsetLookup::kIANAThenWHATWG).has_value());
}

}  // namespace
}  // namespace kestiva::mailheader

/*
 * Checks the decoder on small inputs that can be worked out by hand, then on input that must fail
 * or stay within a cap, and the begin-line detector on its own. Many samples reuse "#0V%T": '#'
 * claims 3 bytes, and 0V%T stands for 16, 54, 5 and 52, which join into the 24 bits of "Cat".
 */
#include "core/mailtext/uudecode.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"

namespace kestiva::mailtext {
namespace {

std::string Bytes45() {
  std::string s;
  for (int i = 0; i < 45; ++i) s += static_cast<char>(i);
  return s;
}

TEST(UUDecode, Table) {
  struct Case {
    std::string name, in, want, filename;
  };
  // 'M' is 0x4d, less 0x20 is 45 bytes: 15 groups, so 60 characters follow it.
  const std::string line45 = "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL";
  // Expected values with zero bytes carry an explicit length, as a plain literal would end at the
  // first one. In the line cut short '+' claims 11 bytes, but the four characters left yield "hel"
  // and the rest is eight zeros.
  const Case cases[] = {
      {"one short line", "begin 644 cat.txt\n#0V%T\n`\nend\n", "Cat", "cat.txt"},
      {"CRLF lines and text before begin", "Here it is:\r\n\r\nbegin 600 a b.bin\r\n#0V%T\r\n`\r\nend\r\n", "Cat",
       "a b.bin"},
      {"space for zero bits", "begin 644 z\n%    86( \n \nend\n", std::string("\0\0\0ab", 5), "z"},
      {"backquote for zero bits", "begin 644 z\n%````86(`\n`\nend\n", std::string("\0\0\0ab", 5), "z"},
      {"full line", "begin 644 f\n" + line45 + "\n`\nend\n", Bytes45(), "f"},
      {"two lines", "begin 644 f\n" + line45 + "\n#0V%T\n`\nend\n", Bytes45() + "Cat", "f"},
      // Trailing blanks stripped in transit: the missing characters are zero.
      {"stripped trailing blanks", "begin 644 z\n%    86(\nend\n", std::string("\0\0\0ab", 5), "z"},
      {"line cut short is padded", "begin 644 t\n+:&5L\nend\n", std::string("hel\0\0\0\0\0\0\0\0", 11), "t"},
      {"checksum character beyond the length ignored", "begin 644 c\n#0V%TX\n`\nend\n", "Cat", "c"},
      {"no end line (truncated message)", "begin 644 c\n#0V%T\n", "Cat", "c"},
      {"no begin line", "#0V%T\n`\n", "Cat", ""},
      {"line with illegal characters skipped", "begin 644 c\n#0V%T\nthis is a signature\n`\nend\n", "Cat", "c"},
      {"blank lines in the data", "begin 644 c\n\n#0V%T\n\n`\nend\n", "Cat", "c"},
      {"data after end is ignored", "begin 644 c\n#0V%T\nend\n#0V%T\n", "Cat", "c"},
      {"begin without a name", "begin 644\n#0V%T\nend\n", "Cat", ""},
  };
  for (const Case& c : cases) {
    auto r = DecodeUUEncoded(c.in, 1 << 20);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->bytes, c.want) << c.name;
    EXPECT_EQ(r->filename, c.filename) << c.name;
    EXPECT_FALSE(r->base64) << c.name;
  }
}

// The line "====" ends the block, so "after" is dropped.
TEST(UUDecode, Base64BlockIsHandedBackEncoded) {
  auto r = DecodeUUEncoded("begin-base64 644 h.txt\naGVs\nbG8=\n====\nafter\n", 1 << 20);
  ASSERT_OK(r);
  EXPECT_TRUE(r->base64);
  EXPECT_EQ(r->filename, "h.txt");
  EXPECT_EQ(r->bytes, "aGVs\nbG8=\n");
}

TEST(UUDecode, HostileInput) {
  struct Case {
    std::string name, in;
    size_t cap;
  };
  // A one-character line claiming 63 bytes is padded to 63 zero bytes; many
  // of them would inflate a small part, which the cap stops.
  std::string inflating = "begin 644 x\n";
  // Two bytes in give 63 out. A cap of 1 << 20 holds 16644 such lines (1048572 bytes); the next
  // one fails.
  for (int i = 0; i < 100000; ++i) inflating += "_\n";
  // The prose is read as data for lack of a begin line: 'H' passes as a length of 40, but the
  // lower-case letters after it rule the line out.
  const Case cases[] = {
      {"empty", "", 1 << 20},
      {"only a begin line", "begin 644 x\n", 1 << 20},
      {"only prose", "Hello, this is not encoded at all.\nRegards\n", 1 << 20},
      {"zero-length line first", "begin 644 x\n`\nend\n", 1 << 20},
      {"inflation over the cap", inflating, 1 << 20},
      {"empty base64 block", "begin-base64 644 x\n====\n", 1 << 20},
  };
  for (const Case& c : cases) {
    auto r = DecodeUUEncoded(c.in, c.cap);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  // A cap equal to the output's size is still accepted.
  auto capped = DecodeUUEncoded(inflating, 100000 * 63);
  ASSERT_OK(capped) << "the same part within a larger cap";
  EXPECT_EQ(capped->bytes, std::string(100000 * 63, '\0'));

  std::string junk = "begin 644 j\n";
  // 167 is odd, so each run of 256 steps goes through all byte values. Decoding may succeed or
  // fail here; only the cap is checked.
  for (int i = 0; i < 1 << 16; ++i) junk += static_cast<char>(i * 167 % 256);
  auto r = DecodeUUEncoded(junk, 1 << 20);
  if (r) { EXPECT_LE(r->bytes.size(), size_t{1} << 20); }
}

TEST(UUDecode, LooksUUEncoded) {
  EXPECT_TRUE(LooksUUEncoded("begin 644 a.txt\n#0V%T\nend\n"));
  EXPECT_TRUE(LooksUUEncoded("Hi,\r\n\r\nbegin 0600 report.pdf\r\n"));
  EXPECT_TRUE(LooksUUEncoded("begin-base64 644 a\n"));
  // "the" and "9x9" are not octal modes, so "begin" alone is not enough.
  EXPECT_FALSE(LooksUUEncoded("begin the meeting at 10\n"));
  EXPECT_FALSE(LooksUUEncoded("begin 9x9 a\n"));
  EXPECT_FALSE(LooksUUEncoded("aGVsbG8gd29ybGQ="));
}

}  // namespace
}  // namespace kestiva::mailtext

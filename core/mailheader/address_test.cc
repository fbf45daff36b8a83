/*
 * Pins down which texts ParseMailbox accepts, the name and address it returns for them, and which
 * strings IsDotAtom takes. A table pairs each input with its expected result, so a change in
 * parsing shows up as a failing row. A second test feeds inputs of a megabyte or more, where
 * returning at all is most of the check. The parser's own helpers are reached only through these
 * two public functions.
 */
#include "core/mailheader/address.h"

#include <gtest/gtest.h>

#include <string>

namespace kestiva::mailheader {
namespace {

TEST(ParseMailboxTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    // Not compared in rows where ok is false.
    std::string name, addr;
  } cases[] = {
      // Bare addresses, with the blanks and comments a header may carry.
      {"a@b.c", true, "", "a@b.c"},
      {" a @ b.c (work) ", true, "", "a@b.c"},
      {"jörg@exämple.de", true, "", "jörg@exämple.de"},
      {"\"john doe\"@example.org", true, "", "john doe@example.org"},
      {"a@[192.0.2.1]", true, "", "a@[192.0.2.1]"},
      // Display names: atoms, dots, quoted strings, comments dropped.
      {"Ann (work) <a@b.c>", true, "Ann", "a@b.c"},
      {"John Q. Public <jqp@b.c>", true, "John Q. Public", "jqp@b.c"},
      {"<a@b.c>", true, "", "a@b.c"},
      {"\"Doe, J\" <j@b.c>", true, "Doe, J", "j@b.c"},
      {"\"a \\\"b\\\" \\\\c\" <x@y.z>", true, "a \"b\" \\c", "x@y.z"},
      {"(a (nested) comment) Ann <a@b.c> (and (one) after)", true, "Ann", "a@b.c"},
      // RFC 2047 words: the sets every reader knows are decoded, two
      // adjacent words join without their blank, others stay as written.
      {"=?iso-8859-1?q?J=F6rg?= <j@b.c>", true, "Jörg", "j@b.c"},
      {"=?utf-8?q?J=C3=B6?= =?utf-8?q?rg?= Smith <j@b.c>", true, "Jörg Smith", "j@b.c"},
      {"=?UTF-8*de?B?SsO2cmc=?= <j@b.c>", true, "Jörg", "j@b.c"},
      {"=?iso-8859-2?q?=B1?= <j@b.c>", true, "\xC4\x85", "j@b.c"},
      {"=?windows-1252?Q?Ren=E9_M=FCller?= <r@b.c>", true, "Ren\xC3\xA9 M\xC3\xBCller", "r@b.c"},
      {"=?x-unknown?q?=E9?= <j@b.c>", true, "=?x-unknown?q?=E9?=", "j@b.c"},
      {"=?utf-8?b?not base64?= <j@b.c>", true, "=?utf-8?b?not base64?=", "j@b.c"},
      {"=?utf-8?b?SGk?= <j@b.c>", true, "=?utf-8?b?SGk?=", "j@b.c"},  // unpadded: kept
      {"\"=?utf-8?q?x?=\" <j@b.c>", true, "=?utf-8?q?x?=", "j@b.c"},  // quoted: never decoded
      // Not exactly one mailbox.
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"plain", false, "", ""},
      {"a@b.c, d@e.f", false, "", ""},
      {"Team: a@b.c;", false, "", ""},
      {"undisclosed-recipients:;", false, "", ""},
      {"Ann <a@b.c", false, "", ""},
      {"Ann <a@b.c> trailing", false, "", ""},
      {"\"Ann <a@b.c>", false, "", ""},
      {"Ann (open <a@b.c>", false, "", ""},
      {"a..b@c.d", false, "", ""},
      {".a@c.d", false, "", ""},
      {"a@c.d.", false, "", ""},
      {"a@b@c.d", false, "", ""},
      {"@c.d", false, "", ""},
      {"a@", false, "", ""},
      {"a@[1.2.3.4", false, "", ""},
      {"Ann\r\n <a@b.c>", false, "", ""},
      {"<>", false, "", ""},
  };
  for (const Case& c : cases) {
    auto m = ParseMailbox(c.in);
    EXPECT_EQ(m.has_value(), c.ok) << c.in;
    // A failed EXPECT_EQ does not end the test, so an empty result must be kept from being
    // dereferenced here.
    if (m && c.ok) {
      EXPECT_EQ(m->name, c.name) << c.in;
      EXPECT_EQ(m->address, c.addr) << c.in;
    }
  }
}

// Hostile headers: deep nesting, unterminated constructs and megabytes of
// one character must come back quickly with an answer, never a crash.
TEST(ParseMailboxTest, HugeAndMalformedInput) {
  // 1048576 characters. Comment nesting is counted in a variable, not by recursion, so this depth
  // uses no extra stack.
  const size_t n = 1 << 20;
  const std::string cases[] = {
      std::string(n, '('),
      std::string(n, '(') + std::string(n, ')') + "a@b.c",
      std::string(n, '"'),
      std::string(n, '\\'),
      "(" + std::string(n, '\\'),
      std::string(n, '<'),
      std::string(n, 'a') + "@" + std::string(n, 'b'),
      "=?utf-8?q?" + std::string(n, '=') + "?= <a@b.c>",
      std::string(n, '\0'),
      std::string(n, '\xff'),
  };
  for (const auto& in : cases) {
    auto m = ParseMailbox(in);
    if (m) {
      EXPECT_NE(m->address.find('@'), std::string::npos);
    }
  }
  // The loop would let nullopt through, so these two inputs are required to parse.
  EXPECT_TRUE(ParseMailbox(std::string(n, '(') + std::string(n, ')') + "a@b.c"));
  EXPECT_TRUE(ParseMailbox(std::string(n, 'a') + "@" + std::string(n, 'b')));
}

TEST(IsDotAtomTest, Table) {
  EXPECT_TRUE(IsDotAtom("a"));
  EXPECT_TRUE(IsDotAtom("a.b-c+d"));
  EXPECT_TRUE(IsDotAtom("jörg"));
  EXPECT_FALSE(IsDotAtom(""));
  // The check of both ends comes before the scan, which looks at s[i - 1] on a dot and so relies
  // on the first character not being one.
  EXPECT_FALSE(IsDotAtom(".a"));
  EXPECT_FALSE(IsDotAtom("a."));
  EXPECT_FALSE(IsDotAtom("a..b"));
  EXPECT_FALSE(IsDotAtom("john doe"));
  EXPECT_FALSE(IsDotAtom("a\"b"));
}

}  // namespace
}  // namespace kestiva::mailheader

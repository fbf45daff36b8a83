/*
 * Pins down the text forms that ids.h promises: encoding, decoding, the round trip between them
 * and the system label table. The two table tests run every case through one loop, where a null
 * want marks input that must be refused. Error texts are compared by substring, some of them with
 * the quoted input and the reason, so a change of wording in ids.cc can fail these tests. The
 * tests share no state and can run in any order.
 */
#include "core/mailprovider/gmailapi/ids.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

TEST(MessageIDs, EncodeTable) {
  struct Case {
    const char* gmail_id;
    const char* want;  // nullptr: an error whose text contains `err`
    const char* err;
  };
  // The accepted rows end at 2^63 - 1, the largest id that fits, and the refused ones include 2^63
  // itself. The row with seventeen digits overflows the parser and so gets a different reason from
  // those that only exceed int64.
  const Case cases[] = {
      {"abc", "1:2748", nullptr},
      {" 1a\t", "1:26", nullptr},
      {"ABC", "1:2748", nullptr},
      {"00000000000000000abc", "1:2748", nullptr},  // leading zeros past 16 digits still fit
      {"7fffffffffffffff", "1:9223372036854775807", nullptr},
      {"zz", nullptr, "gmailapi: message id \"zz\" is not hex: invalid syntax"},
      {"", nullptr, "is not hex"},
      {"0x1a", nullptr, "is not hex"},
      {"0", nullptr, "gmailapi: message id \"0\" decodes to 0"},
      {"8000000000000000", nullptr, "gmailapi: message id \"8000000000000000\" (9223372036854775808) exceeds int64"},
      {"ffffffffffffffff", nullptr, "exceeds int64"},
      {"10000000000000000", nullptr, "is not hex: value out of range"},
  };
  for (const auto& c : cases) {
    auto got = encodeMessageID(c.gmail_id);
    // A row without want must set err, because find cannot take a null pointer.
    if (c.want) {
      ASSERT_OK(got) << c.gmail_id;
      EXPECT_EQ(*got, c.want) << c.gmail_id;
    } else {
      ASSERT_FALSE(got) << c.gmail_id;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    }
  }
}

TEST(MessageIDs, DecodeTable) {
  struct Case {
    const char* identifier;
    const char* want;  // nullptr: fails
  };
  // Decimal leading zeros are dropped, so "1:0042" is 42, hex 2a. The last number in the "1:" rows
  // is 2^64, one more than the parser can hold.
  const Case cases[] = {
      {"1:2748", "abc"}, {"7:2748", "abc"}, {"2748", "abc"},    {" 1: 26 ", "1a"}, {"1:0042", "2a"},
      {"a:b:26", "1a"},  {"1:", nullptr},   {"1:abc", nullptr}, {"1:-5", nullptr}, {"1:18446744073709551616", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = decodeMessageID(c.identifier);
    if (c.want) {
      ASSERT_OK(got) << c.identifier;
      EXPECT_EQ(*got, c.want) << c.identifier;
    } else {
      ASSERT_FALSE(got) << c.identifier;
      EXPECT_NE(got.error().Message().find("has no decimal message id"), std::string::npos);
    }
  }
}

TEST(MessageIDs, RoundTripKeepsTheGmailIdWithoutLeadingZeros) {
  for (const char* id : {"18c2f3a9b0d1e2f3", "1", "0000abc", "7fffffffffffffff"}) {
    auto enc = encodeMessageID(id);
    ASSERT_OK(enc);
    auto dec = decodeMessageID(*enc);
    ASSERT_OK(dec);
    std::string want(id);
    // Strips leading zeros from the expected text: for "0000abc" the first other digit is at index
    // 4, which leaves "abc". The min keeps one digit if an id were all zeros, where the search
    // finds nothing.
    want.erase(0, std::min(want.find_first_not_of('0'), want.size() - 1));
    EXPECT_EQ(*dec, want);
  }
}

TEST(LabelFolders, SystemTableBothWaysAndCaseSensitive) {
  EXPECT_EQ(SystemLabelFolder("SENT"), "[Gmail]/Sent Mail");
  EXPECT_EQ(SystemLabelForFolder("[Gmail]/Drafts"), "DRAFT");
  EXPECT_EQ(SystemLabelForFolder("INBOX"), "INBOX");
  EXPECT_EQ(SystemLabelForFolder("inbox"), std::nullopt);
  // All Mail is the mailbox without a label, so the table must not name one for it.
  EXPECT_EQ(SystemLabelForFolder("[Gmail]/All Mail"), std::nullopt);
  for (const char* never : {"UNREAD", "CHAT", "CATEGORY_SOCIAL", "inbox"}) {
    EXPECT_EQ(SystemLabelFolder(never), std::nullopt) << never;
  }
  EXPECT_TRUE(IsUnmodifiableLabel("SENT"));
  EXPECT_TRUE(IsUnmodifiableLabel("CHAT"));
  EXPECT_FALSE(IsUnmodifiableLabel("INBOX"));
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi

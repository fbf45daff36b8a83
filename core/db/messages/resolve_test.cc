/*
 * Checks the lookup by account address and Message-ID in one test that fills the store step by
 * step, so each expectation rests on the rows inserted before it.
 */
#include "core/db/messages/resolve.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class ResolveTest : public MailStoreTest {
 protected:
  std::string Find(const std::string& account, const std::string& mid) {
    auto got = ResolveEmailIDByMessage(db(), account, mid);
    EXPECT_OK(got);
    // EXPECT_OK does not stop the test, so a failed lookup is tested here before it is
    // dereferenced and also reads as "none".
    return got && *got ? **got : "none";
  }
};

TEST_F(ResolveTest, TheLiveCopyOfTheAccountWithABodyFirstThenARewrite) {
  const int64_t other = AddAccount("other@example.com");
  const int64_t sent = AddFolder(account_, "Sent", "sent");
  Insert({.id = "b", .message_id = std::string("<m@x>")});
  // Sorts before "b", so it would win on id if deleted rows counted.
  Insert({.id = "a", .message_id = std::string("<m@x>"), .deleted = true});
  Insert({.id = "c", .message_id = std::string("<m@x>")});
  Insert({.id = "o", .account = other, .message_id = std::string("<only-other@x>")});
  EXPECT_EQ(Find(" ME@example.com ", "<m@x>"), "b") << "the lowest live id";
  // "c" has the higher id, so it can win only if a body outranks the id order.
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('c', 'text')"));
  EXPECT_EQ(Find("me@example.com", "<m@x>"), "c") << "a stored body first";
  EXPECT_EQ(Find("me@example.com", "<only-other@x>"), "none");

  // A Message-ID rewritten after sending is followed once.
  ASSERT_OK(db().Exec("INSERT INTO message_id_aliases (account_id, old_message_id, new_message_id, created_at) "
                      "VALUES (?, '<old@x>', '<m@x>', 0)",
                      {account_}));
  // No row carries <old@x>; the alias leads to <m@x>, and that second lookup ranks its rows the
  // same way.
  EXPECT_EQ(Find("me@example.com", "<old@x>"), "c");

  // The device-join notice the account placed in Sent is never the user's
  // message.
  const std::string notice = "<ksj.0123456789abcdef0123456789abcdef@example.com>";
  Insert({.id = "n", .folder = sent, .message_id = notice});
  EXPECT_EQ(Find("me@example.com", notice), "none");
  // "n" still sorts first, so the lookup must skip it and read on to reach this row.
  Insert({.id = "n2", .message_id = notice});
  EXPECT_EQ(Find("me@example.com", notice), "n2") << "outside Sent it is ordinary mail";
}

}  // namespace
}  // namespace kestiva::db

#include "core/db/messages/bodies_table.h"

#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class BodiesTableTest : public MailStoreTest {
 protected:
  int64_t Seq() { return Count("SELECT next_seq FROM email_feed_state WHERE id = 1"); }
  std::string BodySeq(const std::string& id) {
    Row r = db().QueryRow("SELECT body_seq FROM email_bodies WHERE email_id = ?", {id});
    return r.ok() ? r.Text(0) : "<none>";
  }
};

TEST_F(BodiesTableTest, FeedTriggersAndBodyPresence) {
  Insert({.id = "new", .timestamp = "2099-01-01T00:00:00Z"});
  Insert({.id = "old", .timestamp = "2001-01-01T00:00:00Z"});
  Insert({.id = "gone", .timestamp = "2099-01-01T00:00:00Z", .deleted = true});
  Insert({.id = "legacy", .timestamp = "2099-01-01T00:00:00Z"});
  Insert({.id = "empty", .timestamp = "2099-01-01T00:00:00Z"});
  int64_t seq = Seq();

  // A recent live message: the counter moves and the row goes to the feed's end.
  ASSERT_TRUE(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('new', 'hi', '<p>hi</p>')"));
  EXPECT_EQ(Seq(), seq + 1);
  EXPECT_EQ(Col("new", "feed_seq"), std::to_string(seq + 1));
  EXPECT_EQ(BodySeq("new"), std::to_string(seq + 1));

  // Old or deleted: body_seq is stamped with the current counter, nothing moves.
  for (const char* id : {"old", "gone"}) {
    std::string feed = Col(id, "feed_seq");
    ASSERT_TRUE(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, 'x')", {id}));
    EXPECT_EQ(Seq(), seq + 1) << id;
    EXPECT_EQ(Col(id, "feed_seq"), feed) << id;
    EXPECT_EQ(BodySeq(id), std::to_string(seq + 1)) << id;
  }

  // A legacy copy without HTML and text is no body and moves nothing.
  ASSERT_TRUE(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('legacy', '', NULL)"));
  EXPECT_EQ(Seq(), seq + 1);
  EXPECT_FALSE(*EmailHasBody(db(), "legacy"));
  // Both parts empty but written: a body, so backfill never picks it again.
  ASSERT_TRUE(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('empty', '', '')"));
  EXPECT_TRUE(*EmailHasBody(db(), "empty"));
  EXPECT_EQ(Seq(), seq + 2);

  // Rewriting identical content, or only the derived text, moves nothing.
  ASSERT_TRUE(db().Exec("UPDATE email_bodies SET content = 'hi', content_html = '<p>hi</p>' WHERE email_id = 'new'"));
  ASSERT_TRUE(db().Exec("UPDATE email_bodies SET content_md = 'Hi!' WHERE email_id = 'new'"));
  EXPECT_EQ(Seq(), seq + 2);
  EXPECT_EQ(*CanonicalBody(db(), "new"), "Hi!");
  ASSERT_TRUE(db().Exec("UPDATE email_bodies SET content = 'changed' WHERE email_id = 'new'"));
  EXPECT_EQ(Seq(), seq + 3);
  EXPECT_EQ(BodySeq("new"), std::to_string(seq + 3));

  // Deleting a body fires nothing.
  ASSERT_TRUE(db().Exec("DELETE FROM email_bodies WHERE email_id = 'new'"));
  EXPECT_EQ(Seq(), seq + 3);
  EXPECT_EQ(*CanonicalBody(db(), "new"), "");
  EXPECT_EQ(*CanonicalBody(db(), "old"), "x");
}

}  // namespace
}  // namespace kestiva::db

// Stored sender features and the two input queries of their computation.
#include "core/db/senders/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Extends the base mail fixture with a sent and an archive folder, so tests can place copies of
// one message in several folders and tell the user's own mail from received mail.
class FeaturesTest : public MailStoreTest {
 protected:
  // The base set-up has to come first: both folders are added to account_, which it provides.
  void SetUp() override {
    MailStoreTest::SetUp();
    sent_ = AddFolder(account_, "Sent", "sent");
    archive_ = AddFolder(account_, "Archive", "archive");
  }
  // A failing statement is reported with its SQL, but the assertion only leaves this helper, so
  // the calling test runs on.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  int64_t sent_ = 0, archive_ = 0;
};

// Follows one row through insert, replace, keyed lookup, domain lookup and delete. Later steps
// build on the rows earlier ones stored.
TEST_F(FeaturesTest, RowsAreKeyedByNormalisedSenderAndReplacedWhole) {
  SenderFeatures f;
  f.GroupID = group_;
  f.SenderEmail = " Ann@Example.COM ";
  f.ReplyRate = 0.5;
  f.ReplyRateSamples = 4;
  f.LastSeen = "2024-01-01T00:00:00Z";
  f.ComputedAt = "2024-01-02T00:00:00Z";
  // A copy with a blank sender goes in the same batch; it must be dropped without failing the
  // valid row beside it.
  SenderFeatures skipped = f;
  skipped.SenderEmail = "  ";
  ASSERT_OK(UpsertSenderFeatures(db(), {f, skipped}));
  // Setting a stored 0.5 back to 0 shows that the second write replaces the row: an update that
  // kept old non-zero values would still read 0.5 with 4 samples. LastSeen survives only because f
  // still carries it.
  f.ReplyRate = 0;
  f.ReplyRateSamples = 0;
  f.MessageCount = 7;
  ASSERT_OK(UpsertSenderFeatures(db(), {f}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_features"), 1);

  // Two spellings of one address must collapse into a single lower-case key, and the empty string
  // must add none, hence a size of 1.
  auto got = SenderFeaturesFor(db(), group_, {"ANN@example.com", " ann@example.com ", ""});
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  const SenderFeatures& ann = got->at("ann@example.com");
  EXPECT_EQ(ann.GroupID, group_);
  EXPECT_EQ(ann.ReplyRate, 0);
  EXPECT_EQ(ann.ReplyRateSamples, 0);
  EXPECT_EQ(ann.MessageCount, 7);
  EXPECT_EQ(ann.LastSeen, "2024-01-01T00:00:00Z");

  // A domain widens the read to the sender's colleagues, and only to them:
  // "_" in a domain from mail is not a wildcard.
  for (const char* other : {"bob@example.com", "eve@exampleXcom", "carl@sub.example.com", "dan@example_com"}) {
    // Only the address changes between these rows; they share ann's figures and group.
    f.SenderEmail = other;
    ASSERT_OK(UpsertSenderFeatures(db(), {f}));
  }
  struct Case {
    const char* domain;
    std::vector<std::string> senders;
  };
  const Case cases[] = {
      {"", {"ann@example.com"}},
      {" Example.com", {"ann@example.com", "bob@example.com"}},
      {"example_com", {"ann@example.com", "dan@example_com"}},
  };
  for (const Case& c : cases) {
    SenderFeaturesList list = SenderFeaturesForSuggestion(db(), group_, "ann@example.com", c.domain);
    ASSERT_OK(list.err);
    std::vector<std::string> senders;
    for (const auto& r : list.rows) senders.push_back(r.SenderEmail);
    EXPECT_THAT(senders, ::testing::UnorderedElementsAreArray(c.senders)) << c.domain;
  }
  // Five rows exist by now, all in this group, so the count must fall to zero.
  ASSERT_OK(DeleteSenderFeaturesForGroup(db(), group_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_features"), 0);
}

// Checks how copies merge, and that folder, date and sender each keep a message out.
TEST_F(FeaturesTest, FeatureMessagesFoldCopies) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  // One message in two folders: read in one, done in the other.
  Insert({.id = "c1",
          .message_id = "<c@x>",
          .sender = "Ann@Example.com",
          .timestamp = "2024-02-01T00:00:00Z",
          .read = true});
  // The copies differ in the case of the sender, so folding must not depend on its spelling.
  Insert({.id = "c2",
          .folder = archive_,
          .message_id = "<c@x>",
          .sender = "ann@example.com",
          .timestamp = "2024-02-01T00:00:00Z"});
  // The done mark and the recipients exist only on c2 and the read flag only on c1. The merged
  // message can show all three only if each value is gathered across the copies.
  Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('c2', 'x')");
  Exec("UPDATE emails SET to_addrs = '[\"me@example.com\"]' WHERE id = 'c2'");
  // Two messages without Message-IDs stay two.
  Insert({.id = "n1", .sender = "ann@example.com", .timestamp = "2024-01-10T00:00:00Z"});
  Insert({.id = "n2", .sender = "ann@example.com", .timestamp = "2024-01-11T00:00:00Z"});
  // This is the newest message of all and inside the window, so it would come first if trash were
  // counted.
  Insert({.id = "t1", .folder = trash, .sender = "ann@example.com", .timestamp = "2024-03-01T00:00:00Z"});
  Insert({.id = "early", .sender = "ann@example.com", .timestamp = "2023-01-01T00:00:00Z"});
  Insert({.id = "bob", .sender = "bob@example.com", .timestamp = "2024-02-01T00:00:00Z"});

  // Three remain: the folded pair, then n2, then n1. The limit of 0 selects the default, not an
  // empty result.
  auto got = SenderFeatureMessages(db(), group_, {" ANN@example.com"}, "2024-01-01T00:00:00Z", 0);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  const SenderFeatureMessage& m = (*got)[0];
  EXPECT_EQ(m.SenderEmail, "ann@example.com");
  EXPECT_EQ(m.Timestamp, "2024-02-01T00:00:00Z");
  EXPECT_TRUE(m.IsRead);
  EXPECT_TRUE(m.Done);
  EXPECT_EQ(m.ToAddrs, "[\"me@example.com\"]");
  EXPECT_EQ(m.CcAddrs, "");
  EXPECT_EQ((*got)[1].Timestamp, "2024-01-11T00:00:00Z");
  EXPECT_FALSE((*got)[1].IsRead);
  EXPECT_FALSE((*got)[1].Done);
  auto one = SenderFeatureMessages(db(), group_, {"ann@example.com"}, "2024-01-01T00:00:00Z", 1);
  ASSERT_OK(one);
  EXPECT_EQ(one->size(), 1u);
  // A blank start time yields nothing; it does not open the window to the whole history.
  auto unbounded = SenderFeatureMessages(db(), group_, {"ann@example.com"}, "  ", 0);
  ASSERT_OK(unbounded);
  EXPECT_TRUE(unbounded->empty());
}

// A thread counts when a tracked sender wrote in it or when the user wrote to one, and then its
// other participants are reported too.
TEST_F(FeaturesTest, ThreadPartsFindThreadsTheUserStarted) {
  // The user wrote to ann and she never answered; a colleague did.
  Insert({.id = "u1",
          .folder = sent_,
          .thread_id = "started",
          .sender = "me@example.com",
          .timestamp = "2024-02-01T00:00:00Z"});
  // The stored recipient is in mixed case while the lookup uses lower case, so matching has to
  // ignore case.
  Exec("UPDATE emails SET to_addrs = '[\"Ann@Example.com\"]' WHERE id = 'u1'");
  Insert({.id = "u2",
          .folder = sent_,
          .thread_id = "started",
          .sender = "me@example.com",
          .timestamp = "2024-02-03T00:00:00Z"});
  Insert({.id = "c1", .thread_id = "started", .sender = "carl@example.com", .timestamp = "2024-02-02T00:00:00Z"});
  // Ann's own thread, with a copy of her message in the archive.
  Insert({.id = "a1",
          .message_id = "<a1@x>",
          .thread_id = "hers",
          .sender = "ann@example.com",
          .timestamp = "2024-02-05T00:00:00Z"});
  // Sharing a Message-ID with a1, this copy must leave ann's count in "hers" at 1.
  Insert({.id = "a1-copy",
          .folder = archive_,
          .message_id = "<a1@x>",
          .thread_id = "hers",
          .sender = "ann@example.com",
          .timestamp = "2024-02-05T00:00:00Z"});
  // A thread to an address that only looks like ann's through a wildcard.
  Insert({.id = "x1",
          .folder = sent_,
          .thread_id = "lookalike",
          .sender = "me@example.com",
          .timestamp = "2024-02-01T00:00:00Z"});
  Exec("UPDATE emails SET to_addrs = '[\"annxexample.com@other\"]' WHERE id = 'x1'");

  auto got = SenderFeatureThreadParts(db(), group_, {"ann@example.com"}, "2024-01-01T00:00:00Z", 0);
  ASSERT_OK(got);
  std::vector<std::string> parts;
  for (const auto& p : *got) {
    // Each part becomes one string so that a whole row is compared at once; a trailing blank
    // stands for empty recipients.
    parts.push_back(p.ThreadKey + " " + p.Participant + " " + p.FirstAt + " " + std::to_string(p.Messages) + " " +
                    p.ToAddrs);
  }
  // The user's two messages form one part: the earlier time, a count of 2 and the recipients of
  // u1. Carl appears although nobody asked for him.
  EXPECT_THAT(parts, UnorderedElementsAre("started me@example.com 2024-02-01T00:00:00Z 2 [\"Ann@Example.com\"]",
                                          "started carl@example.com 2024-02-02T00:00:00Z 1 ",
                                          "hers ann@example.com 2024-02-05T00:00:00Z 1 "));
  // Escaping: "_" in a tracked address does not match any one character.
  auto lookalike = SenderFeatureThreadParts(db(), group_, {"ann_example.com@other"}, "2024-01-01T00:00:00Z", 0);
  ASSERT_OK(lookalike);
  EXPECT_TRUE(lookalike->empty());
}

}  // namespace
}  // namespace kestiva::db

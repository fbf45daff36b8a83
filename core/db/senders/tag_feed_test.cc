/*
 * Exercises the tag feed between two databases. Tags are written to the fixture's database, read
 * from it with Page and applied to a peer database, whose tables the Peer helpers fill and query
 * with plain SQL. Inserting peer messages by hand lets a test choose whether a message arrives
 * before or after its tags. The tests of expiry, bad entries and parked payloads use the receiving
 * side alone, with records or rows made up on the spot.
 */
#include "core/db/senders/tag_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Leaves family, version and source unset. With PutClassificationsBatch, family and version come
// from the surrounding write, and the stored source reads "rules" in the expectations below.
Classification FeedTag(std::string tag, double conf = 1.0) {
  Classification c;
  c.Tag = std::move(tag);
  c.Confidence = conf;
  return c;
}

// The serving side is the fixture's database; the receiving side is a
// second database with its own account for the same address.
class TagFeedTest : public MailStoreTest {
 protected:
  // The base runs first, since it sets up the serving database. An assertion that fails here
  // returns early and can leave peer_ null, which TearDown allows for.
  void SetUp() override {
    MailStoreTest::SetUp();
    auto opened = OpenMailDatabase(peer_dir_.path());
    ASSERT_OK(opened);
    peer_ = *opened;
    NewAccountGroup g;
    g.Name = "Personal";
    auto group = CreateAccountGroup(*peer_, g);
    ASSERT_OK(group);
    NewAccount a;
    a.GroupID = group->ID;
    a.Email = "me@example.com";
    a.Provider = "imap";
    auto acct = CreateAccount(*peer_, a);
    ASSERT_OK(acct);
    peer_account_ = acct->ID;
    // Two folders, so that one Message-ID can have two copies on the peer.
    peer_inbox_ = PeerFolder("INBOX", "inbox");
    peer_archive_ = PeerFolder("Archive", "all_mail");
  }
  void TearDown() override {
    if (peer_) (void)peer_->Close();
    MailStoreTest::TearDown();
  }
  // The fatal ASSERT macros need a void function, so a failed insert is recorded with EXPECT and
  // gives folder id 0.
  int64_t PeerFolder(const std::string& name, const std::string& type) {
    auto r = peer_->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                         {peer_account_, name, type});
    EXPECT_OK(r);
    return r ? r->last_insert_id : 0;
  }
  // The counter gives each inserted row a uid of its own, also across folders.
  void PeerMessage(const std::string& id, int64_t folder, const std::string& message_id) {
    ASSERT_OK(peer_->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp) VALUES (?, ?, ?, ?, ?, '', 'ann@example.com', 's', '', '2024-01-01T00:00:00Z')",
        {id, peer_account_, folder, ++peer_uid_, message_id}));
  }
  // Each entry joins tag, source and version, as in "tab:vip rules v2", so one comparison covers
  // all three.
  std::vector<std::string> PeerTags(const std::string& id) {
    std::vector<std::string> out;
    auto rows = peer_->Query(
        "SELECT tag || ' ' || source || ' v' || classifier_version FROM classifications "
        "WHERE email_id = ? ORDER BY tag",
        {id});
    EXPECT_OK(rows);
    while (rows && rows->Next()) out.push_back(rows->Text(0));
    return out;
  }
  int64_t PeerCount(const std::string& sql) {
    Row r = peer_->QueryRow(sql);
    EXPECT_TRUE(r.ok()) << r.Err().Message();
    return r.Int64(0);
  }
  // The default limit of 0 is out of range and so asks for a page of 1000. A failed read is
  // recorded and gives an empty page.
  std::vector<TagFeedRecord> Page(int64_t cursor = 0, int limit = 0) {
    auto page = ClassificationFeedAfter(db(), account_, cursor, limit);
    EXPECT_OK(page);
    return page ? *page : std::vector<TagFeedRecord>{};
  }

  // Declared before peer_, so it is destroyed after it: members go in reverse order, and the
  // folder outlives the database handle.
  TestDir peer_dir_;
  std::shared_ptr<Database> peer_;
  int64_t peer_account_ = 0;
  int64_t peer_inbox_ = 0;
  int64_t peer_archive_ = 0;
  int64_t peer_uid_ = 0;
};

TEST_F(TagFeedTest, RoundTripWithCopiesParkingAndASecondApply) {
  // The spaces are there on purpose: the page must carry the trimmed "<one@x>".
  Insert({.id = "s1", .message_id = " <one@x> "});
  Insert({.id = "s2", .message_id = "<two@x>"});
  Insert({.id = "s3"});  // no Message-ID: sent, but never applicable
  // Four pairs of message and family make four feed rows, numbered in the order written, which the
  // page indexes below rely on.
  ASSERT_OK(PutClassificationsBatch(db(), {{"s1", "tab", 2, {FeedTag("tab:vip", 0.5)}},
                                           {"s1", "rule", 2, {FeedTag("rule:vip")}},
                                           {"s2", "due", 1, {FeedTag("due:2024-05-01")}},
                                           {"s3", "tab", 2, {FeedTag("tab:feed")}}}));
  PeerMessage("p1-inbox", peer_inbox_, "<one@x>");
  PeerMessage("p1-archive", peer_archive_, "<one@x>");

  std::vector<TagFeedRecord> page = Page();
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0].MessageID, "<one@x>");
  EXPECT_EQ(page[0].Family, "tab");
  ASSERT_EQ(page[0].Tags.size(), 1u);
  EXPECT_TRUE(page[0].Tags[0].EmailID.empty());
  EXPECT_EQ(page[3].MessageID, "");
  auto head = ClassificationFeedHead(db(), account_);
  ASSERT_OK(head);
  // The page reaches the end of the feed, so its last number is also the head.
  EXPECT_EQ(*head, page.back().Seq);

  auto first = ApplyRemoteClassifications(*peer_, peer_account_, page);
  ASSERT_OK(first);
  EXPECT_EQ(first->changed, 4);  // two families on each of two copies
  EXPECT_EQ(first->parked, 1);   // <two@x> has not arrived
  EXPECT_THAT(PeerTags("p1-archive"), ElementsAre("rule:vip rules v2", "tab:vip rules v2"));
  EXPECT_EQ(PeerTags("p1-inbox"), PeerTags("p1-archive"));
  EXPECT_EQ(PeerCount("SELECT COUNT(*) FROM classification_feed"), 0);  // applied tags never echo

  // The sets already match, so no copy counts as changed. The entry for <two@x> is parked once
  // more, but onto its existing row, which is why the pending count stays at 1.
  auto second = ApplyRemoteClassifications(*peer_, peer_account_, page);
  ASSERT_OK(second);
  EXPECT_EQ(second->changed, 0);
  EXPECT_EQ(PeerCount("SELECT COUNT(*) FROM classification_feed"), 0);
  auto pending = PendingClassificationCount(*peer_, peer_account_);
  ASSERT_OK(pending);
  EXPECT_EQ(*pending, 1);

  // Nothing to resolve until the message arrives; then it applies and the
  // parked row goes.
  auto none = ResolvePendingClassifications(*peer_, peer_account_, 0);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  // The message arrives only now, after its tag was parked.
  PeerMessage("p2", peer_inbox_, "<two@x>");
  auto resolved = ResolvePendingClassifications(*peer_, peer_account_, 0);
  ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, 1);
  EXPECT_THAT(PeerTags("p2"), ElementsAre("due:2024-05-01 rules v1"));
  EXPECT_EQ(PeerCount("SELECT COUNT(*) FROM classification_pending"), 0);

  // A cleared family travels as an empty list and clears every copy.
  ASSERT_OK(PutClassificationsBatch(db(), {{"s1", "tab", 2, {}}}));
  // Clearing the family moved its pair to a number above the old page, so a read from that page's
  // end returns this one record.
  std::vector<TagFeedRecord> next = Page(page.back().Seq);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_THAT(next[0].Tags, IsEmpty());
  auto cleared = ApplyRemoteClassifications(*peer_, peer_account_, next);
  ASSERT_OK(cleared);
  // One family cleared on two copies.
  EXPECT_EQ(cleared->changed, 2);
  // Clearing "tab" must leave the "rule" family of the same message alone.
  EXPECT_THAT(PeerTags("p1-inbox"), ElementsAre("rule:vip rules v2"));
}

// Three writes to one pair take the numbers 1, 2 and 3, and each replaces the row before it. One
// record with Seq 3 is left, and neither the first tag nor the clearing in between shows up in the
// page.
TEST_F(TagFeedTest, LaterChangesMoveThePairAndPagesCarryCurrentTags) {
  Insert({.id = "s1", .message_id = "<one@x>"});
  ASSERT_OK(PutClassificationsBatch(db(), {{"s1", "ai", 2, {FeedTag("ai:bill")}}}));
  ASSERT_OK(PutClassificationsBatch(db(), {{"s1", "ai", 2, {}}}));
  ASSERT_OK(PutClassificationsBatch(db(), {{"s1", "ai", 2, {FeedTag("ai:receipt")}}}));
  std::vector<TagFeedRecord> page = Page();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Seq, 3);
  ASSERT_EQ(page[0].Tags.size(), 1u);
  EXPECT_EQ(page[0].Tags[0].Tag, "ai:receipt");
}

TEST_F(TagFeedTest, PageLimitsAndEmptyAccount) {
  // 1005 messages are five more than the default page holds, so a limit that falls back to 1000
  // can be told from one that is honoured.
  for (int i = 0; i < 1005; ++i) Insert({.id = "m" + std::to_string(i), .message_id = "<" + std::to_string(i) + ">"});
  std::vector<FamilyWrite> writes;
  for (int i = 0; i < 1005; ++i) writes.push_back({"m" + std::to_string(i), "tab", 2, {FeedTag("tab:feed")}});
  ASSERT_OK(PutClassificationsBatch(db(), writes));
  EXPECT_EQ(Page(0, 0).size(), 1000u);
  EXPECT_EQ(Page(0, 5000).size(), 1000u);
  EXPECT_EQ(Page(0, 2000).size(), 1005u);
  // In a fresh database the rows are numbered 1 to 1005, so cursor 1000 leaves 1001 to 1005.
  EXPECT_EQ(Page(1000, 10).size(), 5u);
  // An account id that does not exist has no feed rows, which is head 0 and not an error.
  auto head = ClassificationFeedHead(db(), account_ + 99);
  ASSERT_OK(head);
  EXPECT_EQ(*head, 0);
}

// The years 2000 and 2999 lie far on either side of the 60-day cutoff. Neither message exists on
// the peer, so the drop from two rows to one can come only from the expiry.
TEST_F(TagFeedTest, ParkedEntriesExpireAfterSixtyDays) {
  ASSERT_OK(
      peer_->Exec("INSERT INTO classification_pending (account_id, message_id, family, payload, received_at) "
                  "VALUES (?, '<old@x>', 'tab', '[]', '2000-01-01T00:00:00Z'), "
                  "(?, '<new@x>', 'tab', '[]', '2999-01-01T00:00:00Z')",
                  {peer_account_, peer_account_}));
  // The expiry runs even when nothing resolves.
  auto resolved = ResolvePendingClassifications(*peer_, peer_account_, 0);
  ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, 0);
  EXPECT_EQ(PeerCount("SELECT COUNT(*) FROM classification_pending"), 1);
}

// The first record is blank once trimmed and the second names an unknown family, so both are
// passed over without being parked. The third matches after trimming, and of its three tags only
// the one belonging to "tab" is stored.
TEST_F(TagFeedTest, BadEntriesAreSkippedAndForeignTagsDropped) {
  PeerMessage("p1", peer_inbox_, "<one@x>");
  std::vector<TagFeedRecord> recs = {
      {1, "  ", "tab", {FeedTag("tab:vip")}},
      {2, "<one@x>", "nofamily", {FeedTag("nofamily:x")}},
      {3, " <one@x> ", "tab", {FeedTag("tab:vip"), FeedTag("rule:vip"), FeedTag("due:2024-01-01")}},
  };
  auto r = ApplyRemoteClassifications(*peer_, peer_account_, recs);
  ASSERT_OK(r);
  EXPECT_EQ(r->changed, 1);
  EXPECT_EQ(r->parked, 0);
  // The tag came without a version and applying sets none, hence v0.
  EXPECT_THAT(PeerTags("p1"), ElementsAre("tab:vip rules v0"));
}

TEST_F(TagFeedTest, ParkedPayloadKeepsEveryField) {
  Classification c = FeedTag("ai:bill \"quoted\"", 0.25);
  // Each optional field gets a value, because the encoder leaves out empty and zero ones and they
  // would not be tested.
  c.Source = "ai";
  c.Model = "small-model";
  c.PromptVersion = 2;
  c.Version = 2;
  c.ClassifiedAt = "2024-01-01T00:00:00Z";
  c.Tag = "ai:bill";
  // No message has this Message-ID yet, so the tag must pass through the parked JSON text and back
  // before it is stored.
  auto r = ApplyRemoteClassifications(*peer_, peer_account_, {{1, "<late@x>", "ai", {c}}});
  ASSERT_OK(r);
  EXPECT_EQ(r->parked, 1);
  PeerMessage("late", peer_inbox_, "<late@x>");
  auto resolved = ResolvePendingClassifications(*peer_, peer_account_, 0);
  ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, 1);
  Row row = peer_->QueryRow(
      "SELECT tag, confidence, source, model, prompt_version, classifier_version, classified_at FROM classifications "
      "WHERE email_id = 'late'");
  ASSERT_TRUE(row.ok()) << row.Err().Message();
  EXPECT_EQ(row.Text(0), "ai:bill");
  // 0.25 has an exact binary form, and the shortest text written for it reads back as the same
  // number.
  EXPECT_DOUBLE_EQ(row.Double(1), 0.25);
  EXPECT_EQ(row.Text(2), "ai");
  EXPECT_EQ(row.Text(3), "small-model");
  EXPECT_EQ(row.Int64(4), 2);
  EXPECT_EQ(row.Int64(5), 2);
  EXPECT_EQ(row.Text(6), "2024-01-01T00:00:00Z");
}

TEST_F(TagFeedTest, AccountByAddressLooksOnlyInThisDatabase) {
  // Differs from the stored address in case and outer spaces, which must not matter.
  auto mine = FeedAccountByAddress(db(), " ME@example.com ");
  ASSERT_OK(mine);
  EXPECT_EQ(*mine, account_);
  auto unknown = FeedAccountByAddress(db(), "someone@else.com");
  ASSERT_FALSE(unknown);
  // The specific error lets a caller tell an unknown address from a failed query.
  EXPECT_TRUE(Is(unknown.error(), kErrNotFound));
  // A blank address fails before the accounts table is queried.
  EXPECT_FALSE(FeedAccountByAddress(db(), "   "));
}

}  // namespace
}  // namespace kestiva::db

// Enrichment bookkeeping over a real database: aggregates and their
// fingerprint, the inputs of an enrichment, the publish protocol and the
// rule that a device's own parse never overwrites what the hub wrote.
#include "core/db/senders/enrichment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/db/senders/profiles.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Fixture for the enrichment store, run against the database and the default account, folder and
// group that MailStoreTest sets up. The helpers turn rows and pending publishes into short texts,
// so that one expectation can cover a value, a NULL, a missing row or a deletion.
class EnrichmentTest : public MailStoreTest {
 protected:
  // Runs raw SQL for states the store's own functions don't produce. ASSERT_TRUE returns from this
  // helper and not from the test, so a failed statement is reported with its SQL while the test
  // body goes on.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Reads one column of a profile as text. A NULL comes back as "<null>" and a failed lookup as
  // its message in angle brackets, so neither can be mistaken for an empty string. Numbers come
  // back as text too, such as "0" for a cleared enrichment_version. The address is matched as
  // given, so tests pass the lower-case form that the store writes.
  std::string ProfileCol(const std::string& email, const std::string& column) {
    // The column name comes from the test's own literals.
    Row r = db().QueryRow("SELECT " + column + " FROM sender_profiles WHERE group_id = ? AND email = ?",
                          {group_id(), email});
    // A profile that doesn't exist also ends here, with the message of kErrNoRows. The publish
    // test relies on this to show that no row was created.
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.IsNull(0) ? "<null>" : r.Text(0);
  }
  int64_t group_id() const { return group_; }

  // Pending publishes as "email=hash" ("email=-" for a deletion), payloads
  // checked separately.
  std::vector<std::string> Pending() {
    // Limit 0 selects the default of 200, far more than these tests store, so nothing is cut off
    // unnoticed.
    auto list = ListPendingSenderPublishes(db(), group_, 0);
    EXPECT_OK(list);
    std::vector<std::string> out;
    // EXPECT_OK reports a failure but doesn't leave the function, and ASSERT_OK can't be used
    // where a value is returned. Without this check the loop would read a list that isn't there.
    if (!list) return out;
    for (const PendingSenderPublish& p : *list) {
      // Holds for every listed entry: it is a deletion exactly when its content hash is empty, and
      // a deletion carries no payload.
      EXPECT_EQ(p.Deleted, p.ContentHash.empty()) << p.Email;
      if (p.Deleted) {
        EXPECT_EQ(p.Payload, "") << p.Email;
      }
      out.push_back(p.Email + "=" + (p.Deleted ? "-" : p.ContentHash));
    }
    return out;
  }

  // Builds one batch entry. The hash goes into both the state and the JSON payload, so a test can
  // tell which write a published payload came from. Without columns the entry stands for a skipped
  // sender: Columns stays absent and Skipped becomes true. The address is passed on unchanged, so
  // callers can test how the store normalises it.
  static SenderEnrichmentWrite Write(const std::string& email, const std::string& hash, bool with_columns = true) {
    SenderEnrichmentWrite w;
    w.Email = email;
    if (with_columns) {
      HubEnrichmentColumns c;
      c.Title = "CTO";
      c.Company = "Acme";
      c.Tagline = "Builds things";
      c.EnrichmentJSON = "{\"h\":\"" + hash + "\"}";
      c.Origin = "hub";
      c.Version = 2;
      w.Columns = c;
    }
    // Filled by position: address, parser version, fingerprint, content hash, published hash,
    // time, skipped. Four neighbouring fields are strings, so reordering them in the struct would
    // still compile and put values in the wrong columns. The text "ignored" must not turn up as a
    // stored published hash.
    w.State = {email, 2, "3|2024-01-01T00:00:00Z", hash, "ignored", "2024-02-01T00:00:00Z", !with_columns};
    return w;
  }
};

// Ann's four rows must come out as three messages. Bob ties with her on the last time, and the
// remaining rows must each be left out for a different reason: spam folder, own address, no "@",
// deleted.
TEST_F(EnrichmentTest, AggregatesFoldCopiesCaseAndJunk) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  int64_t spam = AddFolder(account_, "Spam", "spam");
  // ann: two stored forms on different messages, one message copied to two
  // folders (its copies' forms fold into the greatest), one message without
  // a thread, one bulk copy.
  Insert({.id = "a1",
          .message_id = "<a1@x>",
          .thread_id = "t1",
          .sender = "Ann@Example.com",
          .timestamp = "2023-12-30T10:00:00Z"});
  Insert({.id = "a1-copy",
          .folder = archive,
          .message_id = "<a1@x>",
          .thread_id = "t1",
          .sender = "ann@example.com",
          .timestamp = "2023-12-30T10:00:00Z"});
  Insert({.id = "a2", .thread_id = "t1", .sender = "Ann@Example.com", .timestamp = "2024-03-01T10:00:00Z"});
  Insert({.id = "a3", .sender = "ann@example.com", .timestamp = "2024-02-01T10:00:00Z"});
  // Marks the copy and not a1 itself. BulkCount must still reach 1, so one bulk copy is enough to
  // make the whole message bulk.
  Exec("UPDATE emails SET list_unsubscribe = '<mailto:u@x>' WHERE id = 'a1-copy'");
  // Same last time as ann: address order breaks the tie.
  Insert({.id = "b1", .sender = "bob@example.com", .timestamp = "2024-03-01T10:00:00Z"});
  // This row and the next two are dated May, later than any mail of ann or bob. If one of them
  // slipped through, it would come first in the list.
  Insert({.id = "s1", .folder = spam, .sender = "spammer@example.com", .timestamp = "2024-05-01T10:00:00Z"});
  Insert({.id = "own", .sender = "Me@Example.com", .timestamp = "2024-05-01T10:00:00Z"});
  Insert({.id = "noat", .sender = "undisclosed", .timestamp = "2024-05-01T10:00:00Z"});
  Insert({.id = "gone", .sender = "gone@example.com", .deleted = true});

  // Puts the start of the year at 2024-01-01 UTC. Of ann's messages a2 and a3 fall after it and
  // a1, from 30 December 2023, before it, which gives ThisYear 2.
  TimePoint now = *ParseRFC3339("2024-06-01T12:00:00Z");
  // The own address differs from the stored one in case and has spaces around it, yet must still
  // exclude that mail. Limit 0 stands for the default.
  auto all = ListSenderAggregates(db(), group_, {" ME@example.com "}, now, 0);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  const SenderAggregate& ann = (*all)[0];
  EXPECT_EQ(ann.Email, "ann@example.com");
  EXPECT_THAT(ann.Variants, UnorderedElementsAre("Ann@Example.com", "ann@example.com"));
  EXPECT_EQ(ann.Count, 3);
  EXPECT_EQ(ann.Threads, 2);  // t1, and a3 on its own
  EXPECT_EQ(ann.FirstAt, "2023-12-30T10:00:00Z");
  EXPECT_EQ(ann.LastAt, "2024-03-01T10:00:00Z");
  EXPECT_EQ(ann.ThisYear, 2);
  EXPECT_EQ(ann.BulkCount, 1);
  // The store leaves this flag to the caller, so it is still false here.
  EXPECT_FALSE(ann.Replied);
  EXPECT_EQ(ann.Fingerprint(), "3|2024-03-01T10:00:00Z");
  EXPECT_EQ((*all)[1].Email, "bob@example.com");

  // With room for one sender, ann must be kept and bob dropped. This holds only if the tie is
  // broken by address before the limit cuts the list.
  auto first = ListSenderAggregates(db(), group_, {"me@example.com"}, now, 1);
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Email, "ann@example.com");

  // A restricted call never drops a listed sender, and an empty list after
  // normalising gives nothing.
  auto some = SenderAggregatesFor(db(), group_, {}, {" BOB@example.com", "bob@example.com", "nobody@x.com"}, now);
  ASSERT_OK(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Email, "bob@example.com");
  auto none = SenderAggregatesFor(db(), group_, {}, {" ", ""}, now);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// One thread for each case: in t1 the user wrote, in t2 the user didn't, and in t3 the user's
// message is deleted and so doesn't count. Only ann remains, and the user's own address is not
// reported as a replied sender.
TEST_F(EnrichmentTest, RepliedSendersAreThoseInThreadsTheUserWroteIn) {
  Insert({.id = "in1", .thread_id = "t1", .sender = "Ann@Example.com"});
  Insert({.id = "out1", .thread_id = "t1", .sender = "me@example.com"});
  Insert({.id = "in2", .thread_id = "t2", .sender = "bob@example.com"});
  Insert({.id = "in3", .thread_id = "t3", .sender = "carol@example.com"});
  Insert({.id = "out3", .thread_id = "t3", .sender = "me@example.com", .deleted = true});
  auto got = RepliedSenders(db(), group_, {"ME@example.com"});
  ASSERT_OK(got);
  EXPECT_THAT(*got, ElementsAre("ann@example.com"));
  // An own address that is blank after trimming matches nobody, so the result is empty and not an
  // error.
  auto none = RepliedSenders(db(), group_, {"  "});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EnrichmentTest, RecentMessagesPerSenderAndBodies) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  // Dates a0 to a9 from 1 to 10 January, so the highest number is the newest message and the
  // expected lists count down from a9.
  for (int i = 0; i < 10; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-%02dT00:00:00Z", i + 1);
    Insert({.id = "a" + std::to_string(i), .sender = "Ann@Example.com", .timestamp = ts});
  }
  // Newer than a9, so it would head each of ann's lists if trash were not left out.
  Insert({.id = "a-trash", .folder = trash, .sender = "Ann@Example.com", .timestamp = "2024-02-01T00:00:00Z"});
  Insert({.id = "b1", .sender = "bob@example.com"});
  // Three kinds of body row: text only, HTML only, and one with nothing in it. The last must not
  // count as a body.
  Exec(
      "INSERT INTO email_bodies (email_id, content, content_html) VALUES ('a9', 'hello', NULL), "
      "('a8', '', '<p>hi</p>'), ('a7', '', NULL)");

  struct Case {
    std::vector<std::string> senders;
    int n;
    std::vector<std::string> ann_ids;
    bool has_bob;
  };
  const Case cases[] = {
      {{"Ann@Example.com"}, 3, {"a9", "a8", "a7"}, false},
      // Out of range means 8.
      {{"Ann@Example.com"}, 21, {"a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2"}, false},
      // Stored forms are matched exactly.
      {{"ann@example.com", "bob@example.com"}, 2, {}, true},
  };
  for (const Case& c : cases) {
    auto got = SenderRecentMessages(db(), group_, c.senders, c.n);
    ASSERT_OK(got);
    std::vector<std::string> ids;
    // Indexing the map adds an empty list when ann is missing, which is what the third case
    // expects. The lookup uses the lower-case key although the senders were asked for in their
    // stored form.
    for (const auto& m : (*got)["ann@example.com"]) ids.push_back(m.EmailID);
    EXPECT_EQ(ids, c.ann_ids) << c.n;
    EXPECT_EQ(got->count("bob@example.com"), c.has_bob ? 1u : 0u);
  }
  auto three = SenderRecentMessages(db(), group_, {"Ann@Example.com"}, 3);
  ASSERT_OK(three);
  const auto& ann = (*three)["ann@example.com"];
  ASSERT_EQ(ann.size(), 3u);
  EXPECT_TRUE(ann[0].HasBody);
  EXPECT_TRUE(ann[1].HasBody);
  EXPECT_FALSE(ann[2].HasBody);  // a body row with nothing in it
  EXPECT_EQ(ann[0].Sender, "ann@example.com");

  // A repeated id, an empty one and one without a body row must neither fail nor add entries, so
  // five ids give two results.
  auto bodies = BodiesByID(db(), {"a9", "a8", "a9", "", "missing"});
  ASSERT_OK(bodies);
  ASSERT_EQ(bodies->size(), 2u);
  EXPECT_EQ((*bodies)["a9"].Text, "hello");
  // The stored value is NULL, which reads as an empty text.
  EXPECT_EQ((*bodies)["a9"].HTML, "");
  EXPECT_EQ((*bodies)["a8"].HTML, "<p>hi</p>");
}

// The cursor is the greatest sequence of the whole database, while the changes are listed per
// group. Mail of a second group is therefore needed to show that the two don't get mixed.
TEST_F(EnrichmentTest, FeedCursorSeesOnlyLaterChangesOfTheGroup) {
  NewAccountGroup other_group;
  other_group.Name = "Work";
  auto work = CreateAccountGroup(db(), other_group);
  ASSERT_OK(work);
  int64_t work_account = AddAccount("me@work.example", work->ID);
  int64_t work_inbox = AddFolder(work_account, "INBOX", "inbox");
  Insert({.id = "m1", .sender = "ann@example.com"});
  Exec("UPDATE emails SET to_addrs = '[\"me@example.com\"]' WHERE id = 'm1'");
  // Taken after m1 has been inserted and updated, so both of those changes lie at or before the
  // cursor and must not be reported.
  auto cursor = MaxFeedSeq(db());
  ASSERT_OK(cursor);
  EXPECT_GT(*cursor, 0);
  auto nothing = FeedChangesSince(db(), group_, *cursor, 0);
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->empty());

  Insert({.id = "w1", .account = work_account, .folder = work_inbox, .sender = "x@work.example"});
  nothing = FeedChangesSince(db(), group_, *cursor, 0);
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->empty()) << "another group's mail is not this group's change";

  // A change to an existing message counts as well as a new message. It is reported with the
  // message's sender and To list, not with the column that changed.
  Exec("UPDATE emails SET is_read = 1 WHERE id = 'm1'");
  Insert({.id = "m2", .sender = "bob@example.com"});
  auto changes = FeedChangesSince(db(), group_, *cursor, 0);
  ASSERT_OK(changes);
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].Sender, "ann@example.com");
  EXPECT_EQ((*changes)[0].ToAddrs, "[\"me@example.com\"]");
  EXPECT_EQ((*changes)[1].Sender, "bob@example.com");
  EXPECT_EQ((*changes)[1].ToAddrs, "");
  EXPECT_LT((*changes)[0].Seq, (*changes)[1].Seq);
  auto one = FeedChangesSince(db(), group_, *cursor, 1);
  ASSERT_OK(one);
  EXPECT_EQ(one->size(), 1u);
}

// Follows three senders through writing, publishing, rewriting and deletion. What is pending at
// each step depends on comparing the content hash with the published one.
TEST_F(EnrichmentTest, PublishProtocolFollowsTheHashes) {
  ASSERT_OK(WriteSenderEnrichmentBatch(
      Context::Background(), db(), group_,
      {Write(" Ann@Example.com ", "h1"), Write("bob@example.com", "h2"), Write("bulk@example.com", "", false)}));
  // A skipped sender with nothing ever published is not pending.
  EXPECT_THAT(Pending(), UnorderedElementsAre("ann@example.com=h1", "bob@example.com=h2"));
  auto list = ListPendingSenderPublishes(db(), group_, 0);
  ASSERT_OK(list);
  // The payload is the enrichment JSON of the same write that set the hash, which the helper built
  // from that hash.
  for (const auto& p : *list) EXPECT_EQ(p.Payload, "{\"h\":\"" + p.ContentHash + "\"}");
  EXPECT_EQ(ProfileCol("bulk@example.com", "email"), "<" + kErrNoRows.Message() + ">")
      << "a skipped sender's profile is not touched";

  ASSERT_OK(MarkSenderPublished(db(), group_, "ANN@example.com", "h1"));
  ASSERT_OK(MarkSenderPublished(db(), group_, "bob@example.com", "h2"));
  // Marking a sender that has no state succeeds without effect and must not leave a pending entry
  // behind.
  ASSERT_OK(MarkSenderPublished(db(), group_, "nobody@example.com", "h9"));
  EXPECT_TRUE(Pending().empty());

  // Rewriting with the same hash keeps it published; a new hash makes it
  // pending; an emptied one becomes a deletion.
  ASSERT_OK(WriteSenderEnrichmentBatch(Context::Background(), db(), group_,
                                       {Write("ann@example.com", "h1"), Write("bob@example.com", "h3")}));
  EXPECT_THAT(Pending(), ElementsAre("bob@example.com=h3"));
  // The publisher marks with the hash it listed: a state rewritten since
  // then stays pending.
  ASSERT_OK(WriteSenderEnrichmentBatch(Context::Background(), db(), group_, {Write("bob@example.com", "h4")}));
  ASSERT_OK(MarkSenderPublished(db(), group_, "bob@example.com", "h3"));
  EXPECT_THAT(Pending(), ElementsAre("bob@example.com=h4"));
  // Ann was published with h1, so an empty hash now means a deletion. The bulk sender at the start
  // had an empty hash too, but nothing published, and was not pending.
  ASSERT_OK(WriteSenderEnrichmentBatch(Context::Background(), db(), group_, {Write("ann@example.com", "", false)}));
  EXPECT_THAT(Pending(), UnorderedElementsAre("ann@example.com=-", "bob@example.com=h4"));

  auto states = SenderEnrichStates(db(), group_);
  ASSERT_OK(states);
  EXPECT_TRUE((*states)["ann@example.com"].Skipped);
  // Each write passed "ignored" as the published hash. That h1 is still here shows that rewriting
  // a state leaves this column alone.
  EXPECT_EQ((*states)["ann@example.com"].PublishedHash, "h1");
  EXPECT_EQ((*states)["bob@example.com"].ParserVersion, 2);
  EXPECT_EQ((*states)["bob@example.com"].Fingerprint, "3|2024-01-01T00:00:00Z");
}

// The trigger refuses the second sender's state, by which time the first sender's write has gone
// through. Both tables must still end up empty.
TEST_F(EnrichmentTest, BatchIsStoredWholeOrNotAtAll) {
  Exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON sender_enrichment_state WHEN new.email = 'bad@example.com' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Error err = WriteSenderEnrichmentBatch(Context::Background(), db(), group_,
                                         {Write("ann@example.com", "h1"), Write("bad@example.com", "h2")});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_enrichment_state"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_profiles"), 0);
  // Group 0 is accepted as a call with nothing to do: it reports success and stores no state.
  ASSERT_OK(WriteSenderEnrichmentBatch(Context::Background(), db(), 0, {Write("ann@example.com", "h1")}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_enrichment_state"), 0);
}

// Which writer may change the enriched columns of which row.
TEST_F(EnrichmentTest, LocalNeverOverwritesHub) {
  SenderEnrichment local;
  local.Title = "Local title";
  local.Company = "Local co";
  local.Tagline = "local tag";
  // Blank social links must be stored as "{}", so that the column still holds a JSON object.
  local.SocialLinks = "  ";
  local.Phone = "+1 555";
  local.SignatureBlockText = "-- sig";
  local.AvatarSource = "gravatar";
  local.AvatarCachePath = "/cache/a.png";
  // Leaves Phone and Tagline empty on purpose. The local parse has a phone number, so the test can
  // tell replacing the columns from merging them.
  HubEnrichmentColumns hub;
  hub.Title = "Hub title";
  hub.Company = "Hub co";
  hub.SocialLinks = "{\"github\":\"gh\"}";
  hub.RelationshipType = "colleague";
  hub.EnrichmentJSON = "{\"v\":2}";
  hub.Origin = "hub";
  hub.Version = 2;

  // A new address: the local writer creates a row named by its address.
  ASSERT_OK(UpdateSenderEnrichment(db(), group_, " New@Example.com ", local));
  EXPECT_EQ(ProfileCol("new@example.com", "name"), "new@example.com");
  EXPECT_EQ(ProfileCol("new@example.com", "enrichment_origin"), "local");
  EXPECT_EQ(ProfileCol("new@example.com", "social_links"), "{}");
  // The tagline is stored in the column named bio.
  EXPECT_EQ(ProfileCol("new@example.com", "bio"), "local tag");
  EXPECT_NE(ProfileCol("new@example.com", "enriched_at"), "<null>");

  // A hub record replaces a local result; the local writer then changes
  // only the avatar facts.
  ASSERT_OK(UpsertSenderProfileName(db(), group_, "ann@example.com", "Ann"));
  ASSERT_OK(UpsertSenderCuration(db(), group_, "ann@example.com", "{\"name\":\"A\"}", "[\"x\"]", "notes", ""));
  ASSERT_OK(UpdateSenderEnrichment(db(), group_, "ann@example.com", local));
  ASSERT_OK(UpdateSenderHubEnrichment(db(), group_, "ANN@example.com", hub));
  // Plants a time that no writer would produce. If the local write below touched enriched_at on a
  // hub row, the old value would be gone.
  Exec("UPDATE sender_profiles SET enriched_at = '2000-01-01 00:00:00' WHERE email = 'ann@example.com'");
  local.AvatarSource = "favicon";
  ASSERT_OK(UpdateSenderEnrichment(db(), group_, "ann@example.com", local));
  EXPECT_EQ(ProfileCol("ann@example.com", "title"), "Hub title");
  // The local parse had stored "+1 555". The hub record has no phone, and its empty value replaced
  // the number.
  EXPECT_EQ(ProfileCol("ann@example.com", "phone"), "");
  EXPECT_EQ(ProfileCol("ann@example.com", "social_links"), "{\"github\":\"gh\"}");
  EXPECT_EQ(ProfileCol("ann@example.com", "enrichment_origin"), "hub");
  EXPECT_EQ(ProfileCol("ann@example.com", "enriched_at"), "2000-01-01 00:00:00");
  EXPECT_EQ(ProfileCol("ann@example.com", "avatar_source"), "favicon");

  // Clearing a hub result blanks the hub's columns and nothing else.
  ASSERT_OK(ClearSenderHubEnrichment(db(), group_, "ann@example.com"));
  EXPECT_EQ(ProfileCol("ann@example.com", "title"), "");
  EXPECT_EQ(ProfileCol("ann@example.com", "social_links"), "{}");
  EXPECT_EQ(ProfileCol("ann@example.com", "enrichment_json"), "");
  EXPECT_EQ(ProfileCol("ann@example.com", "enrichment_version"), "0");
  // Clearing resets the time to NULL, not to an empty text, while the text columns become "" and
  // the version 0.
  EXPECT_EQ(ProfileCol("ann@example.com", "enriched_at"), "<null>");
  EXPECT_EQ(ProfileCol("ann@example.com", "name"), "Ann");
  EXPECT_EQ(ProfileCol("ann@example.com", "user_notes"), "notes");
  EXPECT_EQ(ProfileCol("ann@example.com", "avatar_source"), "favicon");
  // ... and leaves a locally enriched row alone.
  ASSERT_OK(ClearSenderHubEnrichment(db(), group_, "new@example.com"));
  EXPECT_EQ(ProfileCol("new@example.com", "title"), "Local title");
  EXPECT_EQ(ProfileCol("new@example.com", "enrichment_origin"), "local");

  // The avatar writer touches only its three columns.
  ASSERT_OK(UpdateSenderAvatar(db(), group_, "new@example.com", "initials", ""));
  EXPECT_EQ(ProfileCol("new@example.com", "title"), "Local title");
  EXPECT_EQ(ProfileCol("new@example.com", "avatar_source"), "initials");
  EXPECT_NE(ProfileCol("new@example.com", "avatar_checked_at"), "<null>");
  // An address without a profile gets a new row, named by its address like the one the local
  // writer creates.
  ASSERT_OK(UpdateSenderAvatar(db(), group_, "fresh@example.com", "favicon", "/c/f.png"));
  EXPECT_EQ(ProfileCol("fresh@example.com", "name"), "fresh@example.com");
  EXPECT_EQ(ProfileCol("fresh@example.com", "recent_interactions"), "[]");

  // Empty addresses and group 0 write nothing.
  int64_t rows = Count("SELECT COUNT(*) FROM sender_profiles");
  ASSERT_OK(UpdateSenderEnrichment(db(), 0, "z@example.com", local));
  ASSERT_OK(UpdateSenderHubEnrichment(db(), group_, "  ", hub));
  ASSERT_OK(UpdateSenderAvatar(db(), 0, "z@example.com", "favicon", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_profiles"), rows);
}

}  // namespace
}  // namespace kestiva::db

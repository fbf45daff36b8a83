/*
 * Exercises body writes, backfill lists, pruning and the small reads on a fixture database, with
 * the ingest layer's deriver installed. Tests insert message rows before writing bodies, because a
 * body needs its message, and check the outcome both through the store's functions and by direct
 * SQL on the tables, the feed counter and the full-text index. Ages are set relative to the
 * current time, so the day windows hold whenever the tests run. Bodies with NULL HTML go in by raw
 * SQL, since an empty HTML string given to the store counts as a body.
 */
#include "core/db/messages/bodies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/attachments/drive_links.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/internal.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::db {
namespace {

class BodiesTest : public MailStoreTest {
 protected:
  // Body writes fail without a deriver, so the hooks are installed again for each test, whatever
  // an earlier one left behind.
  void SetUp() override {
    MailStoreTest::SetUp();
    services::ingest::InstallStoreHooks();
  }
  // The ASSERT leaves only this helper: after a failed statement the calling test is marked failed
  // but keeps running.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The column name is concatenated because a placeholder cannot stand for one. A missing row and
  // a NULL come back as different bracketed texts, so neither can pass for an empty string.
  std::string Body(const std::string& id, const std::string& column) {
    Row r = db().QueryRow("SELECT " + column + " FROM email_bodies WHERE email_id = ?", {id});
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.IsNull(0) ? "<null>" : r.Text(0);
  }
  int64_t FeedSeq() { return Count("SELECT next_seq FROM email_feed_state WHERE id = 1"); }
  // This insert is an FTS5 command and adds no row. With rank 1 the check also compares the index
  // with an external content table, and the statement fails on a mismatch.
  void ExpectIndexIntegrity() {
    auto r = db().Exec("INSERT INTO emails_fts(emails_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_OK(r);
  }
  // Counts matching rows, not occurrences: a message with the word in both subject and body adds
  // 1.
  int64_t Hits(const std::string& expr) {
    return Count("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH ?", {expr});
  }
  static std::string DaysAgo(int days) {
    return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                            std::chrono::hours(24 * days)));
  }
  // A failed result is recorded and then read as an empty list, so the caller's comparison never
  // dereferences an error.
  std::vector<std::string> Ids(const Result<std::vector<BodyBackfillRef>>& refs) {
    EXPECT_OK(refs);
    std::vector<std::string> out;
    if (refs) {
      for (const auto& r : *refs) out.push_back(r.ID);
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

constexpr const char* kDocLink = "https://docs.google.com/document/d/1AbCdEfGhIjKlMnOp/edit";

TEST_F(BodiesTest, WriteDerivesEverythingAndCallsTheHookAfterCommit) {
  Insert({.id = "m1", .subject = "Plan", .timestamp = DaysAgo(1)});
  std::vector<std::string> hooked;
  // The hook captures a local by reference, so it is removed further down, before the last write
  // of this test.
  SetBodyWrittenHook(db(), [&](const std::string& id, const imageprivacy::Analysis& a) {
    // The hook sees the committed write.
    EXPECT_EQ(Body(id, "content_md"), "See [the plan](" + std::string(kDocLink) + ")");
    EXPECT_EQ(a.Summary.Version, 1);
    hooked.push_back(id);
  });
  const std::string html = std::string("<p>See <a href=\"") + kDocLink + "\">the plan</a></p>";
  // An Error is true on failure while a Result is true on success, hence ASSERT_FALSE on writes
  // and ASSERT_TRUE on reads.
  ASSERT_FALSE(UpdateEmailBody(db(), "m1", "plain text", html));
  EXPECT_EQ(hooked, Strings{"m1"});
  // Both parts are given: the plain part is stored as it came, while the canonical text checked in
  // the hook was derived from the HTML.
  EXPECT_EQ(Body("m1", "content"), "plain text");
  auto links = GetEmailDriveLinks(db(), "m1");
  ASSERT_TRUE(links);
  // The second member says whether the message was examined for links at all; the first holds the
  // links, titled by their anchor text.
  EXPECT_TRUE(links->second);
  ASSERT_EQ(links->first.size(), 1u);
  EXPECT_EQ(links->first[0].Title, "the plan");
  auto privacy = GetEmailPrivacy(db(), "m1");
  ASSERT_TRUE(privacy && *privacy);
  EXPECT_EQ((*privacy)->Version, 1);
  EXPECT_TRUE((*privacy)->Services.empty());
  // An empty service list is stored as the JSON text [], not as NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_privacy WHERE services = '[]' AND source = 'local'"), 1);
  EXPECT_EQ(Hits("plan"), 1);

  // No message row: the foreign key refuses it, nothing is kept, no hook.
  Error err = UpdateEmailBody(db(), "ghost", "x", "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("FOREIGN KEY"), std::string::npos) << err.Message();
  EXPECT_EQ(hooked.size(), 1u);
  // The summary belongs to the same transaction as the body, so the refused body must leave no
  // summary behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_privacy WHERE email_id = 'ghost'"), 0);

  SetBodyWrittenHook(db(), nullptr);
  // The rewrite drops the HTML that held the link, so the stored links must shrink from one to
  // none instead of keeping the old value.
  ASSERT_FALSE(UpdateEmailBody(db(), "m1", "plain text", ""));
  EXPECT_EQ(hooked.size(), 1u);
  auto none = GetEmailDriveLinks(db(), "m1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->second);  // examined: "[]"
  EXPECT_EQ(Col("m1", "drive_links"), "[]");
}

// A program that forgot to wire the deriver must not store bodies without
// their canonical text and links.
TEST_F(BodiesTest, WriteWithoutDeriverFailsAndStoresNothing) {
  // The message row exists, so the failure below can only come from the absent deriver and not
  // from the foreign key.
  Insert({.id = "m-nod"});
  SetBodyDeriver(nullptr);
  Error err = UpdateEmailBody(db(), "m-nod", "plain", "<p>html</p>");
  // Put back before the assertions: a failing ASSERT leaves the test at once, and the deriver is
  // shared by the whole process.
  services::ingest::InstallStoreHooks();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no body deriver"), std::string::npos) << err.Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_bodies WHERE email_id = ?", {"m-nod"}), 0);
}

TEST_F(BodiesTest, IdenticalRewriteMovesNeitherFeedNorIndex) {
  // The message must be recent and live, because a body for an old or deleted one does not move
  // the feed and the check would prove nothing.
  Insert({.id = "m1", .timestamp = DaysAgo(1)});
  const std::string html = std::string("<p>budget <a href=\"") + kDocLink + "\">doc</a></p>";
  ASSERT_FALSE(UpdateEmailBody(db(), "m1", "", html));
  // The counters are taken after the first write, which does move them; only the second write is
  // measured.
  int64_t seq = FeedSeq();
  std::string row_seq = Col("m1", "feed_seq");
  // FTS5 keeps its index in this shadow table, and an index write normally adds rows here, so an
  // unchanged count shows that the rewrite left the index alone.
  int64_t segments = Count("SELECT COUNT(*) FROM emails_fts_data");
  ASSERT_FALSE(UpdateEmailBody(db(), "m1", "", html));
  EXPECT_EQ(FeedSeq(), seq);
  EXPECT_EQ(Col("m1", "feed_seq"), row_seq);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails_fts_data"), segments);
  EXPECT_TRUE(EmailBodyEquals(db(), "m1", "", html));
  EXPECT_FALSE(EmailBodyEquals(db(), "m1", "", html + " "));
  // A legacy row with NULL HTML never equals a given text.
  Insert({.id = "legacy"});
  Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('legacy', 'x', NULL)");
  EXPECT_FALSE(EmailBodyEquals(db(), "legacy", "x", ""));
  // With no row there is nothing to compare, so even two empty parts do not match.
  EXPECT_FALSE(EmailBodyEquals(db(), "nobody", "", ""));
}

// The steps share one row and build on each other, so their order matters. Hub v1 stores 5
// trackers; local v1 is no newer and changes nothing; local v2 beats v1 and stores 1; hub v1 then
// takes over again with 7, although its version is lower.
TEST_F(BodiesTest, PrivacySummaryFromTheHubWinsUnlessNewer) {
  Insert({.id = "m1"});
  struct Step {
    const char* source;
    int64_t version;
    int64_t trackers;
    const char* want_source;
    int64_t want_trackers;
  } steps[] = {
      {"hub", 1, 5, "hub", 5},
      {"local", 1, 0, "hub", 5},
      {"local", 2, 1, "local", 1},
      {"hub", 1, 7, "hub", 7},
  };
  for (const auto& s : steps) {
    ASSERT_FALSE(PutEmailPrivacy(db(), "m1", s.trackers, {"pixel.example"}, 2, s.version, s.source));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email_privacy WHERE source = ? AND trackers = ?",
                    {s.want_source, s.want_trackers}),
              1)
        << s.source << " v" << s.version;
  }
  auto got = GetEmailPrivacy(db(), "m1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Services, Strings{"pixel.example"});
  auto missing = GetEmailPrivacy(db(), "m2");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Malformed stored text decodes to an empty list, so a damaged summary still reads.
  EXPECT_TRUE(decodeServices("not json").empty());
}

TEST_F(BodiesTest, HookSwapsWhileWritesRun) {
  for (int i = 0; i < 20; ++i) Insert({.id = "m" + std::to_string(i)});
  // The hook runs on the thread that writes, here both the writer thread and the test's own, so
  // the counters are atomic.
  std::atomic<int> calls{0};
  std::atomic<bool> removed{false};
  std::atomic<int> after_removal{0};
  SetBodyWrittenHook(db(), [&](const std::string&, const imageprivacy::Analysis&) {
    ++calls;
    if (removed.load()) ++after_removal;
  });
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(UpdateEmailBody(db(), "m" + std::to_string(i), "x", ""));
  });
  writer.join();
  SetBodyWrittenHook(db(), nullptr);
  removed = true;
  ASSERT_FALSE(UpdateEmailBody(db(), "m0", "y", ""));
  // One call for each of the 20 writes on the thread; the later write to m0 changes its text but
  // finds no hook.
  EXPECT_EQ(calls.load(), 20);
  EXPECT_EQ(after_removal.load(), 0);
}

// Apart from the four expected ids, each row fails one condition: news_old lies outside the 90
// days and outside an inbox, and the rest are read, in the trash, without a server UID, deleted,
// or already have a body.
TEST_F(BodiesTest, BackfillPicksUnreadServerMailByRelevance) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  int64_t news = AddFolder(account_, "News", std::nullopt);
  int64_t imbox_folder = AddFolder(account_, "Inbox2", "inbox");
  Insert({.id = "inbox_old", .split_inbox_id = "other", .timestamp = DaysAgo(400)});
  Insert({.id = "news_old", .folder = news, .timestamp = DaysAgo(400)});
  Insert({.id = "news_new", .folder = news, .split_inbox_id = "imbox", .timestamp = DaysAgo(2)});
  Insert({.id = "vip", .folder = imbox_folder, .split_inbox_id = "vip", .timestamp = DaysAgo(3)});
  Insert({.id = "read", .timestamp = DaysAgo(1), .read = true});
  Insert({.id = "binned", .folder = trash, .timestamp = DaysAgo(1)});
  Insert({.id = "placeholder", .uid = -5, .timestamp = DaysAgo(1)});
  Insert({.id = "deleted", .timestamp = DaysAgo(1), .deleted = true});
  Insert({.id = "has_body", .timestamp = DaysAgo(1)});
  Insert({.id = "empty_body", .timestamp = DaysAgo(1)});
  Insert({.id = "legacy_null", .timestamp = DaysAgo(4)});
  ASSERT_FALSE(UpdateEmailBody(db(), "has_body", "text", ""));
  // Two empty parts still make a body, because the HTML is an empty string and not NULL; without
  // that, a truly empty message would be fetched again and again.
  ASSERT_FALSE(UpdateEmailBody(db(), "empty_body", "", ""));
  // The counterpart to empty_body: the same empty plain part, but NULL HTML, so the message still
  // needs a body.
  Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('legacy_null', '', NULL)");

  // Tab priority (imbox/vip, then the built-in tabs, then none), then
  // newest first; the old inbox message passes the gate, the old one
  // elsewhere does not.
  Strings want{"news_new", "vip", "inbox_old", "legacy_null"};
  // news_new (2 days) comes before vip (3 days) within the top rank, while inbox_old at 400 days
  // still precedes legacy_null at 4, because the tab counts before the age.
  EXPECT_EQ(Ids(ListEmailsNeedingBodyBackfill(db(), {}, 90, 0)), want);
  EXPECT_EQ(Ids(ListEmailsNeedingBodyBackfill(db(), {account_}, 90, 2)), (Strings{"news_new", "vip"}));
  auto n = CountEmailsNeedingBodyBackfill(db(), {account_}, 90);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4);
  auto other = CountEmailsNeedingBodyBackfill(db(), {AddAccount("x@example.com")}, 90);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 0);

  // Warming takes read mail too, and any unread mail passes the gate.
  Strings warm = Ids(ListEmailsNeedingBodyWarm(db(), account_, 90, 0, 0));
  // Sorted because only membership matters here; the folder order has its own test.
  std::sort(warm.begin(), warm.end());
  EXPECT_EQ(warm, (Strings{"inbox_old", "legacy_null", "news_new", "news_old", "read", "vip"}));
}

// Copies carry a negative UID, so server_row with UID 7 is left out, as are the copies in the
// trash or without a Message-ID. Unlike in the server backfill, being unread in the inbox does not
// lift the window: copy_outside_window at 40 days fails the 30-day limit.
TEST_F(BodiesTest, CloudCopiesNeedingABodyAreListedUnreadFirstWithinTheWindow) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  Insert({.id = "copy_read", .uid = -1, .message_id = "<r@x>", .timestamp = DaysAgo(0), .read = true});
  Insert({.id = "copy_unread_old", .uid = -2, .message_id = "<u@x>", .timestamp = DaysAgo(5)});
  Insert({.id = "copy_outside_window", .uid = -3, .message_id = "<o@x>", .timestamp = DaysAgo(40)});
  Insert({.id = "copy_no_mid", .uid = -4, .message_id = "", .timestamp = DaysAgo(1)});
  Insert({.id = "copy_in_trash", .folder = trash, .uid = -5, .message_id = "<t@x>", .timestamp = DaysAgo(1)});
  Insert({.id = "server_row", .uid = 7, .message_id = "<s@x>", .timestamp = DaysAgo(1)});

  auto got = ListCloudEmailsNeedingBodyBackfill(db(), account_, 30, 0);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  // Unread comes before age: the unread copy from 5 days ago precedes the read one from just now.
  // Only the latter falls within the 48 hours that set Recent.
  EXPECT_EQ((*got)[0].ID, "copy_unread_old");
  EXPECT_EQ((*got)[0].MessageID, "<u@x>");
  EXPECT_FALSE((*got)[0].Recent);
  EXPECT_EQ((*got)[1].ID, "copy_read");
  EXPECT_TRUE((*got)[1].Recent);
  auto n = CountCloudEmailsNeedingBodyBackfill(db(), account_, 30);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
}

TEST_F(BodiesTest, FrequentSendersAreCappedOutsideTheInbox) {
  int64_t promo = AddFolder(account_, "Promotions", std::nullopt);
  for (int i = 0; i < 25; ++i) {
    Insert({.id = "bulk" + std::to_string(i), .folder = promo, .sender = "deals@shop.example",
            .timestamp = DaysAgo(1 + i)});
    Insert({.id = "unknown" + std::to_string(i), .folder = promo, .sender = "news@paper.example",
            .timestamp = DaysAgo(1 + i)});
  }
  // The first sender has 100 messages over 20 days, a rate that can be computed. The second has an
  // empty first_seen, so no rate can be known despite the same count.
  Exec("INSERT INTO sender_features (group_id, sender_email, message_count, first_seen, last_seen) VALUES "
       "(?, 'deals@shop.example', 100, ?, ?), (?, 'news@paper.example', 100, '', ?)",
       {group_, DaysAgo(20), DaysAgo(0), group_, DaysAgo(0)});
  auto capped = CountEmailsNeedingBodyBackfill(db(), {account_}, 90);
  ASSERT_TRUE(capped);
  // The frequent sender's 25 messages are cut to 20 and the other sender's 25 all stay, which
  // gives 45.
  EXPECT_EQ(*capped, 20 + 25);  // an unknown rate is never frequent
  auto ungrouped = CountEmailsNeedingBodyBackfill(db(), {}, 90);
  ASSERT_TRUE(ungrouped);
  // Without account ids the sender rule is off, so all 25 + 25 messages count.
  EXPECT_EQ(*ungrouped, 50);
}

TEST_F(BodiesTest, WarmingGoesRoundRobinAcrossFolders) {
  int64_t a = AddFolder(account_, "A", std::nullopt);
  int64_t b = AddFolder(account_, "B", std::nullopt);
  Insert({.id = "in0", .timestamp = DaysAgo(1), .read = true});
  Insert({.id = "in1", .timestamp = DaysAgo(2), .read = true});
  Insert({.id = "in2", .timestamp = DaysAgo(3), .read = true});
  Insert({.id = "a0", .folder = a, .timestamp = DaysAgo(1), .read = true});
  Insert({.id = "a1", .folder = a, .timestamp = DaysAgo(5)});
  Insert({.id = "b0", .folder = b, .timestamp = DaysAgo(2), .read = true});
  Insert({.id = "b_old", .folder = b, .timestamp = DaysAgo(200), .read = true});  // outside the window
  // Inbox first, then each folder's unread-first newest, folder by folder.
  EXPECT_EQ(Ids(ListEmailsNeedingBodyWarm(db(), account_, 90, 2, 0)), (Strings{"in0", "in1", "a1", "b0", "a0"}));
  // The limit applies after the ordering, so it keeps the first three of the same list.
  EXPECT_EQ(Ids(ListEmailsNeedingBodyWarm(db(), account_, 90, 2, 3)), (Strings{"in0", "in1", "a1"}));
  auto n = CountEmailsNeedingBodyWarm(db(), account_, 90);
  ASSERT_TRUE(n);
  // Three inbox messages, two in A and b0 make 6: in2 counts here although the list cuts it, and
  // b_old stays outside the 90 days.
  EXPECT_EQ(*n, 6);  // no per-folder cut in the count
}

TEST_F(BodiesTest, PruneKeepsTheIndexConsistentAndRefetchRestoresIt) {
  int64_t cloud = AddAccount("cloud@example.com");
  int64_t cloud_inbox = AddFolder(cloud, "INBOX", "inbox");
  Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {cloud});
  // Only the first case meets every condition for pruning. The others are kept for an age of 10
  // days, a negative UID, no Message-ID set, the deleted flag, and an account that was not
  // switched to cloud mode.
  struct Case {
    TestMsg msg;
    bool pruned;
  } cases[] = {
      {{.id = "old", .account = cloud, .folder = cloud_inbox, .message_id = "<o@x>", .timestamp = DaysAgo(60)}, true},
      {{.id = "recent", .account = cloud, .folder = cloud_inbox, .message_id = "<r@x>", .timestamp = DaysAgo(10)},
       false},
      {{.id = "local", .account = cloud, .folder = cloud_inbox, .uid = -3, .message_id = "<l@x>",
        .timestamp = DaysAgo(60)},
       false},
      {{.id = "noid", .account = cloud, .folder = cloud_inbox, .timestamp = DaysAgo(60)}, false},
      {{.id = "gone", .account = cloud, .folder = cloud_inbox, .message_id = "<g@x>", .timestamp = DaysAgo(60),
        .deleted = true},
       false},
      {{.id = "desktop", .message_id = "<d@x>", .timestamp = DaysAgo(60)}, false},
  };
  for (const auto& c : cases) {
    Insert(c.msg);
    ASSERT_FALSE(UpdateEmailBody(db(), c.msg.id, "quokka " + c.msg.id, ""));
  }
  // Zero days means 45, which lies between the two ages used, 10 and 60.
  auto n = PruneCloudBodies(db(), 0);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email_bodies WHERE email_id = ?", {c.msg.id}), c.pruned ? 0 : 1)
        << c.msg.id;
  }
  ExpectIndexIntegrity();
  // All six bodies hold the word and one was pruned, leaving 5. The deleted message is among them:
  // its body stays indexed.
  EXPECT_EQ(Hits("quokka"), 5);
  ASSERT_FALSE(UpdateEmailBody(db(), "old", "quokka again", ""));
  ExpectIndexIntegrity();
  // The new body for the pruned message brings the count back to 6, so its index entry was
  // restored exactly once.
  EXPECT_EQ(Hits("quokka"), 6);
}

TEST_F(BodiesTest, EveryStoredTextIsValidUTF8) {
  // A NUL the server sent as 0x80, and Latin-1 that no charset named.
  const std::string raw = "nul\x80here caf\xE9";
  // Each invalid byte becomes U+FFFD, which is the three bytes EF BF BD, so the four bytes of the
  // last word grow to six.
  const std::string fixed = "nul\xEF\xBF\xBDhere caf\xEF\xBF\xBD";
  auto row = [&](const std::string& id, int64_t uid) {
    EmailDB e;
    e.ID = id;
    e.AccountID = account_;
    e.FolderID = inbox_;
    e.UID = uid;
    e.SenderName = "Ren\xE9";
    e.SenderEmail = "rene@example.com";
    e.Subject = "Menu " + raw;
    e.Preview = raw;
    e.Timestamp = DaysAgo(1);
    e.ListUnsubscribe = "<mailto:x@example.com?subject=\xE9>";
    return e;
  };
  ASSERT_FALSE(UpsertEmail(db(), row("one", 1)));
  // The single and the bulk upsert are separate entry points, so the loop below holds both to the
  // same repaired text.
  ASSERT_FALSE(BulkUpsertEmails(db(), {row("two", 2), row("three", 3)}));
  for (const char* id : {"one", "two", "three"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Col(id, "subject"), "Menu " + fixed);
    EXPECT_EQ(Col(id, "preview"), fixed);
    EXPECT_EQ(Col(id, "sender_name"), "Ren\xEF\xBF\xBD");
    EXPECT_EQ(Col(id, "list_unsubscribe"), "<mailto:x@example.com?subject=\xEF\xBF\xBD>");
  }
  ASSERT_FALSE(UpdateEmailPreview(db(), "one", "again " + raw));
  EXPECT_EQ(Col("one", "preview"), "again " + fixed);
  ASSERT_FALSE(UpdateEmailBody(db(), "one", "body " + raw, "<p>" + raw + "</p>"));
  EXPECT_EQ(Body("one", "content"), "body " + fixed);
  EXPECT_EQ(Body("one", "content_html"), "<p>" + fixed + "</p>");
  // The canonical text is derived, so only its validity is checked and not its exact wording.
  EXPECT_TRUE(IsValidUTF8(Body("one", "content_md"))) << Body("one", "content_md");
  EXPECT_EQ(Hits("menu"), 3);
  ExpectIndexIntegrity();
}

TEST_F(BodiesTest, EnvelopePreviewAndHubReads) {
  Insert({.id = "m1", .timestamp = DaysAgo(1)});
  Insert({.id = "m2", .timestamp = DaysAgo(2), .deleted = true});
  auto changed = EnrichEmailEnvelopeMetadata(db(), "m1", std::string("[\"c@x\"]"), std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  // Cc is already set and keeps its first value, but References is still NULL and gets filled, so
  // the row counts as changed.
  changed = EnrichEmailEnvelopeMetadata(db(), "m1", std::string("[\"other\"]"), std::string("[]"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(Col("m1", "cc_addrs"), "[\"c@x\"]");
  // Both columns are set by now, and an empty list counts as set, so nothing changes.
  changed = EnrichEmailEnvelopeMetadata(db(), "m1", std::string("[]"), std::string("[]"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);

  ASSERT_FALSE(UpdateEmailPreview(db(), "m1", "first lines"));
  ASSERT_FALSE(UpdateEmailPreview(db(), "m1", ""));
  EXPECT_EQ(Col("m1", "preview"), "first lines");

  ASSERT_FALSE(UpdateEmailBody(db(), "m1", "", "<b>hi</b>"));
  ASSERT_FALSE(UpdateEmailBody(db(), "m2", "", "<b>hi</b>"));
  auto html = GetEmailBodyHTML(db(), "m1");
  ASSERT_TRUE(html && *html);
  EXPECT_EQ(**html, "<b>hi</b>");
  auto recent = ListRecentEmailsWithHTML(db(), std::chrono::system_clock::now() - std::chrono::hours(24 * 30), 0);
  ASSERT_TRUE(recent);
  // m2 also has HTML and lies within the 30 days, but it is deleted and so not listed.
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].ID, "m1");
  auto ts = EmailTimestamp(db(), "m2");
  ASSERT_TRUE(ts);
  EXPECT_FALSE(*ts);

  // The live id sits at index 600 of 1201, so ids far into a long list must be looked up too. The
  // last one exists but is deleted, and must not be reported as live.
  std::vector<std::string> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back("x" + std::to_string(i));
  ids[600] = "m1";
  ids[1200] = "m2";
  auto live = LiveEmailIDs(db(), ids);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, std::unordered_set<std::string>{"m1"});
}

}  // namespace
}  // namespace kestiva::db

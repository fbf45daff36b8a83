// The allow-list, feed and blocked seeds against a real store file: what
// each automatic write may and may not change, and the re-filing it causes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/profiles.h"
#include "core/services/allowlist/fixture_test.h"
#include "core/services/allowlist/recipients.h"

namespace kestiva::services::allowlist {
namespace {

using testing::AllowListTest;
using testing::LogCapture;

TEST(Recipients, BareAddressesAndLongestNames) {
  struct Case {
    const char* text;
    const char* bare;
  };
  const Case cases[] = {
      {"  Ann Lee <Ann.Lee@Example.COM> ", "ann.lee@example.com"},
      {"bob@example.com", "bob@example.com"},
      {"=?UTF-8?B?SsO8cmdlbg==?= <J@X.test>", "j@x.test"},
      {"not an address at all", "not an address at all"},  // kept, trimmed and lower-cased
      {"  ", ""},
      {"\"Doe, J\" <j.doe@x.test>", "j.doe@x.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractBareEmail(c.text), c.bare) << c.text;

  RecipientSet set;
  RecipientNames names;
  collectRecipients(set, names,
                    {"Ann <ANN@example.com>", "ann@example.com", "Ann Marie Lee <ann@example.com>",
                     "Ann Lee <ann@example.com>", "\"carl@example.com\" <carl@example.com>",
                     "\"CARL@example.com\" <carl@example.com>", "", "Broken <", "=?UTF-8?B?SsO8cmdlbg==?= <j@x.test>"});
  EXPECT_EQ(set, (RecipientSet{"ann@example.com", "carl@example.com", "broken <", "j@x.test"}));
  // The longest name wins; a name that is the address again is no name.
  EXPECT_EQ(names, (RecipientNames{{"ann@example.com", "Ann Marie Lee"}, {"j@x.test", "J\xC3\xBCrgen"}}));
}

// Which rows the seeding from Sent mail may turn into an allow, and which
// count as newly allowed.
TEST_F(AllowListTest, PromotionPrecedence) {
  struct Case {
    const char* sender;
    const char* decision;  // existing row; null: none
    const char* source;
    const char* want;
    bool newly;
  };
  const Case cases[] = {
      {"new@x.test", nullptr, nullptr, "allow/auto_sent", true},
      {"feed@x.test", "feed", "auto_received", "allow/auto_sent", true},
      {"userfeed@x.test", "feed", "user", "feed/user", false},
      {"blocked@x.test", "block", "auto_blocked", "block/auto_blocked", false},
      {"userblock@x.test", "block", "user", "block/user", false},
      {"allowed@x.test", "allow", "user", "allow/user", false},
      {"vip@x.test", "vip", "auto_received", "vip/auto_received", false},
      {"allowrecv@x.test", "allow", "auto_received", "allow/auto_received", false},
  };
  std::string to = "[";
  for (const Case& c : cases) {
    if (c.decision) SetPref(c.sender, c.decision, c.source);
    to += std::string(to.size() > 1 ? "," : "") + "\"" + c.sender + "\"";
  }
  to += "]";
  Row("s1", sent_, "me@example.com", to);

  db::Account me = Account();
  auto promoted = al_.bootstrapAllowListFromSent(&me);
  ASSERT_OK(promoted);
  std::set<std::string> got(promoted->begin(), promoted->end());
  for (const Case& c : cases) {
    EXPECT_EQ(Pref(c.sender), c.want) << c.sender;
    EXPECT_EQ(got.count(c.sender) == 1, c.newly) << c.sender;
  }
  // The account's own address is allowed under its own source, once.
  EXPECT_EQ(Pref("me@example.com"), "allow/auto_self");
  EXPECT_EQ(got.count("me@example.com"), 1u);
  auto again = al_.bootstrapAllowListFromSent(&me);
  ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(AllowListTest, SeedsFromStoredSentMailOnly) {
  Row("s1", sent_, "me@example.com", R"(["Ann Lee <ANN@x.test>", "bob@x.test"])");
  Row("s2", sent_, "me@example.com", R"(["Ann Marie Lee <ann@x.test>"])");
  Row("s3", sent_, "me@example.com", "not json");            // skipped quietly
  Row("s4", sent_, "me@example.com", R"([1, "x@x.test"])");  // not a list of texts
  Row("s5", sent_, "me@example.com", std::nullopt);
  Row("i1", inbox_, "zed@x.test", R"(["inboxonly@x.test"])");  // received mail names no one
  int64_t drafts = AddFolder(account_, "Drafts", "drafts");
  Row("d1", drafts, "me@example.com", R"(["draft@x.test"])");
  // A stored profile name that differs from the address stays.
  ASSERT_OK(db::UpsertSenderProfileName(db(), group_, "bob@x.test", "Robert"));

  LogCapture log;
  db::Account me = Account();
  auto promoted = al_.bootstrapAllowListFromSent(&me);
  ASSERT_OK(promoted);
  std::set<std::string> got(promoted->begin(), promoted->end());
  EXPECT_EQ(got, (std::set<std::string>{"ann@x.test", "bob@x.test", "me@example.com"}));
  for (const char* none : {"inboxonly@x.test", "draft@x.test", "x@x.test"}) EXPECT_EQ(Pref(none), "") << none;
  EXPECT_TRUE(log.Has("allow-list from Sent: 2 recipient(s) seen, 3 newly allow-listed (1 with display names"))
      << log.All();

  auto ann = db::GetSenderProfileRow(db(), group_, "ann@x.test");
  ASSERT_OK(ann);
  ASSERT_TRUE(*ann);
  EXPECT_EQ((*ann)->Name, "Ann Marie Lee");
  auto bob = db::GetSenderProfileRow(db(), group_, "bob@x.test");
  ASSERT_OK(bob);
  ASSERT_TRUE(*bob);
  EXPECT_EQ((*bob)->Name, "Robert");

  EXPECT_TRUE(al_.bootstrapAllowListFromSent(nullptr)->empty());
}

TEST_F(AllowListTest, FeedSeedingFromReceivedMail) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  int64_t trash = AddFolder(account_, "Trash", "trash");
  int64_t untyped = AddFolder(account_, "Projects", std::nullopt);
  Row("i1", inbox_, "Ann <ANN@x.test>", std::nullopt);
  Row("i2", inbox_, "ann@x.test", std::nullopt);
  Row("i3", archive, "arch@x.test", std::nullopt);
  Row("i4", inbox_, "ME@Example.com", std::nullopt);  // own mail, any case
  Row("i5", inbox_, "kept@x.test", std::nullopt);
  Row("t1", trash, "trash@x.test", std::nullopt);
  Row("s1", sent_, "sentonly@x.test", std::nullopt);
  Row("u1", untyped, "untyped@x.test", std::nullopt);
  SetPref("kept@x.test", "block", "user");

  LogCapture log;
  db::Account me = Account();
  ASSERT_OK(al_.bootstrapFeedFromInbox(&me));
  EXPECT_EQ(Pref("ann@x.test"), "feed/auto_received");
  EXPECT_EQ(Pref("arch@x.test"), "feed/auto_received");
  EXPECT_EQ(Pref("kept@x.test"), "block/user");
  for (const char* none : {"me@example.com", "trash@x.test", "sentonly@x.test", "untyped@x.test"}) {
    EXPECT_EQ(Pref(none), "") << none;
  }
  // Counted: every distinct sender offered, the one that had a row too.
  EXPECT_TRUE(log.Has("feed-list seeded with 3 distinct received senders")) << log.All();

  // Writing to a seeded feed sender later lifts it to an allow.
  Row("s2", sent_, "me@example.com", R"(["ann@x.test"])");
  ASSERT_OK(al_.bootstrapAllowListFromSent(&me));
  EXPECT_EQ(Pref("ann@x.test"), "allow/auto_sent");
}

TEST_F(AllowListTest, BlockedDerivationOnlyInTheBlockedFolderAndOnlyWhereNoDecision) {
  SetPref("friend@x.test", "allow", "user");
  std::vector<db::EmailDB> rows(3);
  rows[0].AccountID = account_;
  rows[0].SenderEmail = " Spam@X.test ";
  rows[1].AccountID = account_;
  rows[1].SenderEmail = "friend@x.test";
  rows[2].AccountID = account_;
  rows[2].SenderEmail = "";

  db::Folder inbox;
  inbox.FolderType = "inbox";
  deriveBlockedSendersFromBatch(db(), rows, inbox);
  EXPECT_EQ(Pref("spam@x.test"), "");

  db::Folder blocked;
  blocked.FolderType = "blocked";
  deriveBlockedSendersFromBatch(db(), rows, blocked);
  EXPECT_EQ(Pref("spam@x.test"), "block/auto_blocked");
  EXPECT_EQ(Pref("friend@x.test"), "allow/user");

  // Rows as the ingest chain holds them: the folder is read by id.
  int64_t blocked_id = AddFolder(account_, "Blocked", "blocked");
  std::vector<db::EmailDB> stored(2);
  stored[0].AccountID = account_;
  stored[0].FolderID = inbox_;
  stored[0].SenderEmail = "inboxonly@x.test";
  stored[1].AccountID = account_;
  stored[1].FolderID = blocked_id;
  stored[1].SenderEmail = "junk@x.test";
  deriveBlockedSendersFromStoredRows(db(), stored);
  EXPECT_EQ(Pref("inboxonly@x.test"), "");
  EXPECT_EQ(Pref("junk@x.test"), "block/auto_blocked");
}

// A Sent batch allows its recipients and moves their stored mail through
// the tab routine again; mail the user placed by hand and mail outside the
// routed folders stays.
TEST_F(AllowListTest, GrowthFromASentBatchRefilesStoredMail) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  Row("b1", inbox_, "bob@x.test", std::nullopt, "other");
  Row("b2", inbox_, "bob@x.test", std::nullopt, "other");
  Row("b3", archive, "bob@x.test", std::nullopt, "other");
  Row("b4", inbox_, "Bob@X.test", std::nullopt, "other");
  ASSERT_TRUE(
      db().Exec("INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) VALUES ('b2', 'other', 'x')"));
  Row("c1", inbox_, "carl@x.test", std::nullopt, "other");  // not written to

  std::vector<db::EmailDB> batch(2);
  batch[0].AccountID = account_;
  batch[0].ToAddrs = R"(["Bob <bob@x.test>"])";
  batch[1].AccountID = account_;
  batch[1].ToAddrs = R"(["bob@x.test", "feedy@x.test", "kept@x.test"])";  // names him again: nothing more
  SetPref("feedy@x.test", "feed", "auto_received");
  SetPref("kept@x.test", "block", "user");
  al_.growAllowListFromSentBatch(account_, batch);

  EXPECT_EQ(Pref("bob@x.test"), "allow/auto_sent");
  EXPECT_EQ(Pref("feedy@x.test"), "allow/auto_sent");
  EXPECT_EQ(Pref("kept@x.test"), "block/user");
  EXPECT_EQ(Tab("b1"), "imbox");
  EXPECT_EQ(Tab("b4"), "imbox");
  EXPECT_EQ(Tab("b2"), "other");
  EXPECT_EQ(Tab("b3"), "other");
  EXPECT_EQ(Tab("c1"), "other");

  // Hostile recipient lists cost only their own row.
  std::vector<db::EmailDB> hostile(3);
  for (auto& r : hostile) r.AccountID = account_;
  hostile[0].ToAddrs = std::string(100000, '[') + std::string(100000, ']');
  hostile[1].ToAddrs = std::string(100000, '[');
  hostile[2].ToAddrs = "[\"ok@x.test\", \"\xff\xfe@x.test\"]";  // raw invalid UTF-8
  al_.growAllowListFromSentBatch(account_, hostile);
  EXPECT_EQ(Pref("ok@x.test"), "");  // the row's JSON is invalid as a whole

  // All already allowed: nothing promoted, nothing re-filed.
  ASSERT_TRUE(db().Exec("UPDATE emails SET split_inbox_id = 'other' WHERE id = 'b1'"));
  al_.growAllowListFromSentBatch(account_, batch);
  EXPECT_EQ(Tab("b1"), "other");
}

TEST_F(AllowListTest, RefileKeepsVIPConversationsWhole) {
  // Dana's message in the thread is VIP; Bob's reply lands in "imbox" when
  // he is allowed, and then joins the conversation in "vip".
  Row("v1", inbox_, "dana@x.test", std::nullopt, "vip", "t1");
  Row("r1", inbox_, "bob@x.test", std::nullopt, "other", "t1");
  Row("r2", inbox_, "bob@x.test", std::nullopt, "other", "t2");
  db::Account me = Account();
  ASSERT_TRUE(db::PromoteSenderPreferenceToAllow(db(), account_, "bob@x.test", "auto_sent"));
  int64_t moved = al_.refileForAllowlistGrowth(&me, {"bob@x.test"});
  EXPECT_EQ(Tab("r1"), "vip");
  EXPECT_EQ(Tab("r2"), "imbox");
  EXPECT_EQ(moved, 3);  // two re-filed, one more by the VIP step
  EXPECT_EQ(al_.refileForAllowlistGrowth(&me, {"bob@x.test"}), 0);
  EXPECT_EQ(al_.refileForAllowlistGrowth(&me, {}), 0);
  EXPECT_EQ(al_.refileForAllowlistGrowth(nullptr, {"bob@x.test"}), 0);
}

TEST_F(AllowListTest, RefilePausesWhenUnattended) {
  for (int i = 0; i < 600; ++i) Row("m" + std::to_string(i), inbox_, "bob@x.test", std::nullopt, "other");
  ASSERT_TRUE(db::PromoteSenderPreferenceToAllow(db(), account_, "bob@x.test", "auto_sent"));
  int pauses = 0;
  al_.UnattendedSeed = true;
  al_.Pause = [&](Duration d) {
    EXPECT_EQ(d, std::chrono::milliseconds(25));
    ++pauses;
  };
  db::Account me = Account();
  EXPECT_EQ(al_.refileForAllowlistGrowth(&me, {"bob@x.test"}), 600);
  EXPECT_EQ(pauses, 2);  // after 250 and 500, never before the first
}

TEST_F(AllowListTest, Heal) {
  auto empty = al_.HealImboxAllowList(0);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Promoted, 0);
  EXPECT_EQ(empty->Refiled, 0);

  auto unknown = al_.HealImboxAllowList(4242);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("4242"), std::string::npos) << unknown.error().Message();

  Row("s1", sent_, "me@example.com", R"(["bob@x.test"])");
  Row("b1", inbox_, "bob@x.test", std::nullopt, "other");
  auto healed = al_.HealImboxAllowList(account_);
  ASSERT_OK(healed);
  EXPECT_EQ(healed->Promoted, 2);  // bob and the account's own address
  EXPECT_EQ(healed->Refiled, 1);
  EXPECT_EQ(Tab("b1"), "imbox");
  EXPECT_EQ(ToJSON(*healed).dump(), R"({"promoted":2,"refiled":1})");
}

TEST_F(AllowListTest, DisplayNameFromStoredMail) {
  auto named = [&](const std::string& id, const std::string& name, const std::string& ts) {
    db::TestMsg m;
    m.id = id;
    m.folder = sent_;
    m.sender = "ME@example.com";
    m.timestamp = ts;
    Insert(m);
    ASSERT_TRUE(db().Exec("UPDATE emails SET sender_name = ? WHERE id = ?", {name, id}));
  };
  named("a1", "Pat Jones", "2024-03-01T00:00:00Z");
  named("a2", "Pat Jones", "2024-03-02T00:00:00Z");
  named("a3", "P. Jones", "2024-03-03T00:00:00Z");
  named("a4", "P. Jones", "2024-03-04T00:00:00Z");  // 2 each: the newest message's name wins
  ASSERT_OK(db::UpdateAccountDisplayName(db(), account_, ""));
  al_.autoDiscoverDisplayName(account_);
  EXPECT_EQ(Account().DisplayName.value_or(""), "P. Jones");

  // A set name is never replaced.
  named("a5", "Pat Jones", "2024-03-05T00:00:00Z");
  named("a6", "Pat Jones", "2024-03-06T00:00:00Z");
  al_.autoDiscoverDisplayName(account_);
  EXPECT_EQ(Account().DisplayName.value_or(""), "P. Jones");
}

TEST_F(AllowListTest, DisplayNameFromScanTally) {
  struct Case {
    const char* stored;  // the account's current name
    OwnNameTally tally;
    const char* want;
  };
  const Case cases[] = {
      {"", {{"Pat", 3}, {" Pat Jones ", 5}}, "Pat Jones"},
      {"   ", {{"Pat", 1}}, "Pat"},                  // blanks count as unset
      {"", {{"ME@EXAMPLE.COM", 9}, {"  ", 4}}, ""},  // only the address: stays empty
      {"Chosen", {{"Pat", 9}}, "Chosen"},            // never replaced
  };
  for (const Case& c : cases) {
    // The store trims a blank name away; the record the caller passes is
    // what the step reads.
    ASSERT_OK(db::UpdateAccountDisplayName(db(), account_, c.stored));
    db::Account me = Account();
    me.DisplayName = c.stored;
    al_.setDisplayNameFromScan(me, c.tally);
    EXPECT_EQ(Account().DisplayName.value_or(""), c.want) << c.stored;
  }
}

}  // namespace
}  // namespace kestiva::services::allowlist

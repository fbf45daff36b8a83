/*
 * Runs the per-sender decision store against a real mail database and pins which write wins, how
 * addresses are normalised, and which messages each query returns. Cases prepare rows through the
 * public calls, the fixture's Insert, AddFolder and AddAccount, or raw SQL where a state must be
 * set exactly, then read the outcome back through the same public interface or a count. The tests
 * share the fixture's `account_` and `group_`, and the tables that loop over cases keep them apart
 * by clearing rows or by giving each case its own sender. The junk-name table needs no database.
 */
#include "core/db/senders/decisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class DecisionsTest : public MailStoreTest {
 protected:
  // Folds the row into one "decision/source" text, so a case compares both columns at once; a
  // missing row reads "none", which cannot be mistaken for a stored pair because it has no slash.
  std::string Decision(const std::string& sender) {
    auto p = GetSenderPreference(db(), account_, sender);
    EXPECT_OK(p);
    return p && *p ? (*p)->Decision + "/" + (*p)->Source : "none";
  }
};

// Every way of writing over every kind of existing row: a replacing write
// always wins, an insert when absent never changes a row, and a promotion
// lifts only the seeded feed list.
TEST_F(DecisionsTest, PrecedenceOfTheThreeWrites) {
  enum class Op { kReplace, kIfAbsent, kPromote };
  struct Case {
    const char* name;
    const char* existing;  // "decision/source" or "" for no row
    Op op;
    const char* decision;
    const char* source;
    const char* want;
    bool want_changed;  // promotion only
  };
  // A promotion is judged by source as well as decision: "block/auto_received" is lifted to allow,
  // while "block/auto_blocked" and "feed/user" stay. A seeded vip also stays, since changing it to
  // allow would lower it. `want_changed` is read only in the promotion branch, so its value in the
  // other rows has no effect.
  const Case cases[] = {
      {"replace over nothing", "", Op::kReplace, "vip", "user", "vip/user", false},
      {"replace over auto block", "block/auto_blocked", Op::kReplace, "allow", "user", "allow/user", false},
      {"learning over user feed", "feed/user", Op::kReplace, "vip", "learning", "vip/learning", false},
      {"if-absent over nothing", "", Op::kIfAbsent, "feed", "auto_received", "feed/auto_received", false},
      {"if-absent over user block", "block/user", Op::kIfAbsent, "feed", "auto_received", "block/user", false},
      {"if-absent over seeded feed", "feed/auto_received", Op::kIfAbsent, "block", "auto_blocked", "feed/auto_received",
       false},
      {"promote over nothing", "", Op::kPromote, "", "auto_sent", "allow/auto_sent", true},
      {"promote seeded feed", "feed/auto_received", Op::kPromote, "", "auto_sent", "allow/auto_sent", true},
      {"promote seeded block", "block/auto_received", Op::kPromote, "", "auto_self", "allow/auto_self", true},
      {"promote user feed", "feed/user", Op::kPromote, "", "auto_sent", "feed/user", false},
      {"promote threading row", "feed/auto_threading", Op::kPromote, "", "auto_sent", "feed/auto_threading", false},
      {"promote auto block", "block/auto_blocked", Op::kPromote, "", "auto_sent", "block/auto_blocked", false},
      {"promote seeded vip", "vip/auto_received", Op::kPromote, "", "auto_sent", "vip/auto_received", false},
      {"promote twice", "allow/auto_sent", Op::kPromote, "", "auto_sent", "allow/auto_sent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases all use the same address, so a row left by the previous one would become this
    // one's existing row.
    ASSERT_OK(db().Exec("DELETE FROM sender_preferences"));
    std::string existing = c.existing;
    if (!existing.empty()) {
      // "feed/auto_received" splits at the slash into decision "feed" and source "auto_received".
      // The row goes in by raw SQL so that the setup does not depend on the writes under test.
      size_t slash = existing.find('/');
      ASSERT_OK(
          db().Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
                    "VALUES (?, 'ann@example.com', ?, ?, '2020-01-01T00:00:00Z')",
                    {account_, existing.substr(0, slash), existing.substr(slash + 1)}));
    }
    switch (c.op) {
      case Op::kReplace:
        ASSERT_OK(UpsertSenderPreference(db(), account_, " Ann@Example.COM ", c.decision, c.source));
        break;
      case Op::kIfAbsent:
        ASSERT_OK(UpsertSenderPreferenceIfAbsent(db(), account_, "ANN@example.com", c.decision, c.source));
        break;
      case Op::kPromote: {
        auto changed = PromoteSenderPreferenceToAllow(db(), account_, "ann@example.com ", c.source);
        ASSERT_OK(changed);
        // The flag must agree with the row: promoting "allow/auto_sent" again leaves the same
        // text, and only the false result shows that nothing was written.
        EXPECT_EQ(*changed, c.want_changed);
        break;
      }
    }
    EXPECT_EQ(Decision("ann@example.com"), c.want);
  }
}

// The switch shares the row with the decision, so a replacing write has to update the row in
// place. One that deleted and inserted it again would lose the 1 set here.
TEST_F(DecisionsTest, ReplacingWriteKeepsTheThreadingSwitch) {
  ASSERT_OK(
      db().Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at, "
                "disable_subject_threading) VALUES (?, 'ann@example.com', 'feed', 'auto_threading', 'x', 1)",
                {account_}));
  ASSERT_OK(UpsertSenderPreference(db(), account_, "ann@example.com", "vip", "user"));
  EXPECT_EQ(Count("SELECT disable_subject_threading FROM sender_preferences WHERE sender_email = 'ann@example.com'"),
            1);
  EXPECT_EQ(Decision("ann@example.com"), "vip/user");
}

// The replacing write and the delete refuse a blank sender with an error, whereas the insert when
// absent and the promotion accept it quietly, the latter reporting that nothing was written.
TEST_F(DecisionsTest, InvalidInputIsRefusedWithItsText) {
  struct Case {
    const char* sender;
    const char* decision;
    const char* want;
  };
  // Decisions are matched exactly, without the trimming and lower-casing that addresses get. The
  // quotes in the message make the trailing blank of "allow " visible.
  for (const Case& c : {Case{"  ", "vip", "sender_preferences: empty sender_email"},
                        Case{"a@b.c", "Allow", "sender_preferences: invalid decision \"Allow\""},
                        Case{"a@b.c", "allow ", "sender_preferences: invalid decision \"allow \""}}) {
    Error err = UpsertSenderPreference(db(), account_, c.sender, c.decision, "user");
    EXPECT_EQ(err.Message(), c.want);
  }
  // A refusal must come before any write, so none of the three attempts may leave a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_preferences"), 0);
  EXPECT_EQ(DeleteSenderPreference(db(), account_, " ").Message(), "sender_preferences: empty sender_email");
  EXPECT_OK(UpsertSenderPreferenceIfAbsent(db(), account_, " ", "feed", "auto_received"));
  auto promoted = PromoteSenderPreferenceToAllow(db(), account_, "", "auto_sent");
  ASSERT_OK(promoted);
  EXPECT_FALSE(*promoted);
}

TEST_F(DecisionsTest, SetsAndGroupSetsCollapseCaseAndBlanks) {
  int64_t other = AddAccount("work@example.com");
  ASSERT_OK(UpsertSenderPreference(db(), account_, "vip@x.com", "vip", "user"));
  ASSERT_OK(UpsertSenderPreference(db(), account_, "ok@x.com", "allow", "user"));
  ASSERT_OK(UpsertSenderPreference(db(), account_, "bad@x.com", "block", "user"));
  // A row written by older code with capitals and blanks still collapses in
  // the group sets.
  ASSERT_OK(
      db().Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
                "VALUES (?, ' VIP@x.com', 'vip', 'user', 'x')",
                {other}));
  auto allowed = ListAllowedSenders(db(), account_);
  ASSERT_OK(allowed);
  // The allow set takes in vip as well as allow, so two of the three senders appear and the
  // blocked one does not.
  EXPECT_THAT(*allowed, UnorderedElementsAre("vip@x.com", "ok@x.com"));
  auto blocked = ListBlockedSenders(db(), account_);
  ASSERT_OK(blocked);
  EXPECT_THAT(*blocked, UnorderedElementsAre("bad@x.com"));
  auto group_vip = ListVIPSendersForGroup(db(), group_);
  ASSERT_OK(group_vip);
  EXPECT_THAT(*group_vip, UnorderedElementsAre("vip@x.com"));
  auto group_allowed = ListAllowedSendersForGroup(db(), group_);
  ASSERT_OK(group_allowed);
  EXPECT_THAT(*group_allowed, UnorderedElementsAre("vip@x.com", "ok@x.com"));
  ASSERT_OK(DeleteSenderPreference(db(), account_, " OK@X.com"));
  auto decisions = ListSenderDecisions(db(), account_);
  ASSERT_OK(decisions);
  EXPECT_EQ(decisions->size(), 2u);
  EXPECT_EQ(decisions->count("ok@x.com"), 0u);
}

// Each inserted message breaks one condition of the query, apart from the two expected ones, so a
// dropped condition shows up as an extra id named after it.
TEST_F(DecisionsTest, RefilableMessagesSkipRoutedManualAndProtectedFolders) {
  int64_t sent = AddFolder(account_, "Sent", "sent");
  int64_t archive = AddFolder(account_, "Archive", "archive");
  Insert(
      {.id = "feed-new", .split_inbox_id = "feed", .sender = "Ann@Example.com", .timestamp = "2024-03-02T00:00:00Z"});
  Insert({.id = "feed-old", .split_inbox_id = "feed", .timestamp = "2024-03-01T00:00:00Z"});
  Insert({.id = "imbox", .split_inbox_id = "imbox"});
  Insert({.id = "vip", .split_inbox_id = "vip"});
  Insert({.id = "untabbed"});
  Insert({.id = "sent", .folder = sent, .split_inbox_id = "feed"});
  Insert({.id = "archived", .folder = archive, .split_inbox_id = "feed"});
  Insert({.id = "manual", .split_inbox_id = "feed"});
  Insert({.id = "deleted", .split_inbox_id = "feed", .deleted = true});
  Insert({.id = "other-sender", .split_inbox_id = "feed", .sender = "bob@example.com"});
  // The manual choice names the very tab the message is already in: the existence of the row
  // protects it, not a difference between the tabs.
  ASSERT_OK(
      db().Exec("INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) VALUES "
                "('manual', 'feed', 'x')"));
  // 650 senders span three chunks; the real one sits in the last.
  std::vector<std::string> senders;
  for (int i = 0; i < 649; ++i) senders.push_back("nobody" + std::to_string(i) + "@example.com");
  // With chunks of 300 this is index 649, in the third chunk of 50. Both matches come from that
  // one chunk, which is why a strict newest-first order can be expected.
  senders.push_back(" ANN@example.com");
  PartialIDs all = ListRefilableEmailIDsBySenders(db(), account_, senders, 20000);
  ASSERT_OK(all.err);
  EXPECT_THAT(all.ids, ElementsAre("feed-new", "feed-old"));
  // The limit holds across the whole call: 1 keeps only the newest id, and 0 gives an empty list
  // instead of meaning unlimited.
  PartialIDs one = ListRefilableEmailIDsBySenders(db(), account_, senders, 1);
  EXPECT_THAT(one.ids, ElementsAre("feed-new"));
  EXPECT_TRUE(ListRefilableEmailIDsBySenders(db(), account_, senders, 0).ids.empty());
}

TEST_F(DecisionsTest, VIPDetailsAndAutoVIPs) {
  Insert({.id = "a1", .split_inbox_id = "vip", .sender = "ann@example.com", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a2", .split_inbox_id = "vip", .sender = "ann@example.com", .timestamp = "2024-01-02T00:00:00Z"});
  // Bob has mail in the vip tab but no decision row, which makes him an automatic VIP. Ann has the
  // same kind of mail and an explicit vip decision, so she belongs to the details list alone.
  Insert({.id = "b1", .split_inbox_id = "vip", .sender = "bob@example.com"});
  ASSERT_OK(db().Exec("UPDATE emails SET sender_name = 'Ann Old' WHERE id = 'a1'"));
  ASSERT_OK(db().Exec("UPDATE emails SET sender_name = 'Ann New' WHERE id = 'a2'"));
  ASSERT_OK(db().Exec("UPDATE emails SET is_important = 1 WHERE id = 'b1'"));
  ASSERT_OK(UpsertSenderPreference(db(), account_, "ann@example.com", "vip", "user"));
  // The same address in other letters is another stored sender: it names
  // and counts nothing for the VIP, however new its message.
  Insert({.id = "a3", .sender = "ANN@example.com", .timestamp = "2024-03-01T00:00:00Z"});
  ASSERT_OK(db().Exec("UPDATE emails SET sender_name = 'Ann Shouting' WHERE id = 'a3'"));
  auto details = ListVIPSenderDetails(db(), account_);
  ASSERT_OK(details);
  ASSERT_EQ(details->size(), 1u);
  // The display name comes from the newest message with the exact stored sender, a2, and the count
  // of 2 covers a1 and a2.
  EXPECT_EQ((*details)[0].DisplayName, "Ann New");
  EXPECT_EQ((*details)[0].EmailCount, 2);
  for (const auto& [sender, has] : std::vector<std::pair<std::string, bool>>{
           {"ann@example.com", true}, {"ANN@example.com", true}, {"Ann@Example.com", false}, {"cat@example.com", false}}) {
    auto got = HasEmailFromSender(db(), account_, sender);
    ASSERT_OK(got);
    EXPECT_EQ(*got, has) << sender;
  }
  auto autos = ListAutoVIPSenders(db(), account_);
  ASSERT_OK(autos);
  ASSERT_EQ(autos->size(), 1u);
  EXPECT_EQ((*autos)[0].SenderEmail, "bob@example.com");
  EXPECT_TRUE((*autos)[0].Important);
}

// A sender's mail counts as blocked while it lies in Blocked and while a
// move into Blocked is still on its way (its row held where the server has
// it until the move lands); a move that settled or goes elsewhere does not.
TEST_F(DecisionsTest, MailOnItsWayIntoBlockedCountsAsBlocked) {
  const int64_t blocked = AddFolder(account_, "Kestiva/Blocked", "blocked");
  const struct {
    const char* name;
    int64_t folder;  // 0: the inbox
    bool deleted;
    const char* move_into;  // the open move's target type, or nullptr
    const char* state;
    bool counts;
  } cases[] = {
      {"in Blocked", blocked, false, nullptr, "", true},
      {"deleted in Blocked", blocked, true, nullptr, "", false},
      {"in the inbox", 0, false, nullptr, "", false},
      {"a move into Blocked waiting", 0, false, "blocked", "pending", true},
      {"a move into Blocked under way", 0, false, "blocked", "inflight", true},
      {"a move into Blocked done", 0, false, "blocked", "confirmed", false},
      {"a move elsewhere waiting", 0, false, "archive", "pending", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sender and message id per case keep the rows of earlier cases from counting, so
    // nothing needs clearing between them.
    const std::string sender = "s" + std::to_string(++n) + "@example.com";
    const std::string id = "m" + std::to_string(n);
    Insert({.id = id, .folder = c.folder, .sender = sender, .deleted = c.deleted});
    if (c.move_into) {
      // The payload is assembled as JSON, for example {"target_folder_type":"blocked"}. The target
      // is known only from this text, as the message's own folder is still the inbox.
      ASSERT_OK(db().Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, "
                          "created_at, updated_at) VALUES (?, ?, ?, 'move', 'move', ?, ?, 1, 1)",
                          {"op-" + id, id, account_, std::string(R"({"target_folder_type":")") + c.move_into + "\"}",
                           std::string(c.state)}));
    }
    auto got = HasBlockedEmailFromSender(db(), account_, sender);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.counts);
  }
}

TEST(JunkPersonName, Table) {
  struct Case {
    const char* name;
    bool junk;
  };
  // Only letters decide: "null1" reduces to "null" and is junk, while "nullx" leaves an x over. A
  // name with no letters at all, such as "" or "123", is not junk, so an empty remainder must not
  // count as a repetition.
  for (const Case& c :
       {Case{"null", true}, Case{" (NULL) ", true}, Case{"undefined", true}, Case{"nullundefinednull", true},
        Case{"null null", true}, Case{"null1", true}, Case{"nul", false}, Case{"nullx", false}, Case{"", false},
        Case{"123", false}, Case{"Ann", false}}) {
    EXPECT_EQ(IsJunkPersonName(c.name), c.junk) << c.name;
  }
}

}  // namespace
}  // namespace kestiva::db

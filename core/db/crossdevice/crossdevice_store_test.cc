// The cross-device bookkeeping store: groups by UUID, message resolution
// across devices, cloud-mode accounts, the outbox and the waiting tables.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/db/crossdevice/groups.h"
#include "core/db/crossdevice/messages.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// Adds shortcuts for groups and raw SQL to the mail fixture, whose group_ and account_ are used as
// the group and account that already exist.
class CrossDeviceStoreTest : public MailStoreTest {
 protected:
  // Returns 0 when the group cannot be created, after reporting the failure.
  int64_t Group(const std::string& name) {
    auto g = CreateAccountGroup(db(), {name, std::nullopt, std::nullopt, 0});
    EXPECT_OK(g);
    return g ? g->ID : 0;
  }
  // An error comes back in angle brackets, so a failed name comparison prints the reason.
  std::string GroupName(int64_t id) {
    auto g = GetAccountGroup(db(), id);
    return g ? g->Name : "<" + g.error().Message() + ">";
  }
  // Writes the applied clock that groupUUIDWasSynced looks for. A stored clock that is not empty
  // makes the group count as synced, and its UUID can then no longer be replaced through a name
  // match.
  void MarkSynced(const std::string& uuid) { ASSERT_OK(RecordAppliedHLC(db(), "account_group", uuid, "5-0-dev")); }
  void Exec(const std::string& sql, const Args& args = {}) { ASSERT_OK(db().Exec(sql, args)); }
};

TEST_F(CrossDeviceStoreTest, GroupsFromSyncedRecords) {
  // A group made here under the incoming name, never synced: adopted.
  int64_t work = Group("Work");
  auto adopted = UpsertAccountGroupByUUID(db(), "u-work", "Work", "#111", std::nullopt, 3);
  ASSERT_OK(adopted);
  EXPECT_EQ(*adopted, work);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_groups WHERE group_uuid = 'u-work'"), 1);

  // The name now belongs to a synced group: a second synced "Work" gets a
  // free name.
  MarkSynced("u-work");
  // "u-other" matches no UUID, and the group named "Work" is already synced, so a new row is
  // inserted. "Work" is taken, and the next candidate is "Work (2)".
  auto second = UpsertAccountGroupByUUID(db(), "u-other", "Work", std::nullopt, std::nullopt, 4);
  ASSERT_OK(second);
  EXPECT_NE(*second, work);
  EXPECT_EQ(GroupName(*second), "Work (2)");

  // Renaming keeps a group's own name available to it, and frees another
  // group's name with a number.
  auto same = UpsertAccountGroupByUUID(db(), "u-work", "Work", std::nullopt, std::nullopt, 3);
  ASSERT_OK(same);
  EXPECT_EQ(GroupName(work), "Work");
  // Another group already holds "Personal", so the rename lands on the first free candidate,
  // "Personal (2)".
  auto renamed = UpsertAccountGroupByUUID(db(), "u-other", "Personal", std::nullopt, std::nullopt, 4);
  ASSERT_OK(renamed);
  EXPECT_EQ(GroupName(*second), "Personal (2)");
}

TEST_F(CrossDeviceStoreTest, GroupUUIDIsMadeOnceUnderConcurrentFirstCalls) {
  int64_t g = Group("Fresh");
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  // The vector has its full size before the threads start and each thread writes its own slot, so
  // the results need no lock. The slots are read after the joins.
  for (size_t i = 0; i < got.size(); ++i) {
    ts.emplace_back([&, i] {
      auto u = GetOrCreateGroupUUID(db(), g);
      got[i] = u ? *u : "<error>";
    });
  }
  for (auto& t : ts) t.join();
  // A set of one element means that all eight calls returned the same UUID, whichever thread's
  // write came first.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_FALSE(got[0].empty());
  // An unknown group is an error here. No UUID is made for it.
  EXPECT_FALSE(GetOrCreateGroupUUID(db(), 999));
}

TEST_F(CrossDeviceStoreTest, DeprovisionKeepsAGroupWithAccountsAndMovesDraftsOutOfOne) {
  auto uuid = GetOrCreateGroupUUID(db(), group_);
  ASSERT_OK(uuid);
  auto kept = DeprovisionAccountGroup(db(), *uuid);
  ASSERT_OK(kept);
  EXPECT_FALSE(*kept);  // the fixture's account is in it

  int64_t gone = Group("Gone");
  auto gone_uuid = GetOrCreateGroupUUID(db(), gone);
  ASSERT_OK(gone_uuid);
  // The draft sits in the group "Gone" but names an account of group_. The group therefore has no
  // accounts and may go, while the draft still has to survive.
  Exec("INSERT INTO drafts (id, group_id, account_id, subject) VALUES ('d1', ?, ?, 'unsent')", {gone, account_});
  Exec("INSERT INTO split_inbox_rules (group_id, split_inbox_id, query) VALUES (?, 'imbox', 'from:x')", {gone});
  Exec("INSERT INTO sender_profiles (group_id, email, name) VALUES (?, 'a@x.example', 'A')", {gone});
  auto removed = DeprovisionAccountGroup(db(), *gone_uuid);
  ASSERT_OK(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_groups WHERE id = ?", {gone}), 0);
  // The draft moved to the remaining group that comes first by sort order and id. The rule and
  // profile rows checked below belonged to the group and went with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM drafts WHERE id = 'd1' AND group_id = ?", {group_}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM split_inbox_rules WHERE group_id = ?", {gone}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_profiles WHERE group_id = ?", {gone}), 0);

  // A UUID this device does not know gives false without an error, the same answer as for a group
  // that was kept.
  auto unknown = DeprovisionAccountGroup(db(), "no-such-uuid");
  ASSERT_OK(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(CrossDeviceStoreTest, ResolvesAMessageAcrossDevices) {
  int64_t sent = AddFolder(account_, "Sent", "sent");
  // "plain" and "bodied" share a Message-ID, and only the second gets a body row, so the first
  // case can tell which copy is preferred.
  Insert({.id = "plain", .message_id = "<m1@x>"});
  Insert({.id = "bodied", .message_id = "<m1@x>"});
  Exec("INSERT INTO email_bodies (email_id, content) VALUES ('bodied', 'text')");
  Insert({.id = "dead", .message_id = "<gone@x>", .deleted = true});
  Insert({.id = "renamed", .message_id = "<new@x>"});
  Exec("INSERT INTO message_id_aliases (account_id, old_message_id, new_message_id, created_at) "
       "VALUES (?, '<old@x>', '<new@x>', 1)",
       {account_});
  // This id and the one in the inbox differ in the last digit before the "@", f against e. They
  // are separate messages, so the folder alone decides which can be found.
  const std::string notice = "ksj.0123456789abcdef0123456789abcdef@example.com";
  Insert({.id = "notice-sent", .folder = sent, .message_id = notice});
  Insert({.id = "notice-inbox", .message_id = "ksj.0123456789abcdef0123456789abcdee@example.com"});

  struct Case {
    std::string address, message_id, want;  // "" for not found
  } cases[] = {
      {"ME@Example.com ", "<m1@x>", "bodied"},  // address in any case; the copy with a body
      {"me@example.com", "<M1@x>", ""},          // the Message-ID exactly
      {"me@example.com", "<gone@x>", ""},        // deleted rows never
      {"me@example.com", "<old@x>", "renamed"},  // one alias step
      {"me@example.com", notice, ""},            // a join notice in Sent is not mail
      {"me@example.com", "ksj.0123456789abcdef0123456789abcdee@example.com", "notice-inbox"},
      {"other@example.com", "<m1@x>", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveEmailIDByMessage(db(), c.address, c.message_id);
    ASSERT_OK(got);
    // A message that is not found comes back as a successful empty result. It is compared as "",
    // the same value the table uses.
    EXPECT_EQ(got->value_or(""), c.want) << c.address << " " << c.message_id;
  }

  // An email without a Message-ID has no key to share with other devices. That is reported through
  // Found, not as an error.
  Insert({.id = "no-mid"});
  auto none = EmailSyncKey(db(), "no-mid");
  ASSERT_OK(none);
  EXPECT_FALSE(none->Found);
  auto key = EmailSyncKey(db(), "plain");
  ASSERT_OK(key);
  EXPECT_TRUE(key->Found);
  EXPECT_EQ(key->MessageID, "<m1@x>");
}

TEST_F(CrossDeviceStoreTest, CloudModeAccountsFromSyncedRecords) {
  // Found by address in any case: no second account.
  auto id = UpsertCloudAccountAuth(db(), "Me@Example.com", "imap", group_, "imap.example.com", 993, "", "");
  ASSERT_OK(id);
  EXPECT_EQ(*id, account_);
  auto mode = AccountCloudMode(db(), account_);
  ASSERT_OK(mode);
  EXPECT_TRUE(*mode);

  // An Outlook account's transport follows its sign-in, and a chosen one
  // stays.
  auto outlook = UpsertCloudAccountAuth(db(), "o@outlook.example", "outlook", group_, "", 0, "oauth2", "");
  ASSERT_OK(outlook);
  auto transport = AccountSyncTransport(db(), *outlook);
  ASSERT_OK(transport);
  EXPECT_EQ(*transport, "graph_api");
  // Asks for "imap" on an account that already has a transport. The stored value must win, so a
  // repeated record cannot switch it.
  ASSERT_OK(UpsertCloudAccountAuth(db(), "o@outlook.example", "outlook", group_, "", 0, "password", "imap"));
  EXPECT_EQ(*AccountSyncTransport(db(), *outlook), "graph_api");
  EXPECT_EQ(Count("SELECT xdevice_sync_enabled FROM accounts WHERE id = ?", {*outlook}), 1);

  // Withdrawn: compared exactly; without a credential of its own the
  // account stops, with one it syncs by itself again.
  auto miss = DeprovisionCloudAccount(db(), "ME@example.com");
  ASSERT_OK(miss);
  EXPECT_EQ(miss->ID, 0);
  // Switched off whole: a session must not start on either flag.
  ASSERT_OK(db().Exec("UPDATE accounts SET sync_enabled = 1 WHERE id = ?", {*outlook}));
  auto off = DeprovisionCloudAccount(db(), "o@outlook.example");
  ASSERT_OK(off);
  EXPECT_EQ(off->ID, *outlook);
  EXPECT_FALSE(off->KeptActive);
  // The three flags are 0 or 1, so a sum of 0 proves that each of them is off.
  EXPECT_EQ(Count("SELECT is_active + sync_enabled + cloud_mode FROM accounts WHERE id = ?", {*outlook}), 0);
  // A stored credential is what makes the next withdrawal keep the account active.
  ASSERT_OK(CreateAccountCredential(db(), account_, "password", std::string("sealed"), std::nullopt, std::nullopt));
  auto kept = DeprovisionCloudAccount(db(), "me@example.com");
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->KeptActive);
  EXPECT_EQ(Count("SELECT is_active FROM accounts WHERE id = ?", {account_}), 1);

  // An unknown account is an error here, while group 0 below is a plain false.
  EXPECT_FALSE(AccountCloudMode(db(), 9999));
  auto zero = GroupHasCloudAccount(db(), 0);
  ASSERT_OK(zero);
  EXPECT_FALSE(*zero);
}

TEST_F(CrossDeviceStoreTest, OutboxListsOldestFirstAndKeepsARowRewrittenDuringItsPush) {
  // With 205 rows there is more than one page: a limit of 0 gives the default of 200. The clock
  // counts from 1, so "id0" carries "1-0-dev".
  for (int i = 0; i < 205; ++i) {
    MetasyncRecord r;
    r.ID = "id" + std::to_string(i);
    r.Namespace = "ns";
    r.LogicalKey = "k" + std::to_string(i);
    r.HLC = std::to_string(i + 1) + "-0-dev";
    ASSERT_OK(EnqueueOutbox(db(), r));
  }
  auto page = ListOutboxPending(db(), 0);
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 200u);
  EXPECT_EQ(page->front().ID, "id0");

  // Puts the same id back with a later clock, as if it changed while the first version was being
  // pushed. Deleting "1-0-dev" must then miss the row, which now holds "999-0-dev"; a delete by id
  // alone would lose the newer change.
  MetasyncRecord again = page->front();
  again.HLC = "999-0-dev";
  ASSERT_OK(EnqueueOutbox(db(), again));
  ASSERT_OK(DeleteOutboxVersion(db(), "id0", "1-0-dev"));  // the version that was pushed
  EXPECT_EQ(Count("SELECT COUNT(*) FROM metasync_outbox WHERE id = 'id0'"), 1);
  // Marking a row as failed also counts the attempt.
  ASSERT_OK(SetOutboxState(db(), "id0", "failed"));
  EXPECT_EQ(Count("SELECT attempts FROM metasync_outbox WHERE id = 'id0'"), 1);
}

TEST_F(CrossDeviceStoreTest, AWaitingRecordIsReplacedOnlyByALaterClock) {
  // Plain string order is enough because the clocks in this test are single digits. With longer
  // ones it would fail, since "10" sorts before "9".
  auto later = [](std::string_view a, std::string_view b) { return a > b; };
  ASSERT_OK(PutPendingMetadata(db(), "me@example.com", "<m@x>", "email_read", R"({"value":true})", "2", false, later));
  ASSERT_OK(PutPendingMetadata(db(), "me@example.com", "<m@x>", "email_read", R"({"value":false})", "1", false, later));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_metadata WHERE hlc = '2'"), 1);
  // The key joins address and Message-ID with "|", and the clock must match the waiting row
  // exactly. The record with clock "1" was turned away, so it does not wait.
  EXPECT_TRUE(RecordWaitsInBuffer(db(), "email_read", "me@example.com|<m@x>", "2"));
  EXPECT_FALSE(RecordWaitsInBuffer(db(), "email_read", "me@example.com|<m@x>", "1"));

  ASSERT_OK(PutPendingConfig(db(), "sender_mute", "a|b", "{}", "5", false, later));
  // This deletion is older than the waiting record, 4 against 5, so the row keeps its clock and
  // stays undeleted.
  ASSERT_OK(PutPendingConfig(db(), "sender_mute", "a|b", "", "4", true, later));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_config WHERE hlc = '5' AND deleted = 0"), 1);

  // A parked record's failures count on for the same clock and start over
  // for a later one.
  PendingRetry p{"clip", "g|c", "{}", "5"};
  ASSERT_OK(PutPendingRetry(db(), p, later));
  // Returns the count after the increment, so the first failure gives 1.
  auto bumped = BumpPendingRetry(db(), "clip", "g|c");
  ASSERT_OK(bumped);
  EXPECT_EQ(*bumped, 1);
  ASSERT_OK(PutPendingRetry(db(), p, later));
  EXPECT_EQ(Count("SELECT attempts FROM pending_retry"), 1);
  p.HLC = "6";
  ASSERT_OK(PutPendingRetry(db(), p, later));
  EXPECT_EQ(Count("SELECT attempts FROM pending_retry"), 0);
  // A record older than the parked one is ignored without an error, and the row keeps clock 6.
  p.HLC = "3";
  ASSERT_OK(PutPendingRetry(db(), p, later));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_retry WHERE hlc = '6'"), 1);
}

}  // namespace
}  // namespace kestiva::db

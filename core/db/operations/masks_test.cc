// Open-operation masks: which provider ids and messages sync must leave
// alone while their operations are open.
#include "core/db/operations/masks.h"

#include <gtest/gtest.h>

#include <set>

#include "core/db/operations/ops_fixture_test.h"
#include "core/db/operations/payloads.h"

namespace kestiva::db {
namespace {

using Set = std::unordered_set<std::string>;

// Each row but two has one reason to be left out: 7:2 has failed, 7:3 is a flag change, e5 has no
// provider id, and 7:6 belongs to the other account. That leaves the pending move 7:1 and the
// in-flight delete 7:4. Every row has its own message, so coalescing replaces none of them.
TEST_F(OpsTest, OpenOutboundIdsAreOpenMovesAndDeletesOfTheAccount) {
  Enqueue("e1", "move", MovePayloadJSON("trash", false), a1_, "", "7:1");
  std::string failed = Enqueue("e2", "delete", "{}", a1_, "", "7:2");
  ASSERT_OK(MarkOperationFailed(db(), failed, "x"));
  Enqueue("e3", "set_flag", SetFlagPayloadJSON("seen", true), a1_, "", "7:3");
  std::string inflight = Enqueue("e4", "delete", "{}", a1_, "", "7:4");
  // The state is written directly because a claim takes the oldest pending row, which would be
  // e1's move and not this delete.
  SetRow(inflight, "state = 'inflight'");
  Enqueue("e5", "delete", "{}", a1_, "", "");
  Enqueue("e6", "move", MovePayloadJSON("archive", true), a2_, "", "7:6");

  auto ids = OpenOutboundProviderMsgIDs(db(), a1_);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (Set{"7:1", "7:4"}));

  auto tx = db().Begin();
  ASSERT_OK(tx);
  // The transaction variant must give the same set as the read through the database above.
  auto in_tx = openOutboundProviderMsgIDsTx(*tx, a1_);
  ASSERT_OK(in_tx);
  EXPECT_EQ(*in_tx, *ids);
  // The same provider id under another account does not match; an empty
  // provider id never does.
  std::vector<OpKey> keys = {{a1_, "7:1"}, {a2_, "7:1"}, {a2_, "7:6"}, {a1_, "7:6"}, {a1_, "7:3"}, {a1_, ""}};
  // 7:3 is open under this very account, yet its key is missing from the answer: a flag change
  // does not count as outbound here.
  auto open = OpenOutboundKeysTx(*tx, keys);
  ASSERT_OK(open);
  EXPECT_EQ(*open, (Set{OutboundKey(a1_, "7:1"), OutboundKey(a2_, "7:6")}));
  // The transaction only read, so rolling it back loses nothing, and the next read must find the
  // same rows without it.
  ASSERT_OK(tx->Rollback());
  auto read_pool = OpenOutboundKeys(db(), keys);
  ASSERT_OK(read_pool);
  EXPECT_EQ(*read_pool, *open);
  // The provider id has a colon of its own, so only the first colon separates the account from the
  // id.
  EXPECT_EQ(OutboundKey(3, "7:42"), "3:7:42");
  // An empty key list is a valid question with an empty answer, not an error.
  auto none = OpenOutboundKeys(db(), {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// A copy this device is moving holds the hub's row of the message back
// while its move is open, unless the hub's row is where that move goes (its
// landing): then it is the answer, and is taken.
TEST_F(OpsTest, AMovingCopyHoldsTheHubsRowBackUnlessTheRowIsWhereTheMoveGoes) {
  const int64_t inbox = AddFolder(a1_, "INBOX", "inbox");
  const int64_t trash = AddFolder(a1_, "Trash", "trash");
  const int64_t archive = AddFolder(a1_, "Archive", "archive");
  // This folder has no type, so a move into it can be recognised only by the folder's name.
  const int64_t projects = AddFolder(a1_, "Projects", std::nullopt);
  struct Folder {
    int64_t id;
    std::string type, name;
  };
  const Folder in_inbox{inbox, "inbox", "INBOX"}, in_trash{trash, "trash", "Trash"},
      in_archive{archive, "archive", "Archive"}, in_projects{projects, "", "Projects"};
  struct Case {
    const char* name;
    const char* kind;
    std::string payload;
    Folder hub_row;
    // True when the copy's id must come back, false when the hub's row is to be taken.
    bool held;
  };
  const Case cases[] = {
      {"the hub still shows it where the move takes it from", "move", MovePayloadJSON("archive", true), in_inbox, true},
      {"the hub shows it where the move goes", "move", MovePayloadJSON("archive", true), in_archive, false},
      {"another device's change put it elsewhere", "move", MovePayloadJSON("archive", true), in_trash, true},
      {"a named folder's move landing", "move", MoveToFolderPayloadJSON("Projects", false, false), in_projects, false},
      {"a named folder's move, the hub's row elsewhere", "move", MoveToFolderPayloadJSON("Projects", false, false),
       in_archive, true},
      {"a delete landing in Trash", "delete", "{}", in_trash, false},
      {"a payload that is no JSON names no target", "move", "not json", in_archive, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the database, so each case needs its own message id and
    // Message-ID to keep their open moves from matching.
    const std::string id = "copy-" + std::to_string(++n), mid = "<m" + std::to_string(n) + "@x>";
    // The copy stays in the inbox here while its move is open (no folder of
    // the target's kind, or the move filed it nowhere yet).
    AddEmail(id, a1_, c.hub_row.id == inbox ? trash : inbox, n, mid);
    // The row is queued with an empty object and gets its real payload afterwards, so its coalesce
    // key is the one made from "{}" in every case.
    const std::string op = Enqueue(id, c.kind, "{}");
    SetRow(op, "payload = ?", {c.payload});
    auto got = MovingCopyOutside(db(), a1_, mid, c.hub_row.id, c.hub_row.type, c.hub_row.name);
    ASSERT_OK(got);
    // An empty string means that nothing holds the hub's row back. In the first case the move goes
    // to the archive while the hub shows the inbox, so "copy-1" is returned; in the second the hub
    // shows the archive, so the result is empty.
    EXPECT_EQ(*got, c.held ? id : "");
  }
}

// The indices chosen below fit slices of 800: 0 to 799, 800 to 1599, and a short last one from
// 1600 to 1699. With another slice size the test could still pass but would no longer probe the
// edges.
TEST_F(OpsTest, OpenOpsForEmailsWalksLongListsInSlices) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1700; ++i) ids.push_back("m" + std::to_string(i));
  // One open row in each slice, plus one at each slice edge.
  for (int i : {0, 799, 800, 1599, 1600, 1699}) Enqueue(ids[i], "delete", "{}");
  // Unlike the outbound id sets, this lookup also returns flag changes.
  Enqueue("m5", "set_flag", SetFlagPayloadJSON("seen", true));
  // A confirmed row is no longer open, so m6 must be missing although it is asked for.
  std::string done = Enqueue("m6", "delete", "{}");
  ASSERT_OK(MarkOperationConfirmed(db(), done, 0));
  Enqueue("not-asked", "delete", "{}");

  auto open = OpenOpsForEmails(db(), ids);
  ASSERT_OK(open);
  // Comparing the whole set of ids catches extra messages as well as missing ones, whatever order
  // the result is walked in.
  std::set<std::string> got;
  for (const auto& [id, ops] : *open) got.insert(id);
  EXPECT_EQ(got, (std::set<std::string>{"m0", "m799", "m800", "m1599", "m1600", "m1699", "m5"}));
  EXPECT_EQ(open->at("m5").front().Kind, "set_flag");
  auto empty = OpenOpsForEmails(db(), {});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

// The merged row is stored under a key made from account, flag and value, and m1 stands only in
// its payload's id list, so a lookup by message id does not find it. One id is below the threshold
// of 500, so the row also stays pending, due in 45 seconds.
TEST_F(OpsTest, BulkSeenRowMasksNoSingleMessage) {
  auto merged = MergeBulkFlagOperation(db(), a1_, "seen", true, {"m1"}, std::chrono::seconds(45), 500);
  ASSERT_OK(merged);
  auto open = OpenOpsForEmails(db(), {"m1"});
  ASSERT_OK(open);
  EXPECT_TRUE(open->empty());
}

// Builds an operation in memory only, with just the fields the mask cases vary.
Operation Op(const char* kind, const char* state, std::string payload = "{}") {
  Operation op;
  op.Kind = kind;
  op.State = state;
  op.Payload = std::move(payload);
  return op;
}

// The highest sequence per mark among the message's confirmed changes;
// open, failed and other messages' changes and moves count nothing.
TEST_F(OpsTest, ConfirmedMarkModSeqsAreTheHighestConfirmedChangeOfEachMark) {
  // The decoys carry higher numbers than the right answers: 90 on an unreadable payload, 95 on a
  // move, 99 on another message. Counting one of them by mistake would show in the result.
  const struct {
    const char* email;
    const char* kind;
    std::string payload;
    int64_t confirmed_at;  // the mod_seq it was confirmed with; -1: left pending; -2: failed
  } ops[] = {
      {"e1", "set_flag", SetFlagPayloadJSON("seen", false), 40},
      {"e1", "set_flag", SetFlagPayloadJSON("seen", true), 55},
      {"e1", "set_flag", SetFlagPayloadJSON("flagged", false), -2},
      {"e1", "set_flag", SetFlagPayloadJSON("flagged", true), 30},
      {"e1", "set_flag", "not json", 90},
      {"e1", "move", MovePayloadJSON("trash", false), 95},
      {"e1", "set_flag", SetFlagPayloadJSON("flagged", false), -1},
      {"e2", "set_flag", SetFlagPayloadJSON("flagged", true), 99},
  };
  for (const auto& o : ops) {
    // Each row is settled before the next is queued, because queueing deletes a pending row of the
    // same message and coalesce key. The one left pending is therefore e1's last.
    const std::string id = Enqueue(o.email, o.kind, o.payload, a1_, "", "");
    if (o.confirmed_at >= 0) {
      ASSERT_OK(MarkOperationConfirmed(db(), id, static_cast<uint64_t>(o.confirmed_at)));
    } else if (o.confirmed_at == -2) {
      ASSERT_OK(MarkOperationFailed(db(), id, "x"));
    }
  }
  auto got = ConfirmedMarkModSeqs(db(), "e1");
  ASSERT_OK(got);
  // Seen was confirmed at 40 and then at 55, so 55 wins. Flagged has a failed, a confirmed and a
  // pending change, and only the confirmed one, at 30, counts.
  EXPECT_EQ(got->Seen, 55u);
  EXPECT_EQ(got->Flagged, 30u);
  // A message with no operations gives zeros, not an error.
  auto none = ConfirmedMarkModSeqs(db(), "e3");
  ASSERT_OK(none);
  EXPECT_EQ(none->Seen + none->Flagged, 0u);
}

TEST(MaskForOpsTest, MasksByKindFlagAndOpenState) {
  struct Case {
    const char* name;
    std::vector<Operation> ops;
    // These say whether a mark is masked, not its value: a pending change that sets flagged to
    // false still masks flagged.
    bool move_or_delete, seen, flagged;
  };
  // Flag names match exactly, so "Seen" masks nothing, and neither does a payload that cannot be
  // parsed.
  const Case cases[] = {
      {"nothing", {}, false, false, false},
      {"pending seen, confirmed move",
       {Op("set_flag", "pending", SetFlagPayloadJSON("seen", true)), Op("move", "confirmed")},
       false,
       true,
       false},
      {"in-flight delete", {Op("delete", "inflight")}, true, false, false},
      {"failed move", {Op("move", "failed")}, false, false, false},
      {"flagged", {Op("set_flag", "pending", SetFlagPayloadJSON("flagged", false))}, false, false, true},
      {"payload not json", {Op("set_flag", "pending", "{oops")}, false, false, false},
      {"flag in other case", {Op("set_flag", "pending", SetFlagPayloadJSON("Seen", true))}, false, false, false},
      {"send, Sent copy and bulk mask nothing",
       {Op("send", "pending"), Op("append_sent", "inflight"),
        Op("set_flag_bulk", "pending", R"({"flag":"seen","value":true,"email_ids":["a"]})")},
       false,
       false,
       false},
      {"all three",
       {Op("move", "pending"), Op("set_flag", "inflight", SetFlagPayloadJSON("seen", false)),
        Op("set_flag", "pending", SetFlagPayloadJSON("flagged", true))},
       true,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask gathers over the whole list: in the last case a move and two flag changes each add
    // their own part.
    OpMask m = MaskForOps(c.ops);
    EXPECT_EQ(m.MoveOrDelete, c.move_or_delete);
    EXPECT_EQ(m.Seen, c.seen);
    EXPECT_EQ(m.Flagged, c.flagged);
  }
}

}  // namespace
}  // namespace kestiva::db

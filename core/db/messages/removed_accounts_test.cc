#include "core/db/messages/removed_accounts.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/folders.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class MatchServerCopiesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    archive_ = AddFolder(account_, "Archive", "archive");
  }
  // A change of the row queued before it had an address.
  void Queue(const std::string& op, const std::string& email, const std::string& kind) {
    ASSERT_OK(db().Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, "
                        "provider_msgid, rfc_message_id, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
                        "'{\"target_folder_type\":\"archive\",\"mark_done\":true}', 'INBOX', '', ?, 'pending', 0, 0)",
                        {op, email, account_, kind, kind, email + "@x"}));
  }
  std::string Row(const std::string& id) {
    db::Row r = db().QueryRow(
        "SELECT f.remote_name || ' ' || COALESCE(e.provider_message_id, '') || ' ' || (e.uid >= ?) FROM emails e "
        "JOIN folders f ON f.id = e.folder_id WHERE e.id = ?",
        {kFirstParkingUID, id});
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  }
  std::string Op(const std::string& id) {
    db::Row r = db().QueryRow("SELECT source_remote || ' ' || provider_msgid FROM operations WHERE id = ?", {id});
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  }
  int64_t archive_ = 0;
};

// The matching read a row in INBOX and found its copy there; by the time it
// writes, the user may have acted on the row. A row moved meanwhile stays
// where the user put it, and its move, queued without an address, goes from
// the copy: the matching never shows the user's change undone.
TEST_F(MatchServerCopiesTest, ARowTheUserMovedSinceItWasReadStaysWhereTheUserPutIt) {
  struct Case {
    const char* name;
    const char* queued;  // the kind of the change made meanwhile, "" for none
    bool moved;          // the row was filed in Archive ahead of it
    std::string row, op;
  };
  const Case cases[] = {
      {"archived meanwhile", "move", true, "Archive 7:11 1", "INBOX 7:11"},
      {"queued but not yet filed", "move", false, "INBOX 7:12 0", "INBOX 7:12"},
      {"nothing done to it", "", false, "INBOX 7:13 0", ""},
  };
  int uid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    const std::string id = "row-" + std::to_string(uid);
    Insert(TestMsg{.id = id, .uid = -uid, .message_id = id + "@x", .provider_message_id = ""});
    if (*c.queued) Queue("op-" + id, id, c.queued);
    if (c.moved) {
      ASSERT_OK(db().Exec("UPDATE emails SET folder_id = ? WHERE id = ?", {archive_, id}));
    }
    ServerCopyMatching m;
    m.Found.push_back(ServerCopyMatch{id, inbox_, "INBOX", "7:" + std::to_string(uid), uid, false});
    auto done = MatchServerCopies(db(), m);
    ASSERT_OK(done);
    EXPECT_EQ(done->Matched, 1);
    EXPECT_EQ(Row(id), c.row);
    if (*c.queued) {
      EXPECT_EQ(Op("op-" + id), c.op);
    }
  }
}

// A change whose row is gone, matched in another folder than the one it was
// queued from (the message was moved on the server meanwhile), goes from
// there.
TEST_F(MatchServerCopiesTest, AChangeFoundElsewhereGoesFromWhereTheServerKeepsItsMessage) {
  Queue("op-gone", "gone-row", "move");
  ServerCopyMatching m;
  m.Changes.push_back(ChangeCopy{"op-gone", "9:4", "Archive"});
  m.Changes.push_back(ChangeCopy{"op-nowhere", "9:5", ""});
  auto done = MatchServerCopies(db(), m);
  ASSERT_OK(done);
  EXPECT_EQ(Op("op-gone"), "Archive 9:4");
}

}  // namespace
}  // namespace kestiva::db

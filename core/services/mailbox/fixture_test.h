// A mail store with the folders the actions move between, the service on
// it with every hook recorded, and readers for the operations queue.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/db/operations/operations.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {

// Gives a mailbox test a store with folders of several types, a MailboxActions working on it, and
// a record of what the service tells the outside. SetUp fills Options with hooks that write into
// the fixture's members, lets Tune alter them and then builds the service. A test acts through
// svc_ and afterwards reads wakes_, dirty_, dismissed_, synced_ and events_. Changes bound for the
// server are read from the operations table with Ops; ConfirmAllOps takes them out of the pending
// state, so a later Ops lists just the newer ones.
class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(name + " " + payload.dump());
  }
  bool IsAppFocused() const override { return false; }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    auto out = std::move(events);
    events.clear();
    return out;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// Ops fills this by position, so the order of the fields must match the columns of its SELECT.
struct QueuedOp {
  std::string email_id, kind, payload, source, provider_id, batch;
};

class MailboxTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    archive_ = AddFolder(account_, "Archive", "archive");
    trash_ = AddFolder(account_, "Trash", "trash");
    spam_ = AddFolder(account_, "Junk", "spam");
    sent_ = AddFolder(account_, "Sent", "sent");
    drafts_ = AddFolder(account_, "Drafts", "drafts");
    snoozed_ = AddFolder(account_, "Kestiva/Snoozed", "snoozed");
    custom_ = AddFolder(account_, "Projects", "custom");
    Options o;
    o.db = db_;
    o.events = &events_;
    o.wake_drainer = [this] { ++wakes_; };
    o.mark_views_dirty = [this](const std::vector<int64_t>& a) { dirty_.push_back(a); };
    o.dismiss_notification = [this](const std::string& id) { dismissed_.push_back(id); };
    o.synced_change = [this](const db::EmailDB& e, const std::string& kind, const std::string& payload, bool deleted,
                             const std::string& at) {
      // Pushed before the clock is made, so the first record answers "1-0-fixture" and the second
      // "2-0-fixture". A record that is handed a clock answers that same one, which lets a test
      // see the records of one conversation action share it.
      synced_.push_back(kind + " " + e.ID + " " + payload + (deleted ? " deleted" : ""));
      return at.empty() ? std::to_string(synced_.size()) + "-0-fixture" : at;
    };
    // Runs before the options are moved into the service; a change made to them later would not
    // reach it.
    Tune(o);
    svc_ = std::make_unique<MailboxActions>(std::move(o));
  }
  virtual void Tune(Options&) {}

  // A synced message: provider id "1:<uid>".
  void Add(const std::string& id, int64_t folder = 0, const std::string& thread = "", int64_t uid = 0) {
    db::TestMsg m;
    m.id = id;
    m.folder = folder;
    m.uid = uid ? uid : ++next_uid_;
    m.provider_message_id = "1:" + std::to_string(m.uid);
    m.message_id = "<" + id + "@example.com>";
    if (!thread.empty()) m.thread_id = thread;
    Insert(m);
  }

  std::vector<QueuedOp> Ops() {
    std::vector<QueuedOp> out;
    // Operations made at the same moment keep their insertion order through rowid.
    auto rows = db().Query(
        "SELECT email_id, kind, payload, source_remote, provider_msgid, "
        "batch_id FROM operations WHERE state = 'pending' ORDER BY created_at, rowid");
    EXPECT_TRUE(rows);
    while (rows && rows->Next())
      out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4), rows->Text(5)});
    return out;
  }
  // Every pending operation as if the drainer had carried it out.
  void ConfirmAllOps() { ASSERT_TRUE(db().Exec("UPDATE operations SET state = 'confirmed'")); }

  int64_t FolderOf(const std::string& id) { return Count("SELECT folder_id FROM emails WHERE id = ?", {id}); }
  std::string FolderName(const std::string& id) {
    db::Row r =
        db().QueryRow("SELECT f.remote_name FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.id = ?", {id});
    return r.ok() ? r.Text(0) : "<none>";
  }
  bool Exists(const std::string& id) { return Count("SELECT COUNT(*) FROM emails WHERE id = ?", {id}) == 1; }
  // Deleted for good here, hidden until the server confirms the deletion.
  bool Hidden(const std::string& id) {
    return Count("SELECT COUNT(*) FROM emails WHERE id = ? AND is_deleted = 1", {id}) == 1;
  }
  bool IsDone(const std::string& id) {
    return Count("SELECT COUNT(*) FROM email_marks_done WHERE email_id = ?", {id}) == 1;
  }

  RecordingEmitter events_;
  int wakes_ = 0;
  std::vector<std::vector<int64_t>> dirty_;
  std::vector<std::string> dismissed_, synced_;
  // Declared after the members its hooks write to, so it is destroyed before them.
  std::unique_ptr<MailboxActions> svc_;
  int64_t archive_ = 0, trash_ = 0, spam_ = 0, sent_ = 0, drafts_ = 0, snoozed_ = 0, custom_ = 0;
};

}  // namespace kestiva::services::mailbox

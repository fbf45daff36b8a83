// A mail database with one account group for the tab service's tests, a
// recording emitter and a recording outbox.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/tabs/manage/split_inbox_service.h"

namespace kestiva::services::tabs {

// One recorded Emit call; the payload is kept as a copy, so tests can examine it after the
// emitting call has returned.
struct Event {
  std::string name;
  Json payload;
};

// Keeps emitted events in arrival order under a lock, since background passes may emit while a
// test reads.
class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({name, payload});
  }
  bool IsAppFocused() const override { return false; }
  // Returns a copy, so callers can loop over it while new events arrive.
  std::vector<Event> All() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> Named(const std::string& name) {
    std::vector<Event> out;
    // Goes through All(), which takes mu_ itself; holding the lock here as well would deadlock, as
    // std::mutex is not recursive.
    for (auto& e : All()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // "name" or "name label" for sync:active, in order.
  std::vector<std::string> Sequence() {
    std::vector<std::string> out;
    for (auto& e : All()) {
      std::string s = e.name;
      // Running true with label "Inbox" gives "sync:active on Inbox", and false gives "sync:active
      // off Inbox".
      if (e.name == "sync:active")
        s += std::string(e.payload["running"].get<bool>() ? " on " : " off ") + e.payload["label"].get<std::string>();
      if (e.name == "split_inboxes:changed" && e.payload.contains("action")) {
        s += " " + e.payload["action"].get<std::string>();
      }
      out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

// Connects a SplitInboxService to the fixture's database and to the two recorders, which exist
// before SetUp because they are created as member initialisers.
class TabServiceTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    svc_ = std::make_shared<SplitInboxService>();
    svc_->DB = db_;
    svc_->Events = emitter_;
    svc_->Metasync = outbox_;
    svc_->ProgressPause = Duration(0);
  }
  void TearDown() override {
    // Background passes use the database, so they have to end before the base class tears it down.
    ASSERT_TRUE(svc_->WaitForPasses(std::chrono::seconds(60)));
    MailStoreTest::TearDown();
  }

  // Call before checking what a background pass wrote or emitted. A timeout here fails the test
  // but returns only from this helper.
  void Settle() { ASSERT_TRUE(svc_->WaitForPasses(std::chrono::seconds(60))); }

  // A time `days` before now as stored message text.
  std::string DaysAgo(double days) {
    // Fractions work because the product is a floating-point duration before the cast: 0.5 days is
    // 12 hours.
    return FormatRFC3339(db().clock().Now() - std::chrono::duration_cast<Duration>(std::chrono::hours(24) * days));
  }

  // Definition rows for stored tabs the test names.
  void Define(const std::string& id, const std::string& query = "from:x@y.example") {
    db::SplitInbox s;
    s.ID = id;
    s.Name = id;
    s.Query = query;
    ASSERT_OK(db::UpsertSplitInbox(db(), s));
  }

  // Many rows in one transaction.
  void InsertMany(int n, const std::function<db::TestMsg(int)>& make) {
    ASSERT_OK(db().WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = 0; i < n; ++i) {
        db::TestMsg m = make(i);
        // A zero account or folder falls back to the fixture's own, and the running counter gives
        // each row a new uid.
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, "
            "timestamp, thread_id, split_inbox_id, folder_name, is_deleted, is_read) "
            "VALUES (?, ?, ?, ?, '', ?, ?, '', ?, ?, ?, 'INBOX', 0, 0)",
            {m.id, m.account ? m.account : account_, m.folder ? m.folder : inbox_, ++next_uid_, m.sender, m.subject,
             m.timestamp, m.thread_id, m.split_inbox_id});
        // The first failed insert ends the loop, and its error reaches ASSERT_OK through the
        // transaction.
        if (!r) return r.error();
      }
      return Error();
    }));
  }

  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingOutbox> outbox_ = std::make_shared<RecordingOutbox>();
  std::shared_ptr<SplitInboxService> svc_;
};

}  // namespace kestiva::services::tabs

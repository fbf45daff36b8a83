// Shared pieces of the queue's service tests: a mail database on a fake
// clock (the store's own operations fixture), a provider whose operations
// each test scripts, and a service and drainer over them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/db/operations/ops_fixture_test.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/services/sync/fixture_test.h"

namespace kestiva::services::operations::testing {

using namespace std::chrono_literals;
using sync::testing::Eventually;
using sync::testing::RecordingEmitter;

// What the scripted providers of one test do; every provider the factory
// builds shares it. Unscripted operations answer ErrNotSupported.
struct Script {
  std::mutex mu;  // guards calls
  // One entry for each recorded provider call in order of arrival, a verb and its arguments split
  // by spaces, such as "move INBOX 7:10 Archive".
  std::vector<std::string> calls;
  // The lock does not cover this hook or those below: providers read them unlocked, so a test sets
  // them before another thread can reach a provider.
  std::function<Result<std::string>(const std::string& from, const std::string& id, const std::string& to)> move;
  std::function<Error(const std::string& folder, const std::string& id)> del;
  std::function<Error(const std::string& folder, const std::string& id, bool)> mark_read;
  std::function<Error(const std::string& folder, const std::string& id, bool)> mark_flagged;
  std::function<Error(const std::string& folder, const std::vector<std::string>& ids, bool)> mark_read_bulk;
  std::function<Error(const std::string& name)> create_folder;
  std::function<Result<std::optional<mailprovider::MessageLocation>>(const std::string& msgid,
                                                                     const std::vector<std::string>& folders)>
      find;
  // The one hook that is handed the call's context, so a scripted send can react to its
  // cancellation.
  std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& to, const std::string& raw,
                                    const std::string& msgid)>
      send;
  std::function<Error(const std::string& folder, const std::string& raw)> append_sent;

  void Record(std::string call) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so a test can walk the list while a drainer is still recording.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  int CountPrefix(const std::string& prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    // rfind with position 0 matches only at the start, and the bool adds 0 or 1. With "move INBOX
    // 7:10 Archive" and "read INBOX 7:10" recorded, the prefix "move " gives 1.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

class ScriptedProvider : public mailprovider::testing::UnsupportedProvider, public mailprovider::bulkReadMarker {
 public:
  explicit ScriptedProvider(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  Result<std::string> MoveMessage(const Context&, const std::string& from, const std::string& id,
                                  const std::string& to) override {
    // Recorded before the hook runs, so a call that fails or blocks in its hook is still listed.
    // Record has released the lock by then, which lets a hook call Calls() itself without a
    // deadlock.
    s_->Record("move " + from + " " + id + " " + to);
    if (!s_->move) return Fail(no());
    return s_->move(from, id, to);
  }
  kestiva::Error DeleteMessage(const Context&, const std::string& folder, const std::string& id) override {
    s_->Record("delete " + folder + " " + id);
    return s_->del ? s_->del(folder, id) : no();
  }
  kestiva::Error MarkRead(const Context&, const std::string& folder, const std::string& id, bool v) override {
    // The entry leaves out the new value: marking read and marking unread look alike in the list,
    // and only the hook sees which it was.
    s_->Record("read " + folder + " " + id);
    return s_->mark_read ? s_->mark_read(folder, id, v) : no();
  }
  kestiva::Error MarkFlagged(const Context&, const std::string& folder, const std::string& id, bool v) override {
    s_->Record("flag " + folder + " " + id);
    return s_->mark_flagged ? s_->mark_flagged(folder, id, v) : no();
  }
  kestiva::Error MarkReadBulk(const Context&, const std::string& folder, const std::vector<std::string>& ids,
                              bool v) override {
    // Holds the number of ids, not the ids: three messages in INBOX give "bulk INBOX 3".
    s_->Record("bulk " + folder + " " + std::to_string(ids.size()));
    return s_->mark_read_bulk ? s_->mark_read_bulk(folder, ids, v) : no();
  }
  kestiva::Error CreateFolder(const Context&, const std::string& name) override {
    s_->Record("create " + name);
    // Unlike the moves and flags above, an unscripted create succeeds.
    return s_->create_folder ? s_->create_folder(name) : kestiva::Error();
  }
  Result<std::optional<mailprovider::MessageLocation>> FindByRFCMessageID(
      const Context&, const std::string& msgid, const std::vector<std::string>& folders) override {
    s_->Record("find " + msgid);
    // Unscripted, the search succeeds and finds nothing, which is a different answer from an
    // error.
    if (!s_->find) return std::optional<mailprovider::MessageLocation>();
    return s_->find(msgid, folders);
  }
  Result<std::string> SendMessage(const Context& ctx, const std::vector<std::string>& to, const std::string& raw,
                                  const std::string& msgid, const std::string&) override {
    s_->Record("send " + msgid);
    // An unscripted send succeeds with an empty string as its result.
    if (!s_->send) return std::string();
    return s_->send(ctx, to, raw, msgid);
  }
  kestiva::Error AppendToSent(const Context&, const std::string& folder, const std::string& raw) override {
    s_->Record("append " + folder);
    return s_->append_sent ? s_->append_sent(folder, raw) : kestiva::Error();
  }

 private:
  std::shared_ptr<Script> s_;
};

// A latch a scripted call can wait on, counting who waits.
struct Latch {
  std::mutex mu;  // guards open, waiting
  std::condition_variable cv;
  bool open = false;
  // Only ever counts up, so it tells how many calls have arrived, not how many are still blocked.
  int waiting = 0;
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    // Wakes WaitForWaiter, which shares this condition variable with the blocked calls. That
    // sharing is why both sides use notify_all: a single wakeup could go to a thread whose
    // condition has not changed.
    cv.notify_all();
    // Returns at once when the latch is already open. Nothing closes it again, so a second gate
    // needs a new latch.
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool WaitForWaiter(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    // False means that nobody arrived within the limit; the caller has to assert on the result.
    return cv.wait_for(lk, limit, [&] { return waiting > 0; });
  }
};

class QueueTest : public db::OpsTest {
 protected:
  // The base goes first because the folders, the data directory and the options below use its
  // account, temporary directory and database.
  void SetUp() override {
    db::OpsTest::SetUp();
    inbox_ = AddFolder(a1_, "INBOX", "inbox");
    archive_ = AddFolder(a1_, "Archive", "archive");
    sent_ = AddFolder(a1_, "Sent", "sent");
    data_ = dir_.path() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ServiceOptions o;
    o.DB = db_;
    o.Files = Outbox::InDir(data_);
    // A call the watchdog cut off may finish after the test: it holds the
    // gate's slot and the script, never the fixture.
    o.Providers = [s = script_, slot = gate_slot_](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      // The latch is copied out under the lock and waited on without it. Waiting with the lock
      // held would block GateTheFactory and TearDown, which need the same lock, and TearDown could
      // then never open the latch.
      std::shared_ptr<Latch> gate;
      {
        std::lock_guard lk(slot->mu);
        gate = slot->latch;
      }
      if (gate) gate->Wait();
      return std::unique_ptr<mailprovider::MailProvider>(new ScriptedProvider(s));
    };
    // Runs after the defaults are filled in and before the service takes the options, so an
    // override can replace any of them. One that replaces Providers also drops the script and the
    // gate.
    Configure(o);
    svc_ = std::make_shared<OperationsService>(std::move(o));
    svc_->SetEvents(&events_);
  }
  void TearDown() override {
    // The drainer stops while the database is still there; the base tears that down last.
    if (drainer_) drainer_->Stop();
    {
      std::lock_guard lk(gate_slot_->mu);
      // Lets a call still held in the factory run on instead of waiting for good. Only the latest
      // latch is in the slot, so a test that gates twice opens the first one itself.
      if (gate_slot_->latch) gate_slot_->latch->Open();
    }
    db::OpsTest::TearDown();
  }
  // Hook for suites that change the options.
  virtual void Configure(ServiceOptions&) {}

  void StartDrainer(DrainerOptions opts = {}) {
    drainer_ = OperationDrainer::New(svc_, opts);
    // The service learns of the drainer before it starts. The context passed to Start carries the
    // fake clock, so the drainer is given the same time source the tests control.
    svc_->SetDrainer(drainer_);
    drainer_->Start(WithClock(Context(), clock_));
  }

  // A message row with its provider id ("7:<uid>").
  void AddMessage(const std::string& id, int64_t folder, int64_t uid, const std::string& message_id = "",
                  bool read = false) {
    AddEmail(id, a1_, folder, uid, message_id.empty() ? id + "@example.com" : message_id);
    auto r = db().Exec("UPDATE emails SET provider_message_id = ?, is_read = ? WHERE id = ?",
                       {"7:" + std::to_string(uid), read, id});
    ASSERT_OK(r);
  }
  // A snapshot of the row: changes made by an executor afterwards show only in a new call.
  db::Operation Op(const std::string& id) {
    auto rows = db().Query(std::string("SELECT ") + db::kOperationColumns + " FROM operations WHERE id = ?", {id});
    EXPECT_TRUE(rows && rows->Next()) << id;
    return rows ? db::ScanOperation(*rows) : db::Operation{};
  }
  // A column of one message row as text ("<null>" for NULL).
  std::string Col(const std::string& email_id, const std::string& column) {
    // A column name cannot be bound as a parameter, so it is joined into the statement; pass plain
    // column names only.
    db::Row r = db().QueryRow("SELECT " + column + " FROM emails WHERE id = ?", {email_id});
    // A failed lookup comes back as text in angle brackets, so the comparison in the test fails
    // and prints the reason.
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.IsNull(0) ? "<null>" : r.Text(0);
  }
  std::string State(const std::string& id) { return Field(id, "state"); }
  int64_t Attempts(const std::string& id) { return Count("SELECT attempts FROM operations WHERE id = ?", {id}); }
  // Milliseconds from the fake now until the row may be claimed again.
  int64_t GateMs(const std::string& id) {
    // With the clock at 1000 and next_attempt_at at 6000 this gives 5000; zero or less means the
    // time has come.
    return Count("SELECT next_attempt_at FROM operations WHERE id = ?", {id}) - NowMs();
  }
  bool WaitUntil(const std::function<bool()>& cond) { return Eventually(cond, 10s); }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // From now on the provider factory waits on a new latch until it opens.
  std::shared_ptr<Latch> GateTheFactory() {
    auto latch = std::make_shared<Latch>();
    std::lock_guard lk(gate_slot_->mu);
    // Affects factory calls from here on; a call that already copied the previous latch keeps
    // waiting on that one.
    gate_slot_->latch = latch;
    return latch;
  }
  // The factory captures this holder rather than a latch, which is how a latch set after SetUp
  // still reaches it.
  struct GateSlot {
    std::mutex mu;  // guards latch
    std::shared_ptr<Latch> latch;
  };
  std::shared_ptr<GateSlot> gate_slot_ = std::make_shared<GateSlot>();
  RecordingEmitter events_;
  std::shared_ptr<OperationsService> svc_;
  std::shared_ptr<OperationDrainer> drainer_;
  std::string data_;
  int64_t inbox_ = 0, archive_ = 0, sent_ = 0;
};

}  // namespace kestiva::services::operations::testing

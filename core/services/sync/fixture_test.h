// Shared pieces of the sync service tests: an emitter that records and can
// be waited on, a scripted provider, and a store fixture with a service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/sync/conn/fake_provider_test.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::sync::testing {

using namespace std::chrono_literals;

struct Event {
  std::string name;
  Json payload;
};

class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    {
      std::lock_guard lk(mu_);
      events_.push_back({name, payload});
    }
    cv_.notify_all();
    if (on_emit) on_emit(name, payload);
  }
  // Runs on the emitting thread after each event is recorded; set before
  // anything emits.
  std::function<void(const std::string&, const nlohmann::json&)> on_emit;
  bool IsAppFocused() const override { return false; }

  std::vector<Event> Named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits (real time) for an event of that name whose payload matches.
  std::optional<Event> WaitFor(const std::string& name, std::function<bool(const Json&)> match,
                               std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    std::optional<Event> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == name && (!match || match(e.payload))) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Polls `cond` in real time; true once it holds.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A provider that connects as scripted and answers FolderState with an
// empty folder, counting the calls: one per folder and sync pass. A test
// can hold a pass inside FolderState.
class PassCountingProvider : public FakeProvider {
 public:
  struct Gate {
    std::mutex mu;  // guards held, waiting
    std::condition_variable cv;
    bool held = false;
    int waiting = 0;
  };

  PassCountingProvider(std::shared_ptr<FakeScript> script, std::shared_ptr<std::atomic<int>> states,
                       std::shared_ptr<Gate> gate)
      : FakeProvider(std::move(script)), states_(std::move(states)), gate_(std::move(gate)) {}

  Result<mailprovider::FolderState> FolderState(const Context&, const std::string&) override {
    ++*states_;
    if (gate_) {
      std::unique_lock lk(gate_->mu);
      ++gate_->waiting;
      gate_->cv.notify_all();
      gate_->cv.wait(lk, [&] { return !gate_->held; });
      --gate_->waiting;
    }
    mailprovider::FolderState st;
    st.Identity = "7";
    st.NextCursor = "7:1";
    return st;
  }

 private:
  std::shared_ptr<std::atomic<int>> states_;
  std::shared_ptr<Gate> gate_;
};

// A store with one account (INBOX only) and a sync service on it.
class SyncServiceTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    svc_ = std::make_unique<SyncService>();
    svc_->DB = db_;
    svc_->Events = emitter_;
  }
  void TearDown() override {
    svc_->Shutdown(10s);
    svc_.reset();
    db::MailStoreTest::TearDown();
  }
  std::string ConnState(int64_t account) {
    auto s = svc_->session(account);
    return s ? s->Snapshot().ConnState : "";
  }
  bool WaitState(int64_t account, const std::string& state, std::chrono::milliseconds limit = 20s) {
    return Eventually([&] { return ConnState(account) == state; }, limit);
  }

  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::unique_ptr<SyncService> svc_;
};

}  // namespace kestiva::services::sync::testing

// The engine over the in-memory store and vault, in a temporary data
// directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/clock.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/user_sync.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "testing/tempdir.h"

namespace kestiva::server::cloudsync {

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class EngineTest : public ::testing::Test {
 protected:
  // `fake_clock`: the engine's timers run on clock_.
  void MakeEngine(bool fake_clock) {
    engine_ = std::make_unique<Engine>(&store_, &sealer_, dir_.path(), fake_clock ? &clock_ : nullptr);
    AttachCalendar(*engine_);
    AttachReplay(*engine_);  // the hub calendar and the replay NewEngine gives an engine
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown();
    engine_.reset();
  }

  // Deposits a credential as a device would.
  void Deposit(const std::string& user, StandinCredential rec, const std::string& secret) {
    auto sealed = sealer_.Seal(StandinPlace(user, rec.AccountEmail), secret);
    ASSERT_OK(sealed);
    rec.Sealed = *sealed;
    ASSERT_OK(store_.PutStandinCredential(user, rec));
  }
  // A loaded user with one password account row.
  void UserWithAccount(const std::string& user, const std::string& address, std::shared_ptr<userSync>* us,
                       int64_t* id) {
    auto got = engine_->getUserSync(user);
    ASSERT_OK(got);
    *us = *got;
    StandinCredential c;
    c.AccountEmail = address;
    c.Provider = "imap";
    c.AuthType = "password";
    auto row = (*us)->ensureAccount(c);
    ASSERT_OK(row);
    *id = row->ID;
  }
  std::string StoredSecret(const std::string& user, const std::string& account) {
    auto rec = store_.GetStandinCredential(user, account);
    if (!rec || !*rec) return "";
    auto open = sealer_.Open(StandinPlace(user, account), (*rec)->Sealed);
    return open ? std::string(open->data(), open->size()) : "";
  }

  testing::FakeHubStore store_;
  testing::FakeSealer sealer_;
  kestiva::testing::TempDir dir_{"cloudsync"};
  FakeClock clock_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace kestiva::server::cloudsync

// The calendar loop's tests: a recording host on a fake clock, a
// provider that counts passes, and the store fixture with the loop made.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/calendarapi/clients/google.h"
#include "core/db/calendar/fixture_test.h"
#include "server/internal/hubcalendar/calendar_loop.h"

namespace kestiva::server::hubcalendar::fixture {

namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;

class FixedToken : public ca::TokenSource {
 public:
  explicit FixedToken(std::string t) : t_(std::move(t)) {}
  Result<std::string> AccessToken(const Context&) override { return t_; }

 private:
  std::string t_;
};

// The Google client of a fake at `base` for every credential that has a
// calendar client; none for the others.
inline CalendarProviderFactory GoogleFakeFactory(std::function<std::string()> base, Clock* clock) {
  return [base = std::move(base), clock](std::shared_ptr<ca::TokenSource> tokens,
                                         const CalendarCredential& c) -> std::shared_ptr<ca::Provider> {
    if (!DefaultCalendarProvider(tokens, c)) return nullptr;
    auto g = std::make_shared<ca::Google>();
    g->Tokens = std::make_shared<FixedToken>("gcal-token");
    g->BaseURL = base();
    g->AccountEmail = c.address;
    g->clock = clock;
    return g;
  };
}

// A provider with the primary calendar only, counting the passes.
class CountingProvider : public ca::Provider {
 public:
  std::string Name() const override { return "google"; }
  ca::CalendarList ListCalendars(const Context&) override {
    ++passes;
    if (fail) return {{}, fail};
    ca::Calendar c;
    c.ID = "me@example.com";
    c.Primary = c.Selected = true;
    c.AccessRole = "owner";
    return {{c}, {}};
  }
  Result<ca::SyncResult> SyncEvents(const Context&, const std::string&, const std::string&,
                                    const ca::Window&) override {
    ca::SyncResult r;
    r.Full = true;
    return r;
  }
  std::atomic<int> passes{0};
  Error fail;
};

class RecordingHost : public CalendarHost {
 public:
  db::Database* db = nullptr;
  FakeClock clk{*ParseRFC3339("2025-03-01T12:00:00Z")};
  std::mutex mu;
  std::map<int64_t, CalendarCredential> creds;
  std::vector<std::string> events;
  int changed = 0, ingests = 0;
  std::string scopes;
  std::shared_ptr<CalendarPushRouter> router;  // none: push off

  db::Database* database() override { return db; }
  std::optional<CalendarCredential> credential(int64_t id) override {
    std::lock_guard lk(mu);
    auto it = creds.find(id);
    if (it == creds.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<ca::TokenSource> tokens(int64_t, const CalendarCredential& c) override {
    return std::make_shared<FixedToken>(c.secret);
  }
  std::string grantedScopes(int64_t) override { return scopes; }
  void emit(const std::string& kind, const std::string& severity, const std::string&, const std::string& message,
            const json& detail) override {
    std::lock_guard lk(mu);
    events.push_back(kind + "/" + severity + "/" + message + "/" + detail.value("provider", ""));
  }
  void rowsChanged() override { ++changed; }
  // Passes run on the caller's thread: the tests see them finished.
  void spawn(std::function<void()> fn) override { fn(); }
  Clock& clock() override { return clk; }
  bool hasIngest() override { return true; }
  Error runIngestPass(const Context&, int64_t) override {
    ++ingests;
    return {};
  }
  std::shared_ptr<CalendarPushRouter> pushRouter() override { return router; }
  std::string userID() override { return "user-1"; }
};

class CalendarLoopTest : public db::CalendarStoreTest {
 protected:
  void SetUp() override {
    db::CalendarStoreTest::SetUp();
    host_.db = &db();
    CalendarTuning t;
    t.seed = 7;
    loop_ = CalendarLoop::Make(&host_, t);
    loop_->providerFactory = [this](std::shared_ptr<ca::TokenSource> tokens, const CalendarCredential& c) {
      lastTokens_ = tokens;
      auto p = DefaultCalendarProvider(tokens, c);
      return p ? std::shared_ptr<ca::Provider>(provider_) : nullptr;
    };
    SetCredential("gmail", "refresh-1");
  }
  void SetCredential(const std::string& provider, const std::string& secret, const std::string& auth = "oauth2",
                     const std::string& transport = "") {
    std::lock_guard lk(host_.mu);
    host_.creds[account_] = {"me@example.com", provider, auth, transport, secret};
  }
  int Passes() { return provider_->passes.load(); }

  RecordingHost host_;
  std::shared_ptr<CountingProvider> provider_ = std::make_shared<CountingProvider>();
  std::shared_ptr<CalendarLoop> loop_;
  std::shared_ptr<ca::TokenSource> lastTokens_;
};

}  // namespace kestiva::server::hubcalendar::fixture

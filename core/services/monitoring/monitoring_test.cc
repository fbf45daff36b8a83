/*
 * Runs the monitoring service against the fixture's store with a clock that the tests move by hand
 * and an emitter that keeps what it is given. Because time stands still between steps, the number
 * of live events let through is exact. Most tests act through Recorder or Record and then compare
 * two outcomes, the rows read back and the events emitted.
 */
#include "core/services/monitoring/monitoring.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/testing/store_fixture_test.h"
#include "core/events/emitter.h"

namespace kestiva::services::monitoring {
namespace {

using namespace std::chrono_literals;

// Keeps events in the order they were emitted, so a test can look at the first one as well as
// count them.
struct RecordingEmitter : events::Emitter {
  std::vector<std::pair<std::string, Json>> got;
  void Emit(const std::string& name, const Json& payload) override { got.emplace_back(name, payload); }
  bool IsAppFocused() const override { return false; }
};

// The first case also contains "Invalid credentials", which alone would give AUTH, so it proves
// that the bracketed code comes first. "folder vanished" matches nothing and must give no code
// rather than a default one.
TEST(ClassifySyncError, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)", "AUTHENTICATIONFAILED"},
      {"imap: dial tcp: lookup imap.example.com: no such host", "DNS"},
      {"imap: NO Server Busy, try later", "BUSY"},
      {"read: connection reset by peer", "NET_RESET"},
      {"unexpected EOF", "NET_EOF"},
      {"folder vanished", std::nullopt},
      {"NO [UNAVAILABLE-2] later", "UNAVAILABLE-2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classifySyncError(Error::New(text)), want) << text;
  EXPECT_EQ(classifySyncError(Error()), std::nullopt);
}

class MonitoringTest : public db::StoreTest {
 protected:
  // Built from the outside in, because the account needs the group's id and the folder needs the
  // account's.
  void SetUp() override {
    db::StoreTest::SetUp();
    auto g = db::CreateAccountGroup(db(), {"Personal"});
    ASSERT_OK(g);
    auto a = db::CreateAccount(db(), {g->ID, "me@example.com", "imap", "imap.example.com", 993});
    ASSERT_OK(a);
    account_ = a->ID;
    db::Folder f;
    f.AccountID = account_;
    f.RemoteName = "INBOX";
    auto folder = db::CreateFolder(db(), f);
    ASSERT_OK(folder);
    folder_ = folder->ID;
    // The deleter does nothing: the fixture owns the database, as it does the emitter below, and
    // the service only borrows them.
    svc_.DB = std::shared_ptr<db::Database>(&db(), [](db::Database*) {});
    svc_.Events = std::shared_ptr<events::Emitter>(&events_, [](events::Emitter*) {});
    svc_.clock = &clock_;
  }

  // Starts at the real time because the summary counts a 24-hour window and GetAccountSummary is
  // handed no clock. The clock and the emitter are declared before svc_, so they outlive it when
  // the fixture is torn down.
  FakeClock clock_{RealClock().Now()};
  RecordingEmitter events_;
  MonitoringService svc_;
  int64_t account_ = 0;
  int64_t folder_ = 0;
};

TEST_F(MonitoringTest, CommitWritesEveryRowButThrottlesTheLiveEvent) {
  for (int i = 0; i < 20; ++i) {
    Recorder r = svc_.Begin(account_, folder_, "forward_sync");
    r.Added = i;
    // The failing event goes first so that it is among the 16 let through and can be checked in
    // events_.got.front().
    if (i == 0) r.Err = Error::New("NO [AUTHENTICATIONFAILED] Invalid credentials");
    r.Commit();
  }
  // Here 0 for folder and limit sets no narrower bound: all 20 rows come back, although only 16
  // were emitted.
  auto rows = svc_.ListRecentEvents(account_, 0, 0);
  ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 20u);
  EXPECT_EQ(events_.got.size(), 16u) << "bursts of 16";

  clock_.Advance(125ms);  // one token back
  svc_.Begin(account_, std::nullopt, "connect").Commit();
  // The first connect spends the token that 125 ms at 8 per second earned; this one finds the
  // bucket empty, so the total stops at 17.
  svc_.Begin(account_, std::nullopt, "connect").Commit();
  EXPECT_EQ(events_.got.size(), 17u);

  const Json& first = events_.got.front().second;
  EXPECT_EQ(events_.got.front().first, "sync:event");
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["error_code"], "AUTHENTICATIONFAILED");
  EXPECT_GT(first["id"].get<int64_t>(), 0);

  auto folder_rows = svc_.ListRecentEvents(account_, folder_, 5);
  ASSERT_OK(folder_rows);
  EXPECT_EQ(folder_rows->size(), 5u);
  auto summary = svc_.GetAccountSummary(account_);
  ASSERT_OK(summary);
  // 20 forward syncs and 2 connects, the throttled ones included, since the summary counts rows
  // and not emitted events.
  EXPECT_EQ(summary->EventsLast24h, 22);
  EXPECT_EQ(summary->FailedLast24h, 1);
}

TEST_F(MonitoringTest, NothingRecordedWithoutAServiceAndFolderHealthCounts) {
  // Made by hand and not by Begin, so its Service is null and Commit returns before it touches a
  // store or a clock.
  Recorder orphan;
  orphan.AccountID = account_;
  orphan.OpType = "seed";
  orphan.Commit();
  auto rows = svc_.ListRecentEvents(account_, 0, 0);
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(events_.got.empty());

  auto health = svc_.ListFolderHealth(account_);
  ASSERT_OK(health);
  ASSERT_EQ(health->size(), 1u);
  EXPECT_EQ((*health)[0].Folder.RemoteName, "INBOX");
  EXPECT_EQ((*health)[0].LocalCount, 0);
}

TEST_F(MonitoringTest, EventsTheEnginesFillGetTheViewsErrorCode) {
  db::SyncEvent ev;
  ev.AccountID = account_;
  ev.OpType = "connect";
  ev.StartedAt = "2026-12-18T08:00:00Z";
  ev.Status = "failed";
  ev.ErrorMessage = "imap: NO [UNAVAILABLE] try later";
  // Must not survive: Record derives the code again from the message, so UNAVAILABLE is expected
  // below.
  ev.ErrorCode = "transient";  // an engine's own health code
  svc_.Record(ev);
  auto rows = svc_.ListRecentEvents(account_, 0, 0);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ErrorCode, std::optional<std::string>("UNAVAILABLE"));
  ASSERT_EQ(events_.got.size(), 1u);
  // The emitted event carries the id that the insert returned, which lets the page match it to its
  // row.
  EXPECT_EQ(events_.got[0].second["id"], (*rows)[0].ID);
}

TEST_F(MonitoringTest, RevealLogsFolder) {
  // Neither the directory nor the opener is set yet; the message shows that the directory is
  // checked first.
  EXPECT_EQ(svc_.RevealLogsFolder().Message(), "reveal logs: no logs directory configured");
  std::string opened;
  svc_.LogsDir = "/home/u/.kestiva/logs";
  svc_.OpenPath = [&](const std::string& p) -> Error {
    opened = p;
    return Error::New("platform: open: no opener");
  };
  // The opener's own error comes back behind the "reveal logs" prefix, and the captured path shows
  // that it was given LogsDir unchanged.
  EXPECT_EQ(svc_.RevealLogsFolder().Message(), "reveal logs: platform: open: no opener");
  EXPECT_EQ(opened, "/home/u/.kestiva/logs");
}

}  // namespace
}  // namespace kestiva::services::monitoring

#include "server/internal/store/pg/db_clock.h"

#include <unistd.h>

#include <cstdlib>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::server::store {

namespace {

// The server's clock in microseconds since the epoch, as the statement runs
// (not the transaction's start, which now() gives).
constexpr const char* kReadSQL = "SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000000)::BIGINT";

int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A difference as the log gives spans ("10m0.2s"), to a tenth of a second.
std::string Span(int64_t ms) {
  const int64_t tenths = (std::llabs(ms) + 50) / 100;
  return FormatDuration(std::chrono::milliseconds(tenths * 100));
}

}  // namespace

DatabaseClock::DatabaseClock(Clock* wall) : wall_(wall != nullptr ? wall : &RealClock()) {}

DatabaseClock::~DatabaseClock() { Stop(); }

TimePoint DatabaseClock::Now() const {
  std::lock_guard lock(mu_);
  if (!reading_) return wall_->Now();
  return reading_->db + std::chrono::duration_cast<Duration>(Steady::now() - reading_->at);
}

std::shared_ptr<Timer> DatabaseClock::AfterFunc(Duration d, std::function<void()> fn) {
  return wall_->AfterFunc(d, std::move(fn));
}

std::optional<int64_t> DatabaseClock::LeadMillis() const {
  std::lock_guard lock(mu_);
  if (!reading_) return std::nullopt;
  return reading_->lead_ms;
}

Error DatabaseClock::Read(db::pg::Pool& pool) {
  struct Taken {
    Steady::time_point sent, back;
    TimePoint wall_sent, wall_back;
    int64_t db_us = 0;
  };
  // Timed from the moment the connection is ours: a wait for one is no
  // part of the round trip.
  auto taken = pool.With([&](db::pg::Conn& c) -> Result<Taken> {
    Taken t;
    t.wall_sent = wall_->Now();
    t.sent = Steady::now();
    db::Row row = c.QueryRow(kReadSQL);
    t.back = Steady::now();
    t.wall_back = wall_->Now();
    if (!row.ok()) return Fail(row.Err());
    t.db_us = row.Int64(0);
    return t;
  });
  if (!taken) return taken.error();
  const Steady::duration round_trip = taken->back - taken->sent;
  // The server read its clock somewhere inside the round trip: the middle
  // is off by half of it at most.
  Reading r;
  r.db = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(taken->db_us)));
  r.at = taken->sent + round_trip / 2;
  r.round_trip = round_trip;
  r.wall = taken->wall_sent + (taken->wall_back - taken->wall_sent) / 2;
  r.lead_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.wall - r.db).count();
  int64_t db_step_ms = 0;
  {
    std::lock_guard lock(mu_);
    const bool better = !reading_ || round_trip <= kTrustedRoundTrip || round_trip <= reading_->round_trip ||
                        Steady::now() - reading_->at >= kKeepBetterReading;
    if (!better) return {};
    if (reading_) {
      // Each clock against the monotonic one since the reading before,
      // within what the two round trips leave uncertain.
      const auto span = std::chrono::duration_cast<Duration>(r.at - reading_->at);
      const int64_t db_moved =
          std::chrono::duration_cast<std::chrono::milliseconds>(r.db - (reading_->db + span)).count();
      const int64_t wall_moved =
          std::chrono::duration_cast<std::chrono::milliseconds>(r.wall - (reading_->wall + span)).count();
      const int64_t slack = kToldOverMs + Millis(round_trip + reading_->round_trip) / 2;
      if (std::llabs(wall_moved) > slack) {
        db_moved_ = false;
      } else if (std::llabs(db_moved) > slack) {
        db_moved_ = true;
        db_step_ms = db_moved;
      }
    }
    reading_ = r;
  }
  Tell(r.lead_ms, Millis(round_trip) / 2 + 1, db_step_ms);
  return {};
}

void DatabaseClock::Tell(int64_t lead_ms, int64_t uncertain_ms, int64_t db_step_ms) {
  const bool off = std::llabs(lead_ms) - uncertain_ms > kToldOverMs;
  const Steady::time_point now = Steady::now();
  bool blame_db = false;
  {
    std::lock_guard lock(mu_);
    // A step of the database's clock is said at once.
    if (off && told_ && now - told_at_ < kTellEvery && db_step_ms == 0) return;
    if (!off && !told_) return;
    told_ = off;
    told_at_ = now;
    blame_db = db_moved_;
  }
  const int pid = static_cast<int>(::getpid());
  if (off && blame_db) {
    // This machine ahead of the database is the database behind it.
    const std::string moved =
        db_step_ms == 0 ? std::string()
                        : "moved " + Span(db_step_ms) + (db_step_ms > 0 ? " ahead" : " back") + " and ";
    Logf("clock: the database's clock %sis %s %s this machine's, as pid %d reads them, and this machine's clock did "
         "not move; the hub judges request stamps, and what its processes share, on the database's clock: set the "
         "database server's clock right (NTP)",
         moved.c_str(), Span(lead_ms).c_str(), lead_ms > 0 ? "behind" : "ahead of", pid);
  } else if (off) {
    Logf("clock: this process's clock (pid %d) is %s %s the database's; it judges request stamps, and what the "
         "hub's processes share, on the database's clock: set this machine's clock right (NTP)",
         pid, Span(lead_ms).c_str(), lead_ms > 0 ? "ahead of" : "behind");
  } else {
    Logf("clock: this process's clock (pid %d) agrees with the database's again (%s apart)", pid,
         Span(lead_ms).c_str());
  }
}

void DatabaseClock::Start(db::pg::Pool& pool) {
  std::lock_guard lock(loop_mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this, &pool] { Loop(pool); });
}

void DatabaseClock::Loop(db::pg::Pool& pool) {
  for (;;) {
    const bool read = LeadMillis().has_value();
    {
      std::unique_lock lock(loop_mu_);
      if (loop_cv_.wait_for(lock, read ? kReadEvery : kFirstReadRetry, [&] { return stop_; })) return;
    }
    // A database out of reach leaves the last reading in force, which the
    // monotonic clock carries on well for far longer than any cut.
    Ignore(Read(pool));
  }
}

void DatabaseClock::Stop() {
  std::thread t;
  {
    std::lock_guard lock(loop_mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  loop_cv_.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace kestiva::server::store

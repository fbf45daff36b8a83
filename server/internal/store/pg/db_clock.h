// The database's clock as this process reads it: the one clock by which the
// processes of a hosted hub judge what they share (request stamps, the
// replay and idempotency records and their sweeps, sessions, codes and
// tickets, the requests one process hands another), whatever the clocks of
// their machines say. Two processes whose own clocks differ by minutes still
// agree on it to within their round trips to the database.
//
// A reading is one query, timed on this process's monotonic clock. Between
// readings the database's time is the last reading carried forward on that
// clock, so a step of this machine's wall clock (wrong, or being put right)
// changes nothing here; a step of the database's own is followed from the
// next reading on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/pg/pg.h"

namespace kestiva::server::store {

class DatabaseClock final : public Clock {
 public:
  // How often the clock is read again; how much sooner while it never was.
  static constexpr auto kReadEvery = std::chrono::seconds(10);
  static constexpr auto kFirstReadRetry = std::chrono::seconds(1);
  // A reading whose round trip took longer is uncertain by half of it: it
  // replaces a better one only once that one is this old.
  static constexpr auto kTrustedRoundTrip = std::chrono::seconds(1);
  static constexpr auto kKeepBetterReading = std::chrono::minutes(1);
  // Machines kept by NTP agree to within milliseconds: a difference beyond
  // this (after the reading's own uncertainty) is a clock that is wrong,
  // and the log says so, once a minute while it lasts.
  static constexpr int64_t kToldOverMs = 2000;
  static constexpr auto kTellEvery = std::chrono::minutes(1);

  // `wall` stands for this machine's wall clock (a test gives a wrong one);
  // the system clock when null. Until the first reading, Now is its time.
  explicit DatabaseClock(Clock* wall = nullptr);
  ~DatabaseClock() override;
  DatabaseClock(const DatabaseClock&) = delete;
  DatabaseClock& operator=(const DatabaseClock&) = delete;

  TimePoint Now() const override;
  // Timers measure a span, which both clocks agree on: the wall clock's.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Reads the database's clock once through `pool` (one round trip), and
  // says in the log when this machine's differs from it by more than
  // kToldOverMs (at most once every kTellEvery), and when it agrees again.
  // Which of the two clocks is off is told by which one moved against this
  // process's monotonic clock since the reading before: a database's clock
  // that stepped is named as the one to set right, and said at once.
  Error Read(db::pg::Pool& pool);
  // Reads every kReadEvery on a thread of its own until Stop. `pool` must
  // outlive the Stop.
  void Start(db::pg::Pool& pool);
  // Ends the reading thread (waiting for a reading under way); Now goes on
  // from the last reading.
  void Stop();

  // This machine's wall clock minus the database's at the last reading, in
  // milliseconds; none before the first.
  std::optional<int64_t> LeadMillis() const;

 private:
  using Steady = std::chrono::steady_clock;
  struct Reading {
    TimePoint db;           // the database's time...
    Steady::time_point at;  // ...at this moment of ours
    TimePoint wall;         // and this machine's
    Steady::duration round_trip{};
    int64_t lead_ms = 0;
  };
  // `db_step_ms`: how far the database's clock moved since the reading
  // before, when it did (0: it did not).
  void Tell(int64_t lead_ms, int64_t uncertain_ms, int64_t db_step_ms);
  void Loop(db::pg::Pool& pool);

  Clock* const wall_;
  mutable std::mutex mu_;  // guards reading_, told_, told_at_, db_moved_
  std::optional<Reading> reading_;
  bool told_ = false;  // the log said that the clocks differ, and has not taken it back
  // The difference is the database's doing: its clock moved and this
  // machine's did not, at the last reading where either moved.
  bool db_moved_ = false;
  Steady::time_point told_at_{};
  std::mutex loop_mu_;  // guards stop_, thread_
  std::condition_variable loop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestiva::server::store

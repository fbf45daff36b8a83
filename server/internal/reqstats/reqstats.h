// A cheap view of how the hub's routes behave: every slow request is logged
// at once, and once an hour a summary per route (count, slow count, p50,
// p95, maximum) is logged and the counters start afresh. Nothing is stored
// or served; the figures exist only in the process log.
//
// An observer (the relay agent, the sealed dispatcher) puts a Note in each
// request's context; the router's innermost wrapper (CapturePattern) writes
// the matched pattern into it, handlers may set an outcome, the sealed
// dispatcher the inner route; the observer reads it after the handler
// returned and calls Observe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/net/http_handler.h"

namespace kestiva::server::reqstats {

class Note {
 public:
  std::string Pattern() const;
  std::string Inner() const;
  std::string Outcome() const;
  void SetPattern(std::string p);
  void SetInner(std::string s);
  void SetOutcome(std::string s);

 private:
  mutable std::mutex mu_;  // guards pattern_, inner_, outcome_
  std::string pattern_;
  std::string inner_;
  std::string outcome_;
};

// The note-aware readers and writers below accept no note: reads give "",
// writes do nothing.
std::string PatternOf(const Note* n);
std::string InnerOf(const Note* n);
std::string OutcomeOf(const Note* n);
void SetInner(Note* n, std::string s);
void SetOutcome(Note* n, std::string s);

// A child context carrying a new empty note, and the note.
std::pair<Context, std::shared_ptr<Note>> WithNote(const Context& ctx);
// The note ctx carries, or null.
Note* NoteFrom(const Context& ctx);

// Serves with `next`, then stores the matched pattern in the request's note.
net::Handler CapturePattern(net::Handler next);

// The label of a route: "GET" for an empty method; "%s (unmatched)" for an
// empty pattern; a pattern without its own method gets the method in
// front; a pattern that names its method is returned as it is.
std::string Route(std::string_view method, std::string_view pattern);
// The label with " outcome=" and the outcome's first 16 bytes appended (the
// label alone for an empty outcome).
std::string WithOutcome(std::string label, std::string_view outcome);

class Stats {
 public:
  using LogFunc = std::function<void(const std::string& line)>;
  // The system clock and the process log unless told otherwise.
  explicit Stats(Clock* clock = nullptr, LogFunc log = nullptr);

  void SetSlow(Duration d) { slow_ns_.store(d.count()); }
  void Observe(std::string_view transport, std::string_view route, int status, int64_t bytes_in,
               int64_t bytes_out, Duration d);
  // The relay gave up before the answer; logged only.
  void Late(std::string_view route, int status, Duration d);
  // Logs the period's summary and starts a new period.
  void Flush();
  // Flushes every interval on ctx's clock until ctx ends (no final flush).
  void Run(const Context& ctx, Duration interval);

  static constexpr size_t kMaxRoutes = 256;
  static constexpr size_t kSamples = 512;

 private:
  struct RouteStats {
    int64_t count = 0;
    int64_t slow = 0;
    Duration max{0};
    int64_t seen = 0;
    std::vector<Duration> samples;
  };
  void Log(const std::string& line);

  Clock* clock_;
  LogFunc log_;
  std::atomic<int64_t> slow_ns_;
  std::mutex mu_;  // guards routes_, since_, rng_
  std::map<std::string, RouteStats> routes_;
  TimePoint since_;
  std::minstd_rand rng_;
};

// The one process-wide Stats.
Stats& Process();

// The 50th and 95th percentiles as the summary reports them (exposed for
// tests): position trunc(p * n + 0.5) - 1 of the sorted samples.
std::pair<Duration, Duration> Percentiles(std::vector<Duration> samples);

}  // namespace kestiva::server::reqstats

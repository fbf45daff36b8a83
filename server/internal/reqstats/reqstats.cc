/*
 * Labels requests by route and keeps figures per label in one mutex-guarded map, which Observe
 * fills and Flush swaps out whole and logs. The parts of a label travel in a Note: WithNote places
 * it in a context under a private key and NoteFrom finds it there. Samples per label are capped by
 * a reservoir, and new labels past a limit share one entry per transport.
 */
#include "server/internal/reqstats/reqstats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/base/log.h"

namespace kestiva::server::reqstats {

namespace {

// Only the address matters: it is the context key, and since the variable is local to this file,
// no other code can use the same key by accident.
const char kNoteKey = 0;

int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string Note::Pattern() const {
  std::lock_guard lock(mu_);
  return pattern_;
}
std::string Note::Inner() const {
  std::lock_guard lock(mu_);
  return inner_;
}
std::string Note::Outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}
void Note::SetPattern(std::string p) {
  std::lock_guard lock(mu_);
  pattern_ = std::move(p);
}
void Note::SetInner(std::string s) {
  std::lock_guard lock(mu_);
  inner_ = std::move(s);
}
void Note::SetOutcome(std::string s) {
  std::lock_guard lock(mu_);
  outcome_ = std::move(s);
}

std::string PatternOf(const Note* n) { return n ? n->Pattern() : ""; }
std::string InnerOf(const Note* n) { return n ? n->Inner() : ""; }
std::string OutcomeOf(const Note* n) { return n ? n->Outcome() : ""; }
void SetInner(Note* n, std::string s) {
  if (n) n->SetInner(std::move(s));
}
void SetOutcome(Note* n, std::string s) {
  if (n) n->SetOutcome(std::move(s));
}

std::pair<Context, std::shared_ptr<Note>> WithNote(const Context& ctx) {
  auto note = std::make_shared<Note>();
  return {WithValue(ctx, &kNoteKey, note), note};
}

Note* NoteFrom(const Context& ctx) {
  const std::any* v = ctx.Value(&kNoteKey);
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch, and the type must be exactly what
  // WithNote stored. The raw pointer returned is valid only while some owner of the note, such as
  // the context, lives.
  const auto* p = std::any_cast<std::shared_ptr<Note>>(v);
  return p ? p->get() : nullptr;
}

net::Handler CapturePattern(net::Handler next) {
  return [next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    next(r, w);
    if (Note* n = NoteFrom(r.ctx)) n->SetPattern(r.pattern);
  };
}

std::string Route(std::string_view method, std::string_view pattern) {
  std::string m = method.empty() ? "GET" : std::string(method);
  if (pattern.empty()) return m + " (unmatched)";
  // "/healthz" starts with a slash and "healthz" has no space, so both get the method in front;
  // "GET /healthz" has a space after its first word and already names one.
  if (pattern.front() == '/' || pattern.find(' ', 1) == std::string_view::npos) {
    return m + " " + std::string(pattern);
  }
  return std::string(pattern);
}

std::string WithOutcome(std::string label, std::string_view outcome) {
  if (outcome.empty()) return label;
  return label + " outcome=" + std::string(outcome.substr(0, 16));
}

// since_ reads clock_, which works because clock_ is declared before it: members are initialised
// in declaration order.
Stats::Stats(Clock* clock, LogFunc log)
    : clock_(clock ? clock : &RealClock()),
      log_(std::move(log)),
      slow_ns_(std::chrono::nanoseconds(std::chrono::milliseconds(500)).count()),
      since_(clock_->Now()),
      rng_(std::random_device{}()) {}

void Stats::Log(const std::string& line) {
  if (log_) {
    log_(line);
  } else {
    Logf("%s", line.c_str());
  }
}

void Stats::Observe(std::string_view transport, std::string_view route, int status, int64_t bytes_in,
                    int64_t bytes_out, Duration d) {
  const bool slow = d.count() >= slow_ns_.load();
  if (slow) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " status=%d in=%lldB out=%lldB dur=%lldms", status,
                  static_cast<long long>(bytes_in), static_cast<long long>(bytes_out),
                  static_cast<long long>(Ms(d)));
    Log("slow-request: " + std::string(transport) + " " + std::string(route) + buf);
  }
  std::string key = std::string(transport) + " " + std::string(route);
  std::lock_guard lock(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) {
    // At 256 keys a new route is counted under, say, "relay other". That entry is itself added
    // past the limit, once per transport, and try_emplace finds it again on later calls.
    if (routes_.size() >= kMaxRoutes) key = std::string(transport) + " other";
    it = routes_.try_emplace(key).first;
  }
  RouteStats& s = it->second;
  s.count++;
  if (slow) s.slow++;
  if (d > s.max) s.max = d;
  // Reservoir sampling: the first 512 durations are all kept, then a new one replaces a random
  // slot with chance 512/(n+1), so each request of the period is equally likely to be in the
  // sample. For the 1024th request n is 1023 and the chance is one half.
  const int64_t n = s.seen++;
  if (s.samples.size() < kSamples) {
    s.samples.push_back(d);
  } else {
    std::uniform_int_distribution<int64_t> pick(0, n);
    int64_t j = pick(rng_);
    if (j < static_cast<int64_t>(kSamples)) s.samples[static_cast<size_t>(j)] = d;
  }
}

void Stats::Late(std::string_view route, int status, Duration d) {
  char buf[96];
  std::snprintf(buf, sizeof buf, " status=%d dur=%lldms (the relay already gave up)", status,
                static_cast<long long>(Ms(d)));
  Log("slow-request: late relay " + std::string(route) + buf);
}

std::pair<Duration, Duration> Percentiles(std::vector<Duration> samples) {
  if (samples.empty()) return {Duration(0), Duration(0)};
  std::sort(samples.begin(), samples.end());
  const double n = static_cast<double>(samples.size());
  auto at = [&](double p) {
    // For 10 samples p50 gives trunc(5.5) - 1 = 4, the fifth smallest, and p95 gives trunc(10.0) -
    // 1 = 9, the largest.
    auto i = static_cast<int64_t>(std::trunc(p * n + 0.5)) - 1;
    i = std::clamp<int64_t>(i, 0, static_cast<int64_t>(samples.size()) - 1);
    return samples[static_cast<size_t>(i)];
  };
  return {at(0.5), at(0.95)};
}

void Stats::Flush() {
  std::map<std::string, RouteStats> taken;
  TimePoint since;
  TimePoint now;
  {
    std::lock_guard lock(mu_);
    // The swap empties the live map in constant time, so the sorting and logging below run without
    // holding up Observe.
    taken.swap(routes_);
    since = since_;
    now = clock_->Now();
    since_ = now;
  }
  if (taken.empty()) return;
  std::vector<const std::pair<const std::string, RouteStats>*> order;
  for (const auto& e : taken) order.push_back(&e);
  // The map yields its keys in ascending order and the stable sort keeps that order among equal
  // counts. The pointers stay valid because taken is not changed any more.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.count > b->second.count; });
  const double minutes = std::chrono::duration<double>(now - since).count() / 60.0;
  char head[96];
  std::snprintf(head, sizeof head, "route-stats: %zu routes over the last %lldm", taken.size(),
                static_cast<long long>(std::floor(minutes + 0.5)));
  Log(head);
  for (const auto* e : order) {
    auto [p50, p95] = Percentiles(e->second.samples);
    char buf[160];
    std::snprintf(buf, sizeof buf, " count=%lld slow=%lld p50=%lldms p95=%lldms max=%lldms",
                  static_cast<long long>(e->second.count), static_cast<long long>(e->second.slow),
                  static_cast<long long>(Ms(p50)), static_cast<long long>(Ms(p95)),
                  static_cast<long long>(Ms(e->second.max)));
    Log("route-stats: " + e->first + buf);
  }
}

// The sleep comes before the flush, so the first summary appears after one full interval.
void Stats::Run(const Context& ctx, Duration interval) {
  while (SleepFor(ctx, interval)) Flush();
}

Stats& Process() {
  // Never deleted, so code that runs during static destruction at exit can still use it.
  static Stats* stats = new Stats();
  return *stats;
}

}  // namespace kestiva::server::reqstats

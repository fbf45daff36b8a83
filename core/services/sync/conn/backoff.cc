// The reconnect schedule, its wake and the outage bookkeeping.
#include "core/services/sync/conn/backoff.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <vector>

#include "core/base/attempt.h"
#include "core/base/text.h"
#include "core/imap/connection.h"
#include "core/services/sync/conn/health.h"
#include "core/services/sync/conn/pool.h"

namespace kestiva::services::sync {

// Decides how long to wait before reconnecting an account, waits in a way that a wake or a cancel
// can cut short, and keeps count of the outage. ReconnectStates holds one shared reconnectState
// per account. Its schedule and counters sit under one mutex and its wake flag under another, in a
// core that timers share. waitReconnect uses the time given to noteTry to keep woken attempts
// apart, so tries must be recorded for that spacing to work. noteConnected ends the outage and
// starts the schedule over.
const Error errLoginRefusedPark = Error::New("the mail server keeps refusing the password");

Error loginRefusedPark(const Error& refusal) {
  // The text is the server's refusal, while the cause is the fixed error, so callers can recognise
  // a park whatever the wording.
  Error park = Error::WithCause(refusal.Message(), errLoginRefusedPark);
  // The server's refusal stays on record for whoever words it.
  if (const AttemptOutcome* o = OutcomeOf(refusal)) park = WithOutcome(park, *o);
  return park;
}

// Held by shared pointer, because timer and cancel callbacks may still touch it after the
// reconnectState is gone.
struct reconnectState::wakeCore {
  std::mutex mu;  // guards pending
  std::condition_variable cv;
  bool pending = false;
};

reconnectState::reconnectState() : wake_(std::make_shared<wakeCore>()) {}

namespace {

double uniformRandom() {
  // One generator per thread, so drawing a number needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// Takes the current step, spreads it by 20 percent either way and moves on a step. A base of 10 s
// at pace 1 gives 8 s for a draw of 0, 10 s for 0.5 and just under 12 s near 1.
Duration reconnectState::nextDelay(Duration hint) {
  Duration base;
  double pace = 1.0;
  std::function<double()> rnd;
  {
    std::lock_guard lk(mu_);
    constexpr int kSteps = static_cast<int>(std::size(kBackoffSchedule));
    // The step stops at the length of the schedule, so the last entry repeats until a reset.
    base = kBackoffSchedule[std::min(step_, kSteps - 1)];
    if (step_ < kSteps) ++step_;
    pace = pace_;
    rnd = rnd_;
  }
  // The random source is called outside the lock, on a copy, so it may be replaced meanwhile.
  double r = rnd ? rnd() : uniformRandom();
  auto d = Duration(static_cast<int64_t>(static_cast<double>(base.count()) * pace * (0.8 + 0.4 * r)));
  d = std::min(d, Duration(static_cast<int64_t>(static_cast<double>(kBackoffCeiling.count()) * pace)));
  // The server's hint can lengthen the delay but not shorten it, and is itself capped. It isn't
  // scaled by the pace.
  Duration floor = std::min(hint, kRetryAfterCeiling);
  return std::max(d, floor);
}

void reconnectState::resetSchedule() {
  std::lock_guard lk(mu_);
  step_ = 0;
}

void reconnectState::noteTry(TimePoint now) {
  std::lock_guard lk(mu_);
  last_try_ = now;
}

TimePoint reconnectState::earliestWakeTry() const {
  std::lock_guard lk(mu_);
  // With no try recorded, the earliest time is the epoch, so a wake takes effect at once.
  if (last_try_ == TimePoint{}) return TimePoint{};
  return last_try_ + kWakeMinSpacing;
}

FailureNote reconnectState::noteFailure(TimePoint now) {
  std::lock_guard lk(mu_);
  if (!in_outage_) {
    in_outage_ = true;
    outage_start_ = now;
    tries_ = 1;
    // The first failure counts as a summary, so the next one comes a full period later rather than
    // right away.
    last_summary_ = now;
    return {OutageReport::kFirstFailure, Duration(0), 1};
  }
  ++tries_;
  Duration length = now - outage_start_;
  if (now - last_summary_ < kOutageSummaryPeriod) return {OutageReport::kNothing, length, tries_};
  last_summary_ = now;
  return {OutageReport::kSummaryDue, length, tries_};
}

ConnectedNote reconnectState::noteConnected(TimePoint now) {
  // A connection also proves that the login works, so the refusal count goes too. Without an
  // outage the note is the default one.
  std::lock_guard lk(mu_);
  step_ = 0;
  login_refusals_ = 0;
  if (!in_outage_) return {};
  ConnectedNote note{true, now - outage_start_, tries_};
  in_outage_ = false;
  outage_start_ = TimePoint{};
  tries_ = 0;
  last_summary_ = TimePoint{};
  return note;
}

bool reconnectState::noteLoginRefused() {
  std::lock_guard lk(mu_);
  return ++login_refusals_ >= kLoginRefusalsBeforePark;
}

void reconnectState::clearLoginRefusals() {
  std::lock_guard lk(mu_);
  login_refusals_ = 0;
}

void reconnectState::allowOneLoginTry() {
  std::lock_guard lk(mu_);
  // One short of the limit, so a single further refusal parks the account again.
  login_refusals_ = kLoginRefusalsBeforePark - 1;
}

int reconnectState::loginRefusals() const {
  std::lock_guard lk(mu_);
  return login_refusals_;
}

void reconnectState::Wake() {
  {
    std::lock_guard lk(wake_->mu);
    // The flag stays set until someone takes it, so a wake sent while nobody waits ends the next
    // wait.
    wake_->pending = true;
  }
  wake_->cv.notify_all();
}

bool reconnectState::DrainWake() {
  std::lock_guard lk(wake_->mu);
  bool was = wake_->pending;
  wake_->pending = false;
  return was;
}

bool reconnectState::WakePending() const {
  std::lock_guard lk(wake_->mu);
  return wake_->pending;
}

void reconnectState::SetRandom(std::function<double()> rnd) {
  std::lock_guard lk(mu_);
  rnd_ = std::move(rnd);
}

void reconnectState::SetPace(double pace) {
  std::lock_guard lk(mu_);
  pace_ = pace;
}

// The first result says whether a wake shortened the wait, the second whether the context is still
// alive and a try makes sense.
WaitOutcome waitReconnect(const Context& ctx, Duration delay, reconnectState& state, Clock* clock) {
  Clock& clk = clock ? *clock : ctx.clock();
  auto core = state.wake_;
  TimePoint deadline = clk.Now() + delay;
  bool early = false;
  for (;;) {
    Duration remaining = deadline - clk.Now();
    if (remaining <= Duration(0)) return {early, !ctx.Done()};
    auto fired = std::make_shared<bool>(false);
    // The timer comes from the clock instead of a timed wait on the condition variable, so a fake
    // clock can drive it.
    auto timer = clk.AfterFunc(remaining, [core, fired] {
      {
        std::lock_guard lk(core->mu);
        *fired = true;
      }
      core->cv.notify_all();
    });
    auto reg = ctx.OnCancel([core] {
      { std::lock_guard lk(core->mu); }
      core->cv.notify_all();
    });
    bool woke = false;
    {
      std::unique_lock lk(core->mu);
      core->cv.wait(lk, [&] { return *fired || core->pending || ctx.Done(); });
      if (ctx.Done()) {
        // Released before the timer is stopped, because the timer's callback takes this same
        // mutex.
        lk.unlock();
        timer->Stop();
        return {false, false};
      }
      // If the time ran out as well, that wins, and the wake stays pending for the next wait.
      if (!*fired) {
        core->pending = false;
        woke = true;
      }
    }
    timer->Stop();
    if (!woke) return {early, !ctx.Done()};
    TimePoint w = state.earliestWakeTry();
    if (!(clk.Now() < w)) return {true, !ctx.Done()};
    // Too soon after the last try: the wait is shortened, not ended. With a spacing of 5 s, a try
    // 2 s ago and 60 s left, it goes on for 3 s. A deadline that comes sooner stays.
    if (w < deadline) {
      deadline = w;
      early = true;
    }
  }
}

std::string fmtOutageDur(Duration d) {
  using namespace std::chrono;
  if (d < seconds(60)) return std::to_string(duration_cast<seconds>(d + milliseconds(500)).count()) + "s";
  // Rounded to the nearest minute: 3 h 4 min 40 s becomes 185 minutes and prints as "3h05m".
  int64_t mins = duration_cast<minutes>(d + seconds(30)).count();
  int64_t h = mins / 60, m = mins % 60;
  char buf[48];
  if (h > 0) {
    snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(h), static_cast<long long>(m));
  } else {
    snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(m));
  }
  return buf;
}

std::string fmtNextDur(Duration d) {
  using namespace std::chrono;
  if (d < seconds(1)) return FormatDuration(duration_cast<milliseconds>(d + microseconds(500)));
  if (d >= seconds(60)) return fmtOutageDur(d);
  return std::to_string(duration_cast<seconds>(d + milliseconds(500)).count()) + "s";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters, since tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// The three date forms HTTP allows, in the order HTTP asks to try them.
std::optional<TimePoint> parseHTTPDate(const std::string& v) {
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(v.c_str(), fmt, &tm);
    // The whole text has to match the form; timegm reads the fields as UTC, whatever the machine's
    // time zone.
    if (end != nullptr && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

Duration reconnectRetryAfter(const Error& err) {
  if (!err) return Duration(0);
  // A delay already carried by the error goes before the raw headers.
  if (Duration d = retryAfterOf(err); d > Duration(0)) return d;
  const HttpErrorHeaders* h = FindPayload<HttpErrorHeaders>(err);
  if (h == nullptr) return Duration(0);
  for (const auto& [name, value] : h->headers) {
    // The first Retry-After header decides, even when its value turns out to be unusable.
    if (lower(name) != "retry-after") continue;
    std::string v = trimSpaces(value);
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (v.size() > 9) return kRetryAfterCeiling * 2;  // absurdly large: nextDelay caps it
      // At most nine digits get here, so the conversion cannot overflow: "120" gives 120 s.
      int64_t secs = std::stoll(v);
      if (secs > 0) return std::chrono::seconds(secs);
      return Duration(0);
    }
    if (auto at = parseHTTPDate(v)) {
      // A date in the past asks for no wait and gives zero.
      Duration until = *at - RealClock().Now();
      if (until > Duration(0)) return until;
    }
    return Duration(0);
  }
  return Duration(0);
}

bool isLoginRefused(const Error& err) {
  // Giving up or running out of time says nothing about the password, so neither may count towards
  // a park.
  if (!err || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return false;
  const AttemptOutcome* o = OutcomeOf(err);
  return o != nullptr && o->protocol == AttemptOutcome::Protocol::kIMAP && SignInRefused(*o);
}

std::shared_ptr<reconnectState> ReconnectStates::For(int64_t account_id) {
  std::lock_guard lk(mu_);
  // The empty entry is filled under the lock, so two callers for one account get the same state,
  // and a new state takes the current pace.
  auto& s = states_[account_id];
  if (!s) {
    s = std::make_shared<reconnectState>();
    s->SetPace(pace_);
  }
  return s;
}

// Creates the state if there is none, so the wake is kept for the first wait.
void ReconnectStates::WakeReconnect(int64_t account_id) { For(account_id)->Wake(); }

void ReconnectStates::WakeAll() {
  std::vector<std::shared_ptr<reconnectState>> all;
  {
    std::lock_guard lk(mu_);
    // The pointers are copied so that the waking happens without the map's lock, and the states
    // stay alive meanwhile.
    for (const auto& [id, s] : states_) all.push_back(s);
  }
  for (const auto& s : all) s->Wake();
}

double ReconnectStates::Pace() {
  std::lock_guard lk(mu_);
  return pace_;
}

void ReconnectStates::SetPace(double pace) {
  std::lock_guard lk(mu_);
  pace_ = pace;
  // Done under the map's lock, so a state created at the same moment cannot be left with the old
  // pace.
  for (const auto& [id, s] : states_) s->SetPace(pace);
}

}  // namespace kestiva::services::sync

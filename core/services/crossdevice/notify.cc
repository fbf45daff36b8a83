// The live signal: one event stream from the hub per engine while sync is
// on, each change line a wake-up of the run loop (held back briefly when it
// is most likely the echo of this device's own action) and a call of the
// registered hooks; a stream silent too long is dropped and dialled again.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/router.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace {

constexpr Duration kIdleCheck = std::chrono::seconds(5);
constexpr Duration kFirstBackoff = std::chrono::seconds(2);
// While the hub does not answer at all, the stream is dialled again this
// often for the first minutes of the outage, so that a restarted hub is
// heard within seconds; after that the back-off grows as for a refusal.
constexpr Duration kProbe = std::chrono::seconds(2);
constexpr Duration kProbeSpan = std::chrono::minutes(5);
constexpr Duration kLongStream = std::chrono::seconds(10);
constexpr Duration kWatchEvery = std::chrono::seconds(15);
constexpr Duration kWatchSilence = std::chrono::seconds(90);
// The hub's comment on a quiet stream comes this often; a stream silent
// for that and as long again as a request may wait unanswered says that
// the hub is not answering (a hub frozen with its connections open).
constexpr Duration kHubPingEvery = std::chrono::seconds(30);
constexpr Duration kStreamSilentAfter = kHubPingEvery + hubclient::kHubSilentAfter;
constexpr Duration kSelfEcho = std::chrono::seconds(3);
constexpr size_t kMaxLine = 64 * 1024;

// A dial that failed without the hub answering: no connection (or one
// that broke), or the relay saying the hub is not there. A refusal by the
// hub itself, or a failure of the sealed channel's trust, is no outage.
bool HubSilent(const Error& err) {
  if (!err || hubTrustError(err)) return false;
  const int code = hubclient::StatusCode(err);
  return code == 0 || code == 502 || code == 503 || code == 504;
}

}  // namespace

bool CrossDeviceSyncService::sealsHub(const std::string& url) {
  const std::string t(TrimSpace(url));
  if (t.empty()) return false;
  if (isLoopbackHost(t)) return SealLoopback;
  return true;
}

void CrossDeviceSyncService::AddNotifyHook(std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard lk(hook_mu_);
  notify_hooks_.push_back(std::move(fn));
}

void CrossDeviceSyncService::fireNotifyHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(hook_mu_);
    hooks = notify_hooks_;
  }
  for (auto& h : hooks) h();
}

bool CrossDeviceSyncService::markStreamAlive(CancelFunc cancel) {
  std::lock_guard lk(stream_mu_);
  if (cancel) {
    stream_cancel_ = std::move(cancel);
    stream_seen_ = EngineClock->Now();
  } else {
    stream_cancel_ = nullptr;
    stream_seen_ = TimePoint{};
  }
  return std::exchange(stream_silence_told_, false);
}

Duration CrossDeviceSyncService::streamSilenceLeft() {
  std::lock_guard lk(stream_mu_);
  if (!stream_cancel_ || stream_seen_ == TimePoint{} || stream_silence_told_) return Duration::zero();
  return std::max<Duration>(Duration::zero(), stream_seen_ + kStreamSilentAfter - EngineClock->Now());
}

bool CrossDeviceSyncService::tellIfStreamSilent() {
  Duration silent{};
  {
    std::lock_guard lk(stream_mu_);
    if (!stream_cancel_ || stream_seen_ == TimePoint{} || stream_silence_told_) return false;
    silent = std::chrono::duration_cast<Duration>(EngineClock->Now() - stream_seen_);
    if (silent < kStreamSilentAfter) return false;
    stream_silence_told_ = true;
  }
  setReachErr(hubclient::UnreachableError(Error::New(
      "the sync server's live signal has been silent for " +
      FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(silent)))));
  return true;
}

bool CrossDeviceSyncService::streamLive() {
  std::lock_guard lk(stream_mu_);
  return stream_cancel_ && stream_seen_ != TimePoint{} &&
         EngineClock->Now() - stream_seen_ < std::chrono::seconds(75);
}

bool CrossDeviceSyncService::DropStreamIfSilentFor(Duration d) {
  CancelFunc cancel;
  Duration silent{};
  {
    std::lock_guard lk(stream_mu_);
    if (!stream_cancel_ || stream_seen_ == TimePoint{}) return false;
    silent = std::chrono::duration_cast<Duration>(EngineClock->Now() - stream_seen_);
    if (silent < d) return false;
    cancel = std::exchange(stream_cancel_, nullptr);
  }
  Logf("crossdevice: notify stream silent for %llds \xE2\x80\x94 re-dialing",
       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(silent).count()));
  cancel();
  return true;
}

void CrossDeviceSyncService::redialStream() {
  auto sig = redial_;
  {
    std::lock_guard lk(sig->mu);
    sig->asked = true;
  }
  sig->cv.notify_all();
}

bool CrossDeviceSyncService::waitRedial(const Context& ctx, Duration d) {
  auto sig = redial_;
  uint64_t gen = 0;
  {
    std::lock_guard lk(sig->mu);
    gen = ++sig->generation;
  }
  auto timer = EngineClock->AfterFunc(d, [sig, gen] {
    {
      std::lock_guard lk(sig->mu);
      sig->fired = gen;
    }
    sig->cv.notify_all();
  });
  auto woken = ctx.OnCancel([sig] {
    { std::lock_guard lk(sig->mu); }
    sig->cv.notify_all();
  });
  bool asked = false;
  {
    std::unique_lock lk(sig->mu);
    sig->cv.wait(lk, [&] { return sig->asked || sig->fired == gen || ctx.Done(); });
    asked = std::exchange(sig->asked, false) && !ctx.Done();
  }
  timer->Stop();
  return asked;
}

void CrossDeviceSyncService::hubAnswered() {
  answered_at_ns_.store(EngineClock->Now().time_since_epoch().count());
  const std::string recorded = reachErr();
  if (recorded.empty() || reachErrText() != recorded) return;
  setReachErr({});
}

void CrossDeviceSyncService::noteSelfTriage() {
  self_echo_until_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>((EngineClock->Now() + kSelfEcho).time_since_epoch())
          .count());
}

void CrossDeviceSyncService::nudgeFromNotify() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(EngineClock->Now().time_since_epoch()).count();
  const int64_t until = self_echo_until_ns_.load();
  if (until == 0 || until <= now) {
    nudge();
    return;
  }
  bool expected = false;
  if (!echo_nudge_armed_.compare_exchange_strong(expected, true)) return;
  auto sig = signal_;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  EngineClock->AfterFunc(std::chrono::nanoseconds(until - now), [this, alive] {
    // The engine may be gone by then.
    if (!alive.lock()) return;
    echo_nudge_armed_.store(false);
    nudge();
  });
}

void CrossDeviceSyncService::NudgeCloudPull() {
  user_pull_.store(true);
  nudge();
}

Result<std::string> CrossDeviceSyncService::fetchLiveTicket(const Context& ctx, const std::string& hub,
                                                            const std::string& token) {
  net::Request req;
  req.method = "POST";
  req.url = hub + "/notify/ticket";
  req.headers.Set("Authorization", "Bearer " + token);
  req.timeout = std::chrono::seconds(30);
  auto resp = Router().RoundTrip(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(hubclient::StatusError(resp->status, resp->body, ""));
  auto j = ParseJSON(resp->body);
  if (!j) return Fail(j.error());
  return FoldedText(*j, "ticket");
}

Error CrossDeviceSyncService::streamNotify(const Context& ctx, const std::string& hub, const std::string& token) {
  auto [stream_ctx, cancel] = WithCancel(ctx);
  net::Request req;
  req.method = "GET";
  req.headers.Set("Accept", "text/event-stream");
  const bool sealed = sealsHub(hub);
  if (sealed) {
    auto ticket = fetchLiveTicket(stream_ctx, hub, token);
    if (!ticket) {
      cancel();
      return ticket.error();
    }
    if (ticket->empty()) {
      cancel();
      return Error::New("the sync server issued no live-signal ticket");
    }
    req.url = hub + "/relay/notify?t=" + hubclient::QueryEscape(*ticket);
  } else {
    req.url = hub + "/notify";
    req.headers.Set("Authorization", "Bearer " + token);
  }

  std::thread watchdog;
  std::string pending;
  Error line_err;
  req.on_head = [&](const net::Response& head) -> Error {
    if (head.status != 200) {
      if (sealed) return Error::New("relay stream: status " + std::to_string(head.status));
      return hubclient::StatusError(head.status, "", "");
    }
    markStreamAlive(cancel);
    watchdog = std::thread([this, c = stream_ctx] {
      for (;;) {
        const Duration left = streamSilenceLeft();
        if (!SleepFor(c, left > Duration::zero() ? std::min(left, kWatchEvery) : kWatchEvery)) return;
        if (DropStreamIfSilentFor(kWatchSilence)) return;
        tellIfStreamSilent();
      }
    });
    Cloud->headProbeDue.store(true);
    Cloud->catalogDue.store(true);
    // The hub is back: the run loop's hold on attempts after a failure
    // must not keep the cycle (the outbox's push, the pull) waiting.
    hubAnswered();
    nudge();
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLine) return Error::New("crossdevice: notify line over 64 KiB");
      // Any line, the hub's comment on a quiet stream too, is the hub
      // answering again after a silence.
      if (markStreamAlive(cancel)) hubAnswered();
      if (line.rfind("data:", 0) == 0) {
        hubAnswered();
        nudgeFromNotify();
        fireNotifyHooks();
      }
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) return Error::New("crossdevice: notify line over 64 KiB");
    return {};
  };
  auto resp = Router().RoundTrip(stream_ctx, std::move(req));
  cancel();
  if (watchdog.joinable()) watchdog.join();
  markStreamAlive(nullptr);
  if (!resp) return resp.error();
  return {};
}

void CrossDeviceSyncService::notifyLoop(const Context& parent) {
  const Context ctx = WithClock(parent, *EngineClock);
  Duration backoff = kFirstBackoff;
  TimePoint silent_since{};  // the first dial of an outage; zero: none
  while (!ctx.Done()) {
    const std::string hub = BaseURL();
    const std::string token(TrimSpace(Setting("crossdevice.access_token")));
    if (hub.empty() || token.empty() || !Enabled() || !sessionBelongsTo(hub)) {
      if (!SleepFor(ctx, kIdleCheck)) return;
      continue;
    }
    const TimePoint began = EngineClock->Now();
    Error err = streamNotify(ctx, hub, token);
    if (ctx.Done()) return;
    if (hubclient::StatusCode(err) == 401 && refreshSession(ctx, token)) {
      backoff = kFirstBackoff;
      continue;
    }
    const TimePoint now = EngineClock->Now();
    if (now - began > kLongStream) {
      backoff = kFirstBackoff;
      silent_since = TimePoint{};
      continue;
    }
    Duration wait = backoff;
    const bool silent = HubSilent(err);
    if (silent) {
      // The first sign of an outage: the run loop's next pass, not the end
      // of its turn, finds out whether the hub is gone, so that the user is
      // told while it lasts.
      if (silent_since == TimePoint{}) {
        silent_since = began;
        nudge();
      }
      if (now - silent_since < kProbeSpan) wait = std::min(wait, kProbe);
    } else {
      silent_since = TimePoint{};
    }
    // Another request reaching the hub ends the wait of an outage; a hub
    // that refuses the stream is not asked again for each of them.
    if (!silent) {
      std::lock_guard lk(redial_->mu);
      redial_->asked = false;
    }
    if (waitRedial(ctx, wait)) {
      backoff = kFirstBackoff;
      continue;
    }
    if (ctx.Done()) return;
    if (backoff < std::chrono::seconds(60)) backoff *= 2;
  }
}

}  // namespace kestiva::services::crossdevice

// Suspend and wake: a suspend shows as a jump between the wall clock and
// the monotonic clock. After one, the network and the hub often need a few
// seconds, so ordinary reach errors are held back for a 45 s grace and only
// reported if they outlast it. Errors that ask the user to act are never
// held.
#include "core/base/log.h"
#include "core/services/crossdevice/router.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace {

constexpr Duration kSuspendJump = std::chrono::seconds(30);
constexpr Duration kWakeGrace = std::chrono::seconds(45);

long long Seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

Duration CrossDeviceSyncService::currentDrift(TimePoint now) {
  if (Drift) return Drift(now);
  std::lock_guard lk(wake_.mu);
  const auto steady = std::chrono::steady_clock::now();
  if (!drift_origin_set_) {
    drift_origin_set_ = true;
    origin_steady_ = steady;
    origin_wall_ = now;
  }
  return std::chrono::duration_cast<Duration>((now - origin_wall_) - (steady - origin_steady_));
}

bool CrossDeviceSyncService::observeSuspend(TimePoint now) {
  const Duration drift = currentDrift(now);
  Duration jump;
  {
    std::lock_guard lk(wake_.mu);
    jump = drift - wake_.last_drift;
    wake_.last_drift = drift;
  }
  if (jump < kSuspendJump) return false;
  Logf("crossdevice: resumed after ~%llds suspended \xE2\x80\x94 wake recovery", Seconds(jump));
  beginWakeGrace(now);
  return true;
}

void CrossDeviceSyncService::beginWakeGrace(TimePoint now) {
  {
    std::lock_guard lk(wake_.mu);
    wake_.until = now + kWakeGrace;
  }
  force_probe_.store(true);
}

bool CrossDeviceSyncService::inWakeGrace(TimePoint now) {
  std::lock_guard lk(wake_.mu);
  return wake_.until != TimePoint{} && now < wake_.until;
}

Error CrossDeviceSyncService::wakeHeldErr() {
  std::lock_guard lk(wake_.mu);
  return wake_.held;
}

bool CrossDeviceSyncService::holdForWake(const Error& err) {
  if (!err) return false;
  if (!ActionableReachMessage(err).empty()) return false;
  const TimePoint now = EngineClock->Now();
  observeSuspend(now);
  if (!inWakeGrace(now)) return false;
  // The grace does not hide a state the user already sees.
  if (!reachErr().empty()) return false;
  std::lock_guard lk(wake_.mu);
  wake_.held = err;
  return true;
}

void CrossDeviceSyncService::clearWakeHeld() {
  std::lock_guard lk(wake_.mu);
  wake_.held = {};
}

void CrossDeviceSyncService::settleWakeGrace(TimePoint now) {
  Error held;
  {
    std::lock_guard lk(wake_.mu);
    if (wake_.until == TimePoint{} || now < wake_.until) return;
    held = wake_.held;
    wake_.until = TimePoint{};
    wake_.held = {};
  }
  if (!held) return;
  Logf("crossdevice: still unreachable after wake grace (%llds)", Seconds(kWakeGrace));
  setReachErr(held);
}

void CrossDeviceSyncService::RecoverAfterWake() {
  DropStreamIfSilentFor(Duration::zero());
  Requester()->CloseIdleConnections();
  HubTransportClient().CloseIdleConnections();
  beginWakeGrace(EngineClock->Now());
  nudge();
}

}  // namespace kestiva::services::crossdevice

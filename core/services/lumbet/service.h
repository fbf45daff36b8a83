// LumbetService: the desktop side of the phone companion. The settings
// screen switches it on and off, reads its status, mints pairing codes and
// makes this computer the one that answers the phone. While this computer
// holds the hub's responder lease, a push loop uploads the sealed glance
// snapshot and a command loop runs the commands phones queued at the hub
// and posts the sealed answers back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/services/lumbet/address.h"
#include "core/services/lumbet/builder.h"
#include "core/services/lumbet/commands.h"
#include "core/services/lumbet/hublink.h"
#include "core/services/lumbet/relay_standing.h"
#include "core/wire/lumbet_command.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::lumbet {

inline constexpr int64_t kLeaseTTLMs = 120000;
inline constexpr Duration kLeaseRenewBefore = std::chrono::seconds(30);
inline constexpr Duration kFirstPush = std::chrono::seconds(15);
inline constexpr Duration kPushEvery = std::chrono::seconds(180);
inline constexpr Duration kDrainEvery = std::chrono::seconds(15);
// How long a verdict on whether the hub builds snapshots itself is kept.
inline constexpr Duration kHubBuildsCheckedFor = std::chrono::seconds(180);

extern const char kHubStarting[];  // "your local sync server is still starting — try again in a moment"

// A loop's wake-up: a nudge (kept until taken, at most one), the loop's
// timer or the end of its context.
class LoopWake : public std::enable_shared_from_this<LoopWake> {
 public:
  void Notify();
  // Waits for a nudge, `d` on the context's clock, or the end of `ctx`
  // (false).
  bool Wait(const Context& ctx, Duration d);
  // The loop waits and no nudge is pending.
  bool Blocked();
  bool TakePending();

 private:
  std::mutex mu_;  // guards the flags
  std::condition_variable cv_;
  bool pending_ = false, blocked_ = false;
  uint64_t wait_gen_ = 0, fired_gen_ = 0;  // a timer counts for its own wait only
};

struct LumbetStatusInfo {
  bool Enabled = false;
  int64_t PhonesPaired = 0;
  bool Paired = false, HasKey = false;
  std::string PairURL;
  bool Answering = false;
  std::string ResponderName, PairPin;
  // Set when a pairing link would not reach this computer's hub (it has no
  // public address on the relay): what is wrong, the relay's own reason
  // when there is one, and what to do.
  std::string PairProblem, PairProblemDetail, PairProblemAdvice;
};
OrderedJson ToJSON(const LumbetStatusInfo& s);

// Why a pairing link cannot reach this computer's hub while its relay
// registration fails, in the user's words, from the registration's error.
std::string relayTroubleWords(const RelayStanding& r);

class LumbetService {
 public:
  LumbetService() = default;
  // Ends the loops and waits for them.
  ~LumbetService();
  LumbetService(const LumbetService&) = delete;
  LumbetService& operator=(const LumbetService&) = delete;

  // ---- Set before `start`.
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<LumbetHubLink> Link;  // null: no cross-device plane
  std::shared_ptr<LumbetBuilder> Builder;
  LumbetCommandHost Commands;
  AddressEnv Env = ProcessAddressEnv();
  // This computer's own hub and the relay: where it stands there, and
  // registering it again. Unset: no hub is hosted here.
  std::function<RelayStanding()> Relay;
  std::function<Error()> RegisterRelay;

  // ---- Bound to the frontend.
  Error EnableLumbet();
  Error DisableLumbet();
  LumbetStatusInfo LumbetStatus();
  Error ClaimLumbetResponder();
  Result<std::string> GenerateLumbetPairCode();
  // Registers this computer's hub with the relay again (Settings › Phone's
  // Try again while a pairing link cannot reach it).
  Error RetryRelayRegistration();
  void PushLumbetNow() { trigger_->Notify(); }

  // ---- Internal.
  bool enabled();
  bool ensureLumbetLease(const Context& ctx, bool force);
  std::string lumbetURL();

  // Starts the push and command loops once; they end with `ctx`.
  void start(const Context& ctx);
  // Ends the loops (as the end of their context does) and waits for them.
  void Stop();
  Error PushLumbetSnapshot(const Context& ctx);
  Result<std::vector<int64_t>> enabledGroupIDs();
  void drainCommands(const Context& ctx);
  void handleCommand(const Context& ctx, const std::string& key, int64_t id, const std::string& blob);
  wire::LumbetResult executeCommandBlob(const Context& ctx, const std::string& key, const std::string& blob);
  wire::LumbetResult dispatchCommand(const Context& ctx, const wire::LumbetCommand& cmd);

  // Whether the loops may act at all (lease aside): the switch is "1", a
  // hub address, a session and the data key exist, and the hub does not
  // build snapshots itself.
  bool gateOpen(const Context& ctx);
  // The hub builds the phone's snapshots itself: the snapshot it stores
  // carries "caps" and its "/lumbet/rpc" route exists.
  bool hubBuildsSnapshots(const Context& ctx);

  // The passes each loop finished (tests wait on them).
  int64_t PushPasses() const { return push_passes_.load(); }
  int64_t DrainPasses() const { return drain_passes_.load(); }
  // The push loop sleeps with no nudge waiting.
  bool PushIdle() { return trigger_->Blocked(); }
  // Takes a waiting push nudge (tests of what nudges, without the loops).
  bool TakePushNudge() { return trigger_->TakePending(); }
  void NudgeCommands() { cmd_trigger_->Notify(); }

 private:
  void pushLoop(const Context& ctx);
  void commandLoop(const Context& ctx);
  bool leaseHeldNow(TimePoint now);
  bool hasLink() const { return Link != nullptr; }

  // leaseMu: the three lease fields; no hub request is made while held.
  std::mutex lease_mu_;
  bool lease_held_ = false;
  TimePoint lease_until_{};
  std::string lease_owner_id_;

  // Capacity-1 wake-ups: nudges coalesce into one pass.
  std::shared_ptr<LoopWake> trigger_ = std::make_shared<LoopWake>();
  std::shared_ptr<LoopWake> cmd_trigger_ = std::make_shared<LoopWake>();

  std::mutex gate_mu_;  // guards the verdict on the hub's own builds
  bool hub_builds_ = false;
  TimePoint hub_builds_at_{};
  bool hub_builds_known_ = false;

  std::mutex upload_mu_;  // guards refused_size_, last_dropped_
  size_t refused_size_ = 0;  // the size of an upload the hub refused as too large; 0: none
  int last_dropped_ = 0;     // custom tab pages the last build left out (logged when it changes)

  std::once_flag start_once_;
  std::mutex threads_mu_;  // guards threads_, stop_
  std::vector<std::thread> threads_;
  CancelFunc stop_;
  std::atomic<int64_t> push_passes_{0}, drain_passes_{0};
};

}  // namespace kestiva::services::lumbet

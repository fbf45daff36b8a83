// Hub execution of phone commands: the queue's background drain, the
// direct call, and the fixed order of stages that one opened command
// passes. The phone seals every command with the user's data key; the hub
// opens it only here, under a private copy of that key, and seals the
// answer back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"

namespace kestiva::server::cloudsync {

inline constexpr int kLumbetDrainBatch = 50;
inline constexpr int64_t kLumbetHubLeaseMs = 120000;
inline constexpr std::string_view kLumbetHubOwner = "kestiva-hub";
inline constexpr Duration kLumbetCommandBound = std::chrono::seconds(60);
// The answer a phone sees when a stage failed unexpectedly.
inline constexpr std::string_view kLumbetInternalError =
    R"({"ok":false,"error":"Kestiva hit an internal error. Try again."})";

// True only for a JSON object whose "ok" is true.
bool lumbetResultOK(std::string_view answer);

// One command on its way through the stages: the user and the private
// copy of the data key (valid for the call only), the plain command and
// its bound.
struct LumbetCall {
  Context ctx;
  const LumbetUser* user = nullptr;
  std::string_view key;
  std::string_view plain;
  // The thread half of "open": no model, snapshot, uploads or tool host.
  bool bare = false;
};

class LumbetExec {
 public:
  // A stage answers the commands it claims; nullopt: not claimed.
  using Stage = std::function<std::optional<std::string>(const LumbetCall& call)>;
  // The last stage (the tool-using executor): every kind no earlier
  // stage claimed.
  using Tools = std::function<Result<std::string>(const LumbetCall& call)>;
  // The stages between "open" and the tools, in the order they are
  // offered a command.
  enum class Slot { kReader = 0, kAgentAction, kAvailability, kReceipts, kLearning, kCount };

  // `spawn` runs a drain on a task of the caller's (the engine's).
  LumbetExec(Lumbet& lumbet, std::function<void(std::function<void()>)> spawn);

  void setStage(Slot slot, Stage stage);
  void setTools(Tools tools);
  // Whether something answers at that slot / as the tools.
  bool hasStage(Slot slot);
  // The stage at that slot (empty: none), for a caller that runs one kind
  // of command outside the dispatch (the hub AI's approved proposals).
  Stage stage(Slot slot);
  bool hasTools();
  // Sees every command but "open" before any stage runs, and gives what to
  // run once the reader stage or the tools answered it with "ok" true
  // (empty: nothing).
  using Around = std::function<std::function<void()>(const LumbetCall& call)>;
  void setAround(Around around);
  // What follows a command the tools answered with "ok" true, looked up
  // before they run: `first` before the ask answer is recorded, `then`
  // after it; either may be empty.
  struct FollowUps {
    std::function<void()> first, then;
  };
  using ToolsAround = std::function<FollowUps(const LumbetCall& call)>;
  void setToolsAround(ToolsAround around);

  // Switches execution on (never off again) and kicks a drain for every
  // loaded user, so commands queued before a restart are answered
  // without waiting for the next one.
  void enable(Lumbet::Logger log);
  bool enabled() { return lumbet_.executeOn(); }
  // Asks for a drain of the user's queue; returns at once. Kicks during a
  // drain collapse into one more pass.
  void kick(const std::string& user_id);
  // A user's state loaded: its queue may hold commands from before.
  void userLoaded(const std::string& user_id);
  // One pass: up to 50 commands, oldest first, each answered.
  void drain(const std::string& user_id);
  // Opens, dispatches and seals one command. Errors: "no DEK",
  // "decrypt: %w", "encrypt result: %w", "execute: %w".
  Result<std::string> exec(const Context& ctx, const LumbetUser& user, std::string_view sealed);
  // The direct call: the user's state is loaded on demand; the fixed
  // error api::ErrLumbetHubExecutionOff only while execution is off.
  Result<std::string> rpc(const Context& ctx, const std::string& user_id, std::string_view sealed);

  // "open": the conversation and its reader extras in one answer.
  std::optional<std::string> openCommand(const LumbetCall& call);
  // "refresh" with "withSnapshot": the stored snapshot, opened, in the
  // answer (or "unchanged"); any other answer as it is.
  std::string refreshWithSnapshot(const LumbetCall& call, std::string answer);

 private:
  Result<std::string> dispatch(const LumbetCall& call);
  void runDrains(const std::string& user_id);

  Lumbet& lumbet_;
  std::function<void(std::function<void()>)> spawn_;
  std::mutex stagesMu_;  // guards stages_, tools_, around_, toolsAround_
  Stage stages_[static_cast<int>(Slot::kCount)];
  Tools tools_;
  Around around_;
  ToolsAround toolsAround_;
  std::mutex mu_;  // the per-user drain marks
  std::map<std::string, bool> running_, rerun_;
};

// What the hub's stages make of an opened command without carrying it
// out: empty when one of them takes it as it reads (each stage with its
// own reader, offered in the dispatch's order), else the refusal the phone
// would be answered with. `ai_kind` names the kinds the hub AI's stages
// take, which the hub installs with its AI.
std::string lumbetCommandRefusal(std::string_view plain, const std::function<bool(std::string_view)>& ai_kind);

}  // namespace kestiva::server::cloudsync

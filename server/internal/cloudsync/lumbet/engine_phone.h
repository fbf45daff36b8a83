// The phone companion as the engine holds it: the component over the
// engine's users, its executor, its reader commands and its snapshot
// builds, with the hooks the hub program installs for them. Made once by
// AttachPhone; the engine's own files see it only as its PhoneCompanion.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/engine.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"

namespace kestiva::services::agenttools {
class AgentToolHost;
class ToolRegistry;
}

namespace kestiva::server::cloudsync {

class EnginePhone final : public PhoneCompanion {
 public:
  explicit EnginePhone(Engine& engine) : engine_(engine) {}
  EnginePhone(const EnginePhone&) = delete;
  EnginePhone& operator=(const EnginePhone&) = delete;

  // ---- Hooks of the start-up, set before the engine is used; unset ones
  // are skipped.
  // The important-mail report (the phone's Web Push sender); unset: no
  // mail is chosen for announcing.
  std::function<void(const std::string& user_id, const std::string& source,
                     const std::vector<LumbetImportantMail>& mails)>
      OnImportantMail;
  // The hub AI's part of the phone's commands: a group's model for the
  // phone's questions, and the edition AI run on each edition the hub
  // builds for the phone (cached summaries and topics, a background run
  // for what is missing). Unset: questions refuse, editions carry no AI.
  std::function<std::shared_ptr<const agent::llm::Completer>(const std::string& user_id, int64_t group_id)> Model;
  std::function<void(const Context& ctx, const std::string& user_id, services::edition::FeedEdition& e)> EditionAI;
  // The assistant's tools for the user's phone questions and the host
  // that answers their free/busy; unset or null: the process's table, no
  // free/busy.
  struct AskTools {
    std::shared_ptr<services::agenttools::AgentToolHost> host;
    std::shared_ptr<const services::agenttools::ToolRegistry> tools;
  };
  std::function<AskTools(const std::string& user_id)> Tools;
  // Told of each phone command the tool-using stage carried out (its
  // answer was ok), with the command's plain text; unset: nothing.
  std::function<void(const std::string& user_id, std::string_view command)> CommandDone;
  // Capability words answered outside the engine (the start-up's API
  // routes).
  std::set<std::string, std::less<>> OutsideCaps;
  // How long an invitation card waits for its message to be read on
  // demand (tests shorten it); the read itself runs on.
  Duration InvitationWait = kReaderInvitationWait;

  // ---- Switches.
  // Hub execution of phone commands (lumbet_exec.h): off until enabled,
  // never off again. A null logger means the process log.
  void EnableExecute(Lumbet::Logger log);
  // Hub-built phone snapshots (lumbet_schedule.cc): switched on once by
  // the start-up; a null logger means the process log.
  void EnableSnapshots(Lumbet::Logger log);
  // Whether this hub answers what the phone's capability word gates
  // (lumbet_caps.cc): execution on and every command of the word claimed.
  bool CapWired(std::string_view word);

  // ---- What the engine asks of it.
  void KickSnapshot(const std::string& user_id, bool soon) override { lumbet->kickSnapshot(user_id, soon); }
  void StopSnapshots() override { snapshots.reset(); }
  void UserLoaded(const std::string& user_id) override { exec->userLoaded(user_id); }
  void KickExecute(const std::string& user_id) override { exec->kick(user_id); }
  Result<std::string> RPC(const Context& ctx, const std::string& user_id, const std::string& blob) override {
    return exec->rpc(ctx, user_id, blob);
  }

  // ---- Its parts, made by AttachPhone (snapshots by EnableSnapshots).
  // Destroyed in the reverse order: the builds first, then the executor
  // (its reader stage calls into the reader), the component, the store
  // the phone keeps, the users, and last the hooks above, which all of
  // them call.
  std::unique_ptr<LumbetUsers> users;
  std::unique_ptr<LumbetStore> storeOwned;
  std::unique_ptr<Lumbet> lumbet;
  std::unique_ptr<LumbetReader> reader;
  std::unique_ptr<LumbetExec> exec;
  std::unique_ptr<LumbetSnapshots> snapshots;

 private:
  Engine& engine_;
};

// Gives the engine its phone companion over `store`, the hub store's
// phone slice (the start-up's adaptor, a test's MemoryLumbetStore), once
// and before the engine is used; the engine's phone companion after.
// A null store gives none.
EnginePhone* AttachPhone(Engine& engine, LumbetStore* store);
// The same, the phone keeping the store; a store given to an engine that
// has a phone already is dropped.
EnginePhone* AttachPhone(Engine& engine, std::unique_ptr<LumbetStore> store);
// The engine's phone companion; null while none is attached.
EnginePhone* PhoneOf(const Engine& engine);

}  // namespace kestiva::server::cloudsync

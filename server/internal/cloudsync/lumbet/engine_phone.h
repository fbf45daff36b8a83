// The phone companion as the engine holds it: the component over the
// engine's users, its executor, its reader commands and its snapshot
// builds, made once by Engine::setLumbetStore.
#pragma once

#include <memory>
#include <string>

#include "server/internal/api/engine.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"

namespace kestiva::server::cloudsync {

class EnginePhone final : public PhoneCompanion {
 public:
  void KickSnapshot(const std::string& user_id) override { lumbet->kickSnapshot(user_id); }
  void StopSnapshots() override { snapshots.reset(); }
  void UserLoaded(const std::string& user_id) override { exec->userLoaded(user_id); }
  void KickExecute(const std::string& user_id) override { exec->kick(user_id); }
  Result<std::string> RPC(const Context& ctx, const std::string& user_id, const std::string& blob) override {
    return exec->rpc(ctx, user_id, blob);
  }

  // Destroyed in the reverse order: the builds first, then the executor
  // (its reader stage calls into the reader), the component, the store
  // the engine keeps and the users.
  std::unique_ptr<LumbetUsers> users;
  std::unique_ptr<LumbetStore> storeOwned;
  std::unique_ptr<Lumbet> lumbet;
  std::unique_ptr<LumbetReader> reader;
  std::unique_ptr<LumbetExec> exec;
  std::unique_ptr<LumbetSnapshots> snapshots;
};

}  // namespace kestiva::server::cloudsync

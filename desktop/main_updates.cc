// The updates area of the program: self-update and the daily usage ping.
#include "core/base/text.h"
#include "core/services/detached/detached.h"
#include "core/services/update/update.h"
#include "core/usageping/usageping.h"
#include "core/version/version.h"
#include "desktop/internal/localsync/localhub.h"
#include "desktop/internal/shell/app.h"
#include "desktop/main_wiring.h"

namespace kestiva::desktop {

std::shared_ptr<services::update::UpdateService> MakeUpdater(std::shared_ptr<db::Database> database,
                                                             std::shared_ptr<events::Emitter> events,
                                                             std::shared_ptr<localsync::LocalHub> local_hub,
                                                             const std::atomic<shell::App*>* app) {
  std::shared_ptr<services::update::UpdateService> updater =
      services::update::UpdateService::New(std::move(database), std::move(events));
  updater->BeforeRestart = [local_hub] { local_hub->BeforeRestart(); };
  updater->AfterRestartFailed = [local_hub] { local_hub->AfterRestartFailed(); };
  updater->ExitForRestart = [app] {
    if (shell::App* a = app->load()) a->Quit();
  };
  return updater;
}

void StartUsagePing(std::shared_ptr<db::Database> database) {
  auto env = [](const char* name) { return version::GetEnv(name); };
  const std::string ping_version =
      usageping::BuildPingVersion(version::Configured(), std::string(TrimSpace(version::Version())));
  if (usageping::ShouldRun(env, ping_version)) {
    std::shared_ptr<usageping::Pinger> pinger =
        usageping::New(std::make_shared<usageping::DatabaseStore>(database), ping_version, env);
    services::GoDetached("global", "usage ping", [pinger](const Context& ctx) { pinger->Run(ctx); });
  }
}

}  // namespace kestiva::desktop

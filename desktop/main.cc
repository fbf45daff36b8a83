// The kestiva program: the desktop window over the bound services.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/base/context.h"
#include "core/base/log.h"
#include "desktop/bindings.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/sigguard.h"
#include "desktop/internal/shell/spell.h"
#include "desktop/internal/shell/startup.h"

using namespace kestiva;

int main(int argc, char** argv) {
  if (shell::WantsVersion(argc, argv)) {
    shell::printVersion();
    return 0;
  }
  auto [background, stop_background] = WithCancel(Context());
  std::jthread signal_guard = shell::StartWebKitSignalGuard(background);

  std::optional<double> zoom;
  if (const char* raw = std::getenv("KESTIVA_UI_ZOOM")) zoom = shell::ParseUIZoom(raw);

  shell::Registry registry;
  shell::AppOptions opts;
  opts.services = &registry;
  opts.assets = shell::ResourceAssets("/app/kestiva/frontend");
  // No settings store is wired yet, so the theme reads as unset (light).
  opts.window.background = shell::WindowBackground(shell::readWindowTheme(nullptr));
  shell::App* app_ptr = nullptr;
  std::atomic<bool> runtime_seen{false};
  opts.on_runtime_ready = [&] {
    // Once per process: a page reload keeps the zoom and the spell checker.
    if (runtime_seen.exchange(true)) return;
    if (zoom) app_ptr->SetZoom(*zoom);
    shell::EnableSpellChecking();
  };
  opts.on_shutdown = [&] { stop_background(); };
  shell::App app(std::move(opts));
  app_ptr = &app;
  if (Error err = desktop::BindServices(registry, &app)) {
    std::fprintf(stderr, "kestiva: %s\n", err.Message().c_str());
    return 1;
  }
  Error err = app.Run(argc, argv);
  stop_background();
  if (err) {
    std::fprintf(stderr, "kestiva: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

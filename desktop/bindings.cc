#include "desktop/bindings.h"

#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/services.h"
#include "desktop/internal/uiloop/liveness.h"

namespace kestiva::desktop {

Error BindServices(shell::Registry& registry, shell::App* app, uiloop::UILiveness* liveness) {
  if (Error err = shell::BindShellServices(registry, app)) return err;
  // The page's heartbeat, every 5 s with its visibility ("visible" or
  // "hidden"); the web-view watchdog reads it.
  shell::Bind(registry, "shell", "UILiveness", "Ping", [liveness](std::string visibility) -> Error {
    return liveness ? liveness->Ping(visibility) : Error();
  });
  return registry.Err();
}

}  // namespace kestiva::desktop

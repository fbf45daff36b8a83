#include "desktop/bindings.h"

#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/services.h"

namespace kestiva::desktop {

Error BindServices(shell::Registry& registry, shell::App* app) {
  if (Error err = shell::BindShellServices(registry, app)) return err;
  return registry.Err();
}

}  // namespace kestiva::desktop

// The engine as the hub program builds it: the engine, and the hub
// calendar over it, which the engine's own files reach only through the
// EngineCalendar it is given here.
#include "server/internal/cloudsync/calendar_api.h"
#include "server/internal/cloudsync/engine.h"

namespace kestiva::server::cloudsync {

std::unique_ptr<Engine> NewEngine(HubStore* store, Sealer* sealer, std::string data_dir) {
  auto engine = std::make_unique<Engine>(store, sealer, std::move(data_dir));
  installCalendarHooks(*engine);
  return engine;
}

}  // namespace kestiva::server::cloudsync

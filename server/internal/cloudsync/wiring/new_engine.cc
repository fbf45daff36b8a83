// The engine over a store and a sealer of the caller's, with the hub
// calendar and the replay of synced records, which the engine's own files
// reach only through the EngineCalendar and RecordReplay it is given here.
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/wiring/store_adaptor.h"

namespace kestiva::server::cloudsync {

std::unique_ptr<Engine> NewEngine(HubStore* store, Sealer* sealer, std::string data_dir) {
  auto engine = std::make_unique<Engine>(store, sealer, std::move(data_dir));
  installCalendarHooks(*engine);
  AttachReplay(*engine);
  return engine;
}

}  // namespace kestiva::server::cloudsync

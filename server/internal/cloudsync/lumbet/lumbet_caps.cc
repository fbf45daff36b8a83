// The phone enables a feature only when the snapshot names its word, so
// a word is listed only when every command behind it has a handler here.
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"

namespace kestiva::server::cloudsync {

namespace {

// Works out whether a capability word may be announced to the phone. A static table ties a word to
// the kind of component that answers it, and CapWired turns that kind into a check on the
// executor's tools and stages, the reader's routes or the OutsideCaps set. The check runs afresh
// on every call, so a word comes and goes as handlers are installed or removed.
enum class Answerer { kOpen, kTools, kReader, kAgentAction, kAvailability, kReceipts, kOutside };

struct CapNeeds {
  std::string_view word;
  Answerer by;
  std::vector<std::string_view> kinds;  // the reader's kinds
};

const std::vector<CapNeeds>& capNeeds() {
  static const std::vector<CapNeeds> t = {
      {"open", Answerer::kOpen, {}},
      {"sendstate", Answerer::kTools, {}},
      {"daylabel", Answerer::kReader, {"day_label"}},
      {"tasks", Answerer::kReader, {"task_add", "task_state"}},
      {"emailtask", Answerer::kReader, {"task_add", "task_suggest"}},
      {"tasksuggest", Answerer::kReader, {"task_suggest_dismiss"}},
      {"eventwrite", Answerer::kReader, {"event_create", "event_update", "event_delete"}},
      {"calvis", Answerer::kReader, {"calendar_visible"}},
      {"freebusy", Answerer::kReader, {"freebusy"}},
      {"images", Answerer::kReader, {"images_sender"}},
      {"trackers", Answerer::kReader, {"trackers_sender"}},
      {"notes", Answerer::kReader, {"note_set"}},
      {"setaside", Answerer::kReader, {"set_aside"}},
      {"availability", Answerer::kAvailability, {}},
      {"agentactions", Answerer::kAgentAction, {}},
      {"focusask", Answerer::kTools, {}},
      {"joinapprove", Answerer::kOutside, {}},
      {"dismissask", Answerer::kReader, {"dismiss_ask"}},
      {"edition", Answerer::kTools, {}},
      {"receipts", Answerer::kReceipts, {}},
  };
  return t;
}

}  // namespace

// Words are compared exactly, so "Open" does not match "open". Before execution is on, every word
// is refused, including one already in OutsideCaps.
bool EnginePhone::CapWired(std::string_view word) {
  Lumbet* l = lumbet.get();
  if (!l || !exec || !l->executeOn()) return false;
  for (const auto& c : capNeeds()) {
    if (c.word != word) continue;
    switch (c.by) {
      case Answerer::kOpen:
      case Answerer::kTools:
        return exec->hasTools();
      case Answerer::kAgentAction:
        return exec->hasStage(LumbetExec::Slot::kAgentAction);
      case Answerer::kAvailability:
        return exec->hasStage(LumbetExec::Slot::kAvailability);
      case Answerer::kReceipts:
        return exec->hasStage(LumbetExec::Slot::kReceipts);
      case Answerer::kOutside:
        // Nothing in the executor can vouch for this word, so its presence in OutsideCaps decides.
        return OutsideCaps.count(word) > 0;
      case Answerer::kReader:
        if (!reader || !exec->hasStage(LumbetExec::Slot::kReader)) return false;
        // One unrouted kind withdraws the whole word. Clearing the "task_add" route, for example,
        // takes away both "tasks" and "emailtask", because both rows list it.
        for (auto k : c.kinds) {
          if (!reader->routed(k)) return false;
        }
        return true;
    }
  }
  // A word without a row in the table is never announced.
  return false;
}

}  // namespace kestiva::server::cloudsync

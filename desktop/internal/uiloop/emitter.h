// ShellEmitter: the desktop's Emitter. Every event for the web frontend
// passes through Emit, which never blocks its caller.
//
// Per event, Emit delivers, holds back and merges, or drops:
//  - a live-task count above the hard ceiling drops every emit;
//  - coalesced names ("emails:new", "tasks:update", "view:invalidated", ...)
//    pass a leading-edge throttle of 100 ms per name: the first emit of a
//    quiet name is queued at once, later ones inside the window are merged
//    and queued together when the window ends; while the page is behind,
//    the breaker parks them (merged, not counted as drops) until a
//    coalesced emit finds the page caught up, which flushes them all;
//  - discrete names ("sync:active", "inbox:refresh") are dropped while the
//    page is behind;
//  - everything else is queued.
// One bounded queue feeds one dispatch worker, which hands each event to the
// page and then waits, bounded, for the main loop to drain behind it
// (MainThreadGuard::AwaitMainThread). Every drop is counted; the 1st and
// every 100th is logged.
//
// One instance lives for the whole process; the start-up wires the delivery
// to App::Emit and the focus flag to the window's focus events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/events/emitter.h"
#include "desktop/internal/uiloop/mainthread.h"
#include "desktop/internal/uiloop/settings.h"

namespace kestiva::uiloop {

struct ShellEmitterOptions {
  EmitterSettings settings;
  MainThreadGuard* main_thread = nullptr;  // required; outlives the emitter
  Clock* clock = nullptr;                  // RealClock() when null
  LiveTaskCounter live_tasks;              // LiveTaskCount when empty
};

class ShellEmitter final : public events::Emitter {
 public:
  explicit ShellEmitter(ShellEmitterOptions options);
  // Stops the dispatch worker; queued events are discarded.
  ~ShellEmitter() override;
  ShellEmitter(const ShellEmitter&) = delete;
  ShellEmitter& operator=(const ShellEmitter&) = delete;

  void Emit(const std::string& name, const nlohmann::json& payload) override;
  bool IsAppFocused() const override;
  // The main window gained (true) or lost (false) the keyboard focus.
  void SetAppFocused(bool focused);

  // Pushes one event to the page without waiting (App::Emit): the name and
  // the JSON text of the payload; when a merge combined several payload
  // values, a JSON array of them. Until one is set, delivered events are
  // discarded silently.
  using Deliver = std::function<void(const std::string& name, const std::string& payload_json)>;
  void SetDeliver(Deliver deliver);

  // Called with the name of every emit, also of those dropped; none removes.
  void SetEmitObserver(std::function<void(const std::string& name)> observer);

  size_t EmitQueueSize() const;    // capacity of the dispatch queue
  size_t EmitQueueLength() const;  // events waiting in it now
  uint64_t DropCount() const;
  // Counts and logs one dropped emit.
  void RecordEmitDrop(const std::string& name, const std::string& reason);
  // A delivery has run for at least the stall threshold.
  bool EmitStalled() const;
  // Stalled, the main thread wedged, or more live tasks than the breaker
  // threshold.
  bool WebviewBehind() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kestiva::uiloop

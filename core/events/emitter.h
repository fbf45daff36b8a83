// The one way services raise events for the web frontend.
//
// Every service of both programs holds an Emitter. The desktop hands its
// services the shell's emitter, which throttles and bounds delivery to the
// page; the hub, which has no window, hands them Noop. Event names are an
// area, a colon and an event in lower case ("emails:new"); the payload is one
// JSON value, as a rule an object.
//
// The payload is a const reference to a forward-declared nlohmann::json, so
// that including this header does not pull the full JSON header into every
// service; callers that build payloads include core/base/json.h themselves.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestiva::events {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Hands the event on; never blocks on the page and never fails.
  virtual void Emit(const std::string& name, const nlohmann::json& payload) = 0;
  // True while the desktop window has the keyboard focus: callers skip
  // desktop notifications and postpone background work then.
  virtual bool IsAppFocused() const = 0;
};

// Sends nothing and is never focused: for places without a window.
class Noop final : public Emitter {
 public:
  void Emit(const std::string&, const nlohmann::json&) override {}
  bool IsAppFocused() const override { return false; }
};

}  // namespace kestiva::events

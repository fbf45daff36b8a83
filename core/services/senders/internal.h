// Shared by the files of the sender features and their tests.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/json.h"
#include "core/events/emitter.h"

namespace kestiva::services::senders {

inline long long ll(int64_t v) { return static_cast<long long>(v); }
inline const char* C(const std::string& s) { return s.c_str(); }

// The event, when there is an emitter.
inline void EmitTo(events::Emitter* e, const std::string& name, const Json& payload) {
  if (e) e->Emit(name, payload);
}

}  // namespace kestiva::services::senders

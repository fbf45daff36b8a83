// Shared by the files of the sender features and their tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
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

// Keys of passes in progress in this process: a second pass for the same
// key is not started while one runs.
class RunningKeys {
 public:
  bool TryAdd(const std::string& key) {
    std::lock_guard lk(mu_);
    return keys_.insert(key).second;
  }
  void Remove(const std::string& key) {
    std::lock_guard lk(mu_);
    keys_.erase(key);
  }

 private:
  std::mutex mu_;  // guards keys_
  std::set<std::string> keys_;
};

}  // namespace kestiva::services::senders

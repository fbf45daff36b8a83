// The folders package's own helpers, shared by its .cc files and tests.
// Nothing outside core/services/sync/folders includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/db/accounts/sync_events.h"
#include "core/services/sync/folders/folders.h"

namespace kestiva::services::sync::folders {

// One sync event for the monitoring view, written when it goes out of
// scope (on every way out of a folder step) when the Env records events.
class SyncEventRecorder {
 public:
  SyncEventRecorder(const Env& env, int64_t account_id, int64_t folder_id, std::string op);
  ~SyncEventRecorder();
  SyncEventRecorder(const SyncEventRecorder&) = delete;
  SyncEventRecorder& operator=(const SyncEventRecorder&) = delete;

  db::SyncEvent& ev() { return ev_; }
  void Fail(const Error& err) { err_ = err; }

 private:
  const Env& env_;
  TimePoint start_;
  db::SyncEvent ev_;
  Error err_;
};

// Hands the event to the Env's emitter, when there is one.
void Emit(const Env& env, const std::string& name, const Json& payload);

inline long long ll(int64_t v) { return static_cast<long long>(v); }

// A Message-ID as a folder index lists it (mailprovider::IndexedMessage):
// without angle brackets, lower case.
std::string NormalizedMessageID(std::string_view id);

// A decimal identity as a number; nullopt when it is not one.
std::optional<int64_t> identityNumber(const std::string& identity);

}  // namespace kestiva::services::sync::folders

// Small readers the cloud mirror's files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/services/cloudpull/puller.h"

namespace kestiva::services::cloudpull {

// A member of a hub answer; absent, null or of another type: `fallback`.
template <class T>
T Field(const nlohmann::json& j, const char* key, T fallback = T()) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return CheckedGet<T>(*it);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Applies rows[begin, end) in order, in groups that each take one
// bulk-priority write transaction, with what each row does the same as
// CloudPuller::ingestCloudMailErr. A row that fails undoes only its own
// writes and ends its group: the rows before it commit. A group ends early
// too when a foreground write is waiting, so that it goes next. `done`
// hears every applied row in order, after its group committed (outside any
// transaction), and returns false to stop there; the rows after the one it
// stopped at are not applied.
void ingestCloudRows(CloudPuller& p, const Context& ctx, const db::Account& account,
                     const std::vector<db::CloudMailRow>& rows, size_t begin, size_t end, const tabs::catContext& cat,
                     const std::function<bool(size_t, const Result<CloudPuller::Ingested>&)>& done);

inline int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace kestiva::services::cloudpull

// What the desktop asks of the sync server for the AI work of a group that
// the server runs. Absent until the desktop is paired with a server; the
// stored, synced copies answer meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::agent {

class ThreadSummaryViaServer {
 public:
  virtual ~ThreadSummaryViaServer() = default;
  // POST /agent/thread-summary {"account": the group's first cloud-mode
  // account, "threadKey", "refresh" (left out when false)}; the JSON text of
  // the summary object the server answers, nullopt when it answers null.
  // "thread-summary: thread key required" for a blank key.
  virtual Result<std::optional<std::string>> ThreadSummary(const Context& ctx, int64_t group_id,
                                                           const std::string& thread_key, bool refresh) = 0;
};

}  // namespace kestiva::agent

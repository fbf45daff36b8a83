// The sync server's secret store as the AI settings use it: API keys
// travel between the user's devices only through it, never in records.
// Absent until the desktop is paired with a sync server.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"

namespace kestiva::services::ai {

class HubSecrets {
 public:
  virtual ~HubSecrets() = default;
  // nullopt when the server holds no such secret.
  virtual Result<std::optional<std::string>> Fetch(const std::string& name) = 0;
  virtual Error Upload(const std::string& name, const std::string& value) = 0;
  // Failures are ignored.
  virtual void DeleteBestEffort(const std::string& name) = 0;
};

}  // namespace kestiva::services::ai

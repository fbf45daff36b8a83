// The folders and labels offered by "Move to…": every account's own
// folders, without the system folders and the provider's bookkeeping ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::send {

struct MoveTargetAccount {
  int64_t AccountID = 0;
  std::string Email;
  bool Labels = false;
};

struct MoveTarget {
  int64_t AccountID = 0;
  std::string Name;
  bool Excluded = false;
};

struct MoveTargets {
  std::vector<MoveTargetAccount> accounts;
  std::vector<MoveTarget> targets;
};

// A folder the user may move mail into: typed folders (other than
// "custom") and the providers' own bookkeeping folders are not.
bool isMoveTargetFolder(const std::string& remote_name, const std::optional<std::string>& folder_type);

// Accounts in the given order (repeats and unreadable accounts skipped);
// targets sorted by lower-cased name, then account. `before` runs first
// (the cross-device service marks its folder pulls due there).
Result<MoveTargets> ListMoveTargets(db::Database& db, const std::vector<int64_t>& account_ids,
                                    const std::function<void()>& before = {});

}  // namespace kestiva::services::send

#include "core/services/actionbox/records.h"

#include <algorithm>

namespace kestiva::services::actionbox {

const std::vector<std::string>& askGroupOrder() {
  static const std::vector<std::string> kOrder = {"codes",   "reminder", "conflict", "rsvp",    "presence", "bill",
                                                  "expiring", "travel",  "reply",    "waiting", "promised"};
  return kOrder;
}

bool isShortlistedGroup(std::string_view group) { return group == "reply" || group == "waiting"; }

int actionCapFor(std::string_view group) {
  if (group == "codes") return 3;
  if (group == "reminder") return 8;
  if (group == "conflict") return 5;
  if (group == "rsvp") return 10;
  return 12;
}

bool actionBudget::wants(std::string_view group) const {
  auto it = taken_.find(group);
  return (it == taken_.end() ? 0 : it->second) < actionCapFor(group);
}

void actionBudget::took(std::string_view group) {
  auto it = taken_.find(group);
  if (it == taken_.end()) it = taken_.emplace(std::string(group), 0).first;
  ++it->second;
}

bool actionBudget::spend() {
  if (scans_ <= 0) return false;
  --scans_;
  return true;
}

}  // namespace kestiva::services::actionbox

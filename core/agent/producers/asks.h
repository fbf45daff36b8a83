// The ask list as the ranking producers and the ranking comparison read it:
// the action box's threads that need the user, each with its reason group
// and, for some groups, the rules' engagement band. The action box serves
// it; until it does, nothing lists asks and the producers have none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"

namespace kestiva::agent {

struct ActionAsk {
  db::Email Email;  // the thread's newest message
  std::string Group;  // the reason group, "reply", "waiting", ...
  std::vector<std::string> Reasons;
  std::string Recipient;
  std::string EventStart;
  std::string Threshold;   // "personal", "default" or ""
  std::string Engagement;  // "high", "normal", "low" or ""
};

class AskLister {
 public:
  virtual ~AskLister() = default;
  // The group's asks of the last 30 days, in the action box's order.
  virtual Result<std::vector<ActionAsk>> ListActionBox(int64_t group_id) = 0;
};

// The ask's thread id, trimmed; its message id when that is empty.
std::string askThreadKey(const ActionAsk& ask);

}  // namespace kestiva::agent

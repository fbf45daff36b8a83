// Other people's free/busy for the assistant's free_busy tool, read
// through the hub by the first calendar account of the mailbox.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/services/agenttools/tools.h"

namespace kestiva::services::calendar {
class CalendarService;
}

namespace kestiva::services::agentactions {

class CalendarToolHost final : public agenttools::AgentToolHost {
 public:
  std::shared_ptr<calendar::CalendarService> Calendar;
  // The desktop's hub address; empty: no hub.
  std::function<std::string()> HubURL;

  // A calendar service with a hub client, a hub address, and a free/busy
  // account in the group.
  bool FreeBusyAvailable(int64_t group_id) override;
  Result<std::string> FreeBusy(const Context& ctx, int64_t group_id, const std::vector<std::string>& emails,
                               TimePoint from, TimePoint to) override;

  // The group's first active account with a calendar link; 0 without one.
  int64_t FreeBusyAccount(int64_t group_id);
};

}  // namespace kestiva::services::agentactions

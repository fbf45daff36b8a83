// CalendarTools over the program's calendar service: to-dos, events,
// working hours and availability; invitation answers through a hook (the
// mail service reads the message's invitation, the RSVP service answers).
#pragma once

#include <functional>
#include <memory>

#include "core/services/agentactions/actions.h"

namespace kestiva::services::calendar {
// A forward declaration is enough for the shared_ptr member and spares users of this header the
// calendar service's own headers; code that calls into the service must include them.
class CalendarService;
}

namespace kestiva::services::agentactions {

class CalendarServiceTools final : public CalendarTools {
 public:
  // While unset, every method but SendRSVP fails with "calendar service not ready". SetTaskState
  // and ReplyAvailability also need the service's DB to be set.
  std::shared_ptr<calendar::CalendarService> Service;
  // Set separately from Service; while it is empty, SendRSVP fails with the same error. Its result
  // is returned as it is.
  std::function<Result<OrderedJson>(const std::string& email_id, const std::string& answer)> RSVP;

  Result<OrderedJson> AddTaskFromEmail(const std::string& email_id, const std::string& title,
                                       const std::string& placement, const std::string& date) override;
  Result<OrderedJson> AddTask(int64_t group_id, const std::string& text, const std::string& week_of) override;
  Error DismissTaskSuggestion(const std::string& email_id) override;
  // Two steps, the change and then a fresh read; only a failure of the first is reported as an
  // error.
  Result<OrderedJson> SetTaskState(int64_t group_id, int64_t task_id, const std::string& state) override;
  Result<OrderedJson> ScheduleTask(int64_t group_id, int64_t task_id, const std::string& start_utc,
                                   const std::string& end_utc, const std::string& zone) override;
  Result<OrderedJson> CreateEvent(const EventWrite& w) override;
  Result<OrderedJson> UpdateEvent(const EventWrite& w) override;
  Result<OrderedJson> SetWorkingHours(const Json& hours) override;
  Result<OrderedJson> ReplyAvailability(const std::string& email_id, int64_t count, int64_t duration_min) override;
  Result<OrderedJson> SendRSVP(const std::string& email_id, const std::string& answer) override;
};

}  // namespace kestiva::services::agentactions

// CalendarTools that records every write it is asked for and answers a
// small record naming it: the tests of approvals and the page tests of
// action cards.
#pragma once

#include <string>
#include <vector>

#include "core/services/agentactions/actions.h"

namespace kestiva::services::agentactions {

class FakeCalendar : public CalendarTools {
 public:
  std::vector<std::string> calls;
  Json last_event;
  // The next write fails with this text (and is still recorded).
  std::string fail_next;
  Result<OrderedJson> Call(const std::string& what) {
    calls.push_back(what);
    if (!fail_next.empty()) {
      Error e = Error::New(fail_next);
      fail_next.clear();
      return Fail(e);
    }
    return OrderedJson{{"did", what}};
  }
  Result<OrderedJson> AddTaskFromEmail(const std::string& email_id, const std::string& title, const std::string&,
                                       const std::string&) override {
    return Call("task_add " + email_id + " " + title);
  }
  Result<OrderedJson> AddTask(int64_t, const std::string& text, const std::string&) override {
    return Call("task_add_note " + text);
  }
  Error DismissTaskSuggestion(const std::string& email_id) override {
    Ignore(Call("dismiss " + email_id));
    return {};
  }
  Result<OrderedJson> SetTaskState(int64_t, int64_t id, const std::string& state) override {
    return Call("state " + std::to_string(id) + " " + state);
  }
  Result<OrderedJson> ScheduleTask(int64_t, int64_t id, const std::string&, const std::string&,
                                   const std::string&) override {
    return Call("schedule " + std::to_string(id));
  }
  Result<OrderedJson> CreateEvent(const EventWrite& w) override {
    last_event = w.Event;
    return Call("create " + std::to_string(w.AccountID));
  }
  Result<OrderedJson> UpdateEvent(const EventWrite& w) override {
    last_event = w.Event;
    return Call("update " + w.EventID);
  }
  Result<OrderedJson> SetWorkingHours(const Json&) override { return Call("hours"); }
  // The free times as the reply shows them.
  Result<OrderedJson> ReplyAvailability(const std::string& email_id, int64_t, int64_t) override {
    auto got = Call("availability " + email_id);
    (*got)["text"] = "I am free on Tuesday at 10:00.";
    return got;
  }
  Result<OrderedJson> SendRSVP(const std::string& email_id, const std::string& answer) override {
    return Call("rsvp " + email_id + " " + answer);
  }
};

}  // namespace kestiva::services::agentactions

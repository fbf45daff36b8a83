// The calendars of the loopback Microsoft Graph fake (fake_graph.h): the
// documented v1.0 wire format of /me/calendars, the default calendar's
// /me/events and /me/calendarView/delta (pages of odata.maxpagesize with
// absolute @odata.nextLink, a final @odata.deltaLink, @removed items, 410
// SyncStateNotFound for a delta token that was expired), the other
// calendars' calendarView, events CRUD, the accept, decline and
// tentativelyAccept actions, and /me/calendar/getSchedule. It serves them
// inside the mail fake, so scripted faults, the link origin, the token check
// and the request records of FakeGraphServer apply to calendar requests too.
//
// Every change moves a revision; a delta token is the revision it was
// handed out at.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_graph/fake_graph.h"

namespace kestiva::testing {

class FakeGraphCalendar {
 public:
  // Serves the calendar routes of `server` from now on.
  static std::shared_ptr<FakeGraphCalendar> Attach(FakeGraphServer& server);

  // A calendar as Graph lists it ("id", "name", "color", "hexColor",
  // "isDefaultCalendar", "canEdit"). The default calendar is the one whose
  // "isDefaultCalendar" is true (one is made when none is added).
  void AddCalendar(nlohmann::json calendar);
  // Stores or replaces an event resource ("id" required) on the calendar
  // ("" for the default one).
  void PutEvent(const std::string& calendar_id, nlohmann::json event);
  void RemoveEvent(const std::string& calendar_id, const std::string& event_id);
  std::optional<nlohmann::json> Event(const std::string& event_id) const;
  // Every delta token handed out so far answers 410.
  void ExpireDeltaTokens();
  // Items of an event page, whatever the Prefer header asks (default 200).
  void SetEventPageSize(int n);
  // A schedule answer for an address (a getSchedule "value" entry without
  // "scheduleId"); an address without one is left out of the answer.
  void SetSchedule(const std::string& email, nlohmann::json schedule);
  // The answers posted to events, "<event id>:<action>", in order.
  std::vector<std::string> Responses() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestiva::testing

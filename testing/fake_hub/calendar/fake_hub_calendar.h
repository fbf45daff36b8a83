// The calendar routes of the fake hub, answered from a real calendar store
// that stands for the hub's own (its accounts by address, their provider
// rows with real revisions, their calendar lists), so that paging, cursors
// and cancellations behave as the hub's do:
//   GET  /calendar/api-events   the change feed by revision
//   GET  /calendar/calendars    an account's calendar list and state
//   POST /calendar/event        create, update, delete, rsvp
//   POST /calendar/freebusy     busy times of the hub's own accounts
//   POST /calendar/visibility   a calendar switched on or off
//   GET  /mail/calendar-parts   a message's calendar parts (a hook)
// An account the hub does not hold gets 404. Writes to a calendar without
// the owner or writer role get 403 {"error": "not_allowed"}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/db/sqlite/database.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

class FakeHubCalendar {
 public:
  // Serves the routes of `hub` from `store` (a mail database of its own).
  static std::shared_ptr<FakeHubCalendar> Attach(FakeHub& hub, std::shared_ptr<db::Database> store);

  // The parts of a message by (account address, Message-ID), as the hub
  // answers: none for a message it looked at and found no calendar in;
  // unset, or nullopt from it, 404 "message not available" (a message the
  // hub could not look at).
  using PartsFn = std::function<Result<std::optional<std::vector<std::string>>>(const std::string& account,
                                                                                const std::string& message_id)>;
  void SetParts(PartsFn fn);

  // ---- Seeding the hub's side.
  // A hub account (and a group for it); returns its id in the hub's store.
  int64_t AddAccount(const std::string& address);
  // Replaces the account's list and state (write grant, provider "google").
  void SetCalendars(int64_t account, const std::vector<db::CalendarListEntry>& calendars, bool write_granted = true,
                    const std::string& state = "ok");
  // Stores provider rows of the account (their account id is set).
  void PutRows(int64_t account, std::vector<db::APICalendarRow> rows);

  db::Database& store() { return *store_; }

 private:
  FakeHubCalendar() = default;
  void Routes(FakeHub& hub);

  std::shared_ptr<db::Database> store_;
  std::mutex mu_;  // guards parts_, next_id_, keyed_
  // A create's client key (with its account) -> the event it made, as the
  // hub answers a repeated keyed create with the first one's event.
  std::map<std::string, std::string> keyed_;
  PartsFn parts_;
  int64_t next_id_ = 1;
};

}  // namespace kestiva::testing

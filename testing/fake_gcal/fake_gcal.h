// A loopback Google Calendar API v3 server for tests, speaking the
// documented wire format for one signed-in account on one of our own HTTP
// servers on 127.0.0.1.
//
// What it serves: the calendar list (users/me/calendarList, maxResults and
// pageToken paging); events of a calendar (list with singleEvents, a window
// of timeMin/timeMax or a syncToken, pageToken paging, nextSyncToken on the
// last page, 410 "fullSyncRequired" for a token that was expired; GET,
// POST, PATCH and DELETE of one event with sendUpdates recorded, a PATCH
// with attendeesOmitted changing only the attendees it names; DELETE of a
// deleted event answers 410, of an unknown one 404); freeBusy; events/watch
// and channels/stop. It also posts change notifications, with the X-Goog
// headers, to the address a channel was opened for.
//
// Every change to an event moves a store-wide revision: a sync token is
// the revision it was handed out at, and an incremental listing returns the
// events changed after it, cancelled ones included.
//
// Tests script faults (the next answers of a route: status, reasons,
// message) and read every request back with its headers and body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

class FakeGoogleCalendar {
 public:
  struct Recorded {
    std::string method;
    std::string path;  // decoded
    std::map<std::string, std::string> query;
    std::string authorization;
    std::string content_type;
    std::string body;
  };
  // A scripted error answer in Google's error document.
  struct Failure {
    int status = 500;
    std::vector<std::string> reasons{};  // the "errors" items' reasons
    std::string message = "scripted failure";
    std::string body{};  // when set, answered as it is instead
  };
  struct Channel {
    std::string id, resource_id, address, token, calendar_id;
    int64_t expiration_ms = 0;
    bool stopped = false;
  };

  static Result<std::unique_ptr<FakeGoogleCalendar>> Start(std::string account = "me@example.com");
  ~FakeGoogleCalendar();

  // "http://127.0.0.1:port/calendar/v3": the root a client is given.
  std::string BaseURL() const;
  // The bearer token accepted (default "gcal-token"); others get 401.
  void SetAccessToken(std::string token);

  // ---- The account's data.
  // A calendarList entry as Google gives it ("id", "summary", "primary",
  // "accessRole", "backgroundColor", ...).
  void AddCalendar(nlohmann::json entry);
  void SetCalendarTimeZone(const std::string& calendar_id, std::string zone);
  void SetDefaultReminders(const std::string& calendar_id, nlohmann::json reminders);
  // Stores (or replaces) an event resource as Google gives it; "id" is
  // required. Moves the revision.
  void PutEvent(const std::string& calendar_id, nlohmann::json event);
  // Marks the event cancelled (moves the revision).
  void CancelEvent(const std::string& calendar_id, const std::string& event_id);
  std::optional<nlohmann::json> Event(const std::string& calendar_id, const std::string& event_id) const;
  // Every sync token handed out so far stops working (410).
  void ExpireSyncTokens();
  // The busy spans freeBusy answers for an address; an address without any
  // answers an error "notFound"; one in `omitted` is left out of the answer.
  void SetBusy(const std::string& email, nlohmann::json busy);
  void OmitFromFreeBusy(const std::string& email);

  // ---- Faults and records. Routes are named "calendarList", "events.list",
  // "events.get", "events.insert", "events.patch", "events.delete",
  // "freeBusy", "events.watch" and "channels.stop".
  void FailNext(const std::string& route, Failure f);
  // Every request waits this long (real time) before it is answered: a
  // provider's latency for the benchmarks.
  void SetDelay(Duration d);
  // Runs on the request's thread before each request is answered (outside
  // the fake's lock), with the route's name: a test holds a request there
  // to see what arrives meanwhile.
  void SetBeforeAnswer(std::function<void(const std::string& route)> hook);
  std::vector<Recorded> Requests() const;
  size_t Count(const std::string& route) const;
  void ClearRequests();

  // ---- Push.
  std::vector<Channel> Channels() const;
  // Posts one notification of the calendar's open channels to their
  // addresses, as Google does after a change ("exists"). The statuses the
  // receivers answered.
  std::vector<int> Notify(const std::string& calendar_id);

  struct State;

 private:
  FakeGoogleCalendar() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing

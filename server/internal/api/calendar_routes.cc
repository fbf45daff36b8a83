// The calendar grid's routes: the change feed of an account's provider
// events, its calendar list, showing or hiding a calendar, free/busy and
// event writes. The engine holds the provider calendars; these handlers
// check the request and turn calendar failures into answers a device can
// act on.
#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {

namespace hc = services::hubclient;

namespace {

// Each handler stops when there is no mail engine, takes the user and account from the request,
// bounds and parses the body if it uses one, and only then calls the engine. The two read routes
// answer failures in plain text and an empty result with 404. The three that parse a body answer
// failures as JSON with a code and a message, which WriteCalendarGridError picks when the engine
// fails. Engine results leave through WriteEncoded, except that visibility has none to send and
// answers ok.
constexpr size_t kVisibilityWindow = 16384;
constexpr size_t kWriteWindow = 65536;

// Cuts a long body instead of refusing it. A 70000-byte JSON string field read through
// kWriteWindow ends at byte 65536, inside the string, so the parse fails and the caller answers
// 400 as for malformed JSON.
std::string Window(const net::ServerRequest& r, size_t n) { return r.body.substr(0, std::min(r.body.size(), n)); }

void GridError(net::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
  WriteSorted(w, status, Json{{"error", code}, {"message", message}});
}

// Encoded by the shared wire forms, written with sorted keys.
void WriteEncoded(net::ResponseWriter& w, const std::string& text) {
  auto j = ParseJSON(text);
  // The engine call is already done here, so text that does not parse goes out as it stands, still
  // with 200.
  WriteJSON(w, 200, j ? DumpJSON(*j) : text);
}

}  // namespace

void WriteCalendarGridError(net::ResponseWriter& w, const std::string& label, const std::string& user,
                            const Error& err) {
  // A CalendarGridError in the error passes through with its own status, code and message and
  // returns before the log line. Other errors keep their text in the log, and the device sees only
  // server_error.
  if (const CalendarGridError* g = FindPayload<CalendarGridError>(err)) return GridError(w, g->Status, g->Code, g->Message);
  Logf("%s: user=%s: %s", label.c_str(), user.c_str(), err.Message().c_str());
  GridError(w, 500, "server_error", "server error");
}

void CalendarAPIEvents(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  // A since that is not a number reads as its default: ?since=x reaches the engine as 0 and 0,
  // like no query.
  auto page = s.Mail->CalendarAPIChanges(user, account, QueryInt(r, "since", 0), QueryInt(r, "limit", 0));
  if (!page) {
    Logf("calendar/api-events: user=%s: %s", user.c_str(), page.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  // Two layers to unwrap in order: the outer result says whether the lookup failed (500), the
  // inner one whether it found the account (404).
  if (!*page) return Plain(w, 404, "account not available");
  WriteEncoded(w, hc::EncodeAPIPage(**page));
}

void CalendarCalendars(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  auto list = s.Mail->CalendarList(user, account);
  if (!list) {
    Logf("calendar/calendars: user=%s: %s", user.c_str(), list.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  if (!*list) return Plain(w, 404, "account not available");
  WriteEncoded(w, hc::EncodeCalendarList(**list));
}

void CalendarVisibility(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  auto req = hc::ParseVisibilityWire(Window(r, kVisibilityWindow));
  // The trim serves this test only: an id of one space is refused, but an accepted id goes to the
  // engine untrimmed.
  if (!req || account.empty() || TrimSpace(req->CalendarID).empty()) {
    return GridError(w, 400, "bad_request", "account and calendarId required");
  }
  if (Error err = s.Mail->CalendarSetVisible(user, account, req->CalendarID, req->Visible)) {
    return WriteCalendarGridError(w, "calendar/visibility", user, err);
  }
  WriteSorted(w, 200, Json{{"ok", true}});
}

void CalendarFreeBusy(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  auto req = hc::ParseFreeBusyWire(Window(r, kWriteWindow));
  if (!req || account.empty()) return GridError(w, 400, "bad_request", "account and a JSON body required");
  auto got = s.Mail->CalendarFreeBusy(r.ctx, user, account, req->Emails, req->From, req->To);
  if (!got) return WriteCalendarGridError(w, "calendar/freebusy", user, got.error());
  WriteEncoded(w, hc::EncodeFreeBusyResults(*got));
}

void CalendarEvent(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  auto req = hc::ParseEventWire(Window(r, kWriteWindow));
  if (!req || account.empty()) return GridError(w, 400, "bad_request", "account and a JSON body required");
  hc::CalendarEventResult result;
  // Only rsvp is told apart here and fills Events with a list of rows. Any other Op, known or not,
  // goes to CalendarWriteEvent, which has to judge it, and fills the single Event.
  if (req->Op == "rsvp") {
    auto rows = s.Mail->CalendarRSVP(r.ctx, user, account, req->ICalUID, req->RecurrenceID, req->Answer);
    if (!rows) return WriteCalendarGridError(w, "calendar/event rsvp", user, rows.error());
    result.Events = std::move(*rows);
  } else {
    auto row = s.Mail->CalendarWriteEvent(r.ctx, user, account, req->Op, req->CalendarID, req->EventID, req->Event);
    if (!row) return WriteCalendarGridError(w, "calendar/event", user, row.error());
    result.Event = std::move(*row);
  }
  WriteEncoded(w, hc::EncodeEventResult(result));
}

}  // namespace kestiva::server::api

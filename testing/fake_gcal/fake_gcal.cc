/*
 * Serves a Google Calendar API from memory over HTTP, so that tests can script its data and
 * failures and see what was requested. Start registers the routes, each wrapped by Route, which
 * records the request, checks the token and plays a scripted failure before the route's own body
 * runs. Bodies and public methods share one State behind one mutex. Event writes go through
 * State::Put, which stamps them with a rising revision; sync tokens carry that revision, so a
 * later list returns just the changes. Notify works the other way round and posts to the channels
 * that the watch route stored.
 */
#include "testing/fake_gcal/fake_gcal.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/net/http_router.h"
#include "core/net/http_server.h"

namespace kestiva::testing {

using json = nlohmann::json;
using namespace std::chrono;

namespace {

// An event as last written, with the value State::rev had at that write. Cancelled events stay
// stored, as an incremental list must still report them.
struct StoredEvent {
  json resource;
  int64_t rev = 0;
};

// order and events must hold the same ids: the map sorts by id, putting "ev10" before "ev2", so
// order keeps the sequence for listing. Readers call events.at for each id in order, which throws
// if the two differ.
struct CalendarData {
  json entry;
  std::string zone = "UTC";
  json default_reminders = json::array();
  std::vector<std::string> order;  // event ids in insertion order
  std::map<std::string, StoredEvent> events;
};

// Makes the key form of an email address. The account, busy and omitted entries are stored in this
// form, so lookups in them must use it too.
std::string Lower(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

std::string StatusName(int code) {
  switch (code) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ALREADY_EXISTS";
    case 410: return "FAILED_PRECONDITION";
    case 429: return "RESOURCE_EXHAUSTED";
    // Scripted failures may bring other codes: 503 becomes INTERNAL, 412 becomes
    // FAILED_PRECONDITION.
    default: return code >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
  }
}

void WriteJSON(net::ResponseWriter& w, int status, const json& body) {
  w.SetHeader("Content-Type", "application/json; charset=UTF-8");
  w.SetStatus(status);
  Ignore(w.Write(body.dump()));
}

// Uses the code both as HTTP status and in the body. Each reason becomes an entry with the same
// message; with no reasons the "errors" array is left out.
void WriteError(net::ResponseWriter& w, int code, const std::vector<std::string>& reasons, const std::string& message) {
  json err = {{"code", code}, {"message", message}, {"status", StatusName(code)}};
  if (!reasons.empty()) {
    err["errors"] = json::array();
    for (const auto& r : reasons) err["errors"].push_back({{"domain", "global"}, {"reason", r}, {"message", message}});
  }
  WriteJSON(w, code, {{"error", err}});
}

// A missing key, a value that is not a string and a j that is not an object all give "", so
// callers need a single test for them.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The instant of a Google time ("dateTime" or "date").
std::optional<TimePoint> Instant(const json& t) {
  // Events without a start or end arrive here as null and get no instant, so the list's time
  // window does not exclude them on that side.
  if (!t.is_object()) return std::nullopt;
  if (!Text(t, "date").empty()) {
    // An all-day date counts from midnight UTC whatever the calendar's zone is.
    auto at = ParseRFC3339(Text(t, "date") + "T00:00:00Z");
    return at ? std::optional<TimePoint>(*at) : std::nullopt;
  }
  auto at = ParseRFC3339(Text(t, "dateTime"));
  return at ? std::optional<TimePoint>(*at) : std::nullopt;
}

}  // namespace

// Held by shared_ptr in both the fake and its route handlers. The methods below take no lock: the
// caller must hold mu, which is not recursive, so locking again inside them would deadlock.
struct FakeGoogleCalendar::State {
  mutable std::mutex mu;  // guards every field below
  std::string account;
  std::string token = "gcal-token";
  std::vector<std::string> calendar_order;
  std::map<std::string, CalendarData> calendars;
  // One counter for all calendars. A write in one calendar also raises the token the others hand
  // out, but adds nothing to their lists of changes.
  int64_t rev = 0;
  // Part of each sync token; raising it makes the tokens given out earlier invalid.
  int64_t token_generation = 0;
  // Shared by events and channels: an insert followed by a watch yields "ev1" and "res-2".
  int64_t next_id = 0;
  std::map<std::string, json> busy;
  // Addresses left out of the freeBusy answer altogether, whereas an unknown address gets an entry
  // with a notFound error.
  std::set<std::string> omitted;
  // Keyed by the route name given to Route. Each failure is used once, in the order it was queued.
  std::map<std::string, std::deque<Failure>> failures;
  std::vector<Recorded> requests;
  Duration delay{};
  std::function<void(const std::string&)> before_answer;
  std::map<std::string, size_t> counts;
  std::vector<Channel> channels;
  int64_t message_number = 0;
  std::string base;

  // "primary" names the account's primary calendar.
  std::string Resolve(const std::string& id) const {
    // Other ids pass unchanged. For "primary" the first calendar whose entry is marked so wins;
    // with none marked the account's address serves as the id, so a first insert into "primary"
    // creates a calendar of that name.
    if (id != "primary") return id;
    for (const auto& cid : calendar_order) {
      if (calendars.at(cid).entry.value("primary", false)) return cid;
    }
    return account;
  }
  // Creates an unknown calendar with a minimal entry, so setters and inserts need no AddCalendar
  // first. Code that must answer 404 uses find instead. The reference stays valid when calendars
  // are added, as map nodes do not move.
  CalendarData& Cal(const std::string& id) {
    auto [it, fresh] = calendars.try_emplace(id);
    if (fresh) {
      calendar_order.push_back(id);
      it->second.entry = {{"id", id}, {"summary", id}, {"accessRole", "owner"}};
    }
    return it->second;
  }
  // A new id goes to the end of order; a rewritten event keeps its place but gets a new revision.
  // The id is copied out first because ev is moved into the map. Changing a stored resource
  // without this call would hide the change from incremental lists.
  void Put(CalendarData& c, json ev) {
    const std::string id = Text(ev, "id");
    if (!c.events.count(id)) c.order.push_back(id);
    c.events[id] = StoredEvent{std::move(ev), ++rev};
  }
  // Revision 7 in generation 2 gives "s7-g2".
  std::string SyncToken() const { return "s" + std::to_string(rev) + "-g" + std::to_string(token_generation); }
  // The revision of a token still valid, or none.
  std::optional<int64_t> TokenRev(const std::string& t) const {
    // In "s7-g2" the mark "-g" is at index 2, so the generation is read from index 4 and the
    // revision is the one character from index 1. In generation 3 the same token yields none.
    size_t g = t.find("-g");
    if (t.size() < 4 || t[0] != 's' || g == std::string::npos) return std::nullopt;
    if (t.substr(g + 2) != std::to_string(token_generation)) return std::nullopt;
    return std::stoll(t.substr(1, g - 1));
  }
};

namespace {

using State = FakeGoogleCalendar::State;
using Body = std::function<void(State& st, net::ServerRequest& r, net::ResponseWriter& w)>;

// Records the request, checks the token, plays a scripted failure, then
// runs `body` under the state's lock.
net::Handler Route(const std::shared_ptr<State>& st, std::string name, Body body) {
  // The handler keeps its own reference to the state, so the state lives at least as long as the
  // router's handlers.
  return [st, name = std::move(name), body = std::move(body)](net::ServerRequest& r, net::ResponseWriter& w) {
    Duration delay;
    std::function<void(const std::string&)> before;
    {
      // The delay and the hook are copied out and the lock is released before they are used.
      // Sleeping under it would block the test's own calls, and a hook that calls the fake's
      // methods would deadlock.
      std::lock_guard lock(st->mu);
      delay = st->delay;
      before = st->before_answer;
    }
    if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
    // Runs before the body reads the state, so data changed by the hook already shows in this
    // answer.
    if (before) before(name);
    std::lock_guard lock(st->mu);
    FakeGoogleCalendar::Recorded rec;
    rec.method = r.method;
    rec.path = r.path;
    for (const auto& [k, v] : r.query.pairs()) rec.query[k] = v;
    rec.authorization = r.headers.Get("Authorization");
    rec.content_type = r.headers.Get("Content-Type");
    rec.body = r.body;
    // Recorded and counted ahead of the checks, so requests refused with 401 or by a scripted
    // failure appear in Requests and Count too.
    st->requests.push_back(rec);
    ++st->counts[name];
    // Checked before the queue of failures, so a request with a wrong token does not use one up.
    if (rec.authorization != "Bearer " + st->token) {
      return WriteError(w, 401, {"authError"}, "Request had invalid authentication credentials.");
    }
    auto it = st->failures.find(name);
    if (it != st->failures.end() && !it->second.empty()) {
      FakeGoogleCalendar::Failure f = std::move(it->second.front());
      it->second.pop_front();
      // A failure with its own body is sent as it stands, without the JSON error envelope or a
      // content type, which allows replies that are not JSON.
      if (!f.body.empty()) {
        w.SetStatus(f.status);
        Ignore(w.Write(f.body));
        return;
      }
      return WriteError(w, f.status, f.reasons, f.message);
    }
    // Runs with mu held, so a body works on the State it is given and must not call the fake's
    // public methods, which lock mu again.
    body(*st, r, w);
  };
}

// Parses without exceptions and accepts only a JSON object, since the routes look up keys in it.
// On false the 400 answer is already written and the caller just returns.
bool ReadBody(net::ServerRequest& r, net::ResponseWriter& w, json* out) {
  *out = json::parse(r.body, nullptr, false);
  if (out->is_discarded() || !out->is_object()) {
    WriteError(w, 400, {"parseError"}, "Parse Error");
    return false;
  }
  return true;
}

// maxResults items from the "o<offset>" page token on.
template <typename T>
std::pair<std::vector<T>, std::string> Page(const std::vector<T>& all, const net::ServerRequest& r, size_t def) {
  size_t size = def;
  // At least one item per page: with zero, the next token would name the same offset again and a
  // client would never finish.
  if (!r.query.Get("maxResults").empty()) size = std::max<size_t>(1, std::stoul(r.query.Get("maxResults")));
  size_t from = 0;
  const std::string token = r.query.Get("pageToken");
  // The offset counts into a list rebuilt for each request. With five items and maxResults=2, "o2"
  // returns the items at 2 and 3 and the token "o4"; "o4" returns the last item and no token. An
  // offset past the end gives an empty last page.
  if (token.size() > 1 && token[0] == 'o') from = std::stoul(token.substr(1));
  std::vector<T> out;
  for (size_t i = from; i < all.size() && out.size() < size; ++i) out.push_back(all[i]);
  std::string next = from + out.size() < all.size() ? "o" + std::to_string(from + out.size()) : "";
  return {out, next};
}

}  // namespace

// Prepares state and routes before opening the server, as requests can arrive once it runs. If the
// server does not start, its error is returned and the object is destroyed with server_ still
// empty.
Result<std::unique_ptr<FakeGoogleCalendar>> FakeGoogleCalendar::Start(std::string account) {
  std::unique_ptr<FakeGoogleCalendar> s(new FakeGoogleCalendar());
  s->state_ = std::make_shared<State>();
  auto st = s->state_;
  st->account = Lower(account);
  const std::string root = "/calendar/v3";

  net::Router router;
  router.Handle("GET " + root + "/users/me/calendarList", Route(st, "calendarList", [](State& st, net::ServerRequest& r,
                                                                                    net::ResponseWriter& w) {
    std::vector<json> all;
    for (const auto& id : st.calendar_order) all.push_back(st.calendars.at(id).entry);
    auto [items, next] = Page(all, r, 100);
    json out = {{"kind", "calendar#calendarList"}, {"items", items}};
    if (!next.empty()) out["nextPageToken"] = next;
    WriteJSON(w, 200, out);
  }));
  router.Handle("GET " + root + "/calendars/{cal}/events", Route(st, "events.list", [](State& st, net::ServerRequest& r,
                                                                                     net::ResponseWriter& w) {
    auto found = st.calendars.find(st.Resolve(r.PathValue("cal")));
    if (found == st.calendars.end()) return WriteError(w, 404, {"notFound"}, "Not Found");
    CalendarData& c = found->second;
    std::vector<json> all;
    const std::string sync = r.query.Get("syncToken");
    // With a sync token the time window and showDeleted are not looked at, and cancelled events
    // are included: that is how a client learns of deletions.
    if (!sync.empty()) {
      auto since = st.TokenRev(sync);
      // The 410 tells the client to drop its token and list everything again.
      if (!since) return WriteError(w, 410, {"fullSyncRequired"}, "Sync token is no longer valid, a full sync is required.");
      std::vector<const StoredEvent*> changed;
      for (const auto& id : c.order) {
        const StoredEvent& e = c.events.at(id);
        // Strictly greater, as the token already covers its own revision: after "s7-g0" revisions
        // 8 and 9 are returned, 7 is not.
        if (e.rev > *since) changed.push_back(&e);
      }
      // Changes come out in the order they were made, not in insertion order. The pointers stay
      // good because the lock is held throughout.
      std::sort(changed.begin(), changed.end(), [](auto* a, auto* b) { return a->rev < b->rev; });
      for (auto* e : changed) all.push_back(e->resource);
    } else {
      auto from = ParseRFC3339(r.query.Get("timeMin"));
      auto to = ParseRFC3339(r.query.Get("timeMax"));
      const bool deleted = r.query.Get("showDeleted") == "true";
      for (const auto& id : c.order) {
        const json& ev = c.events.at(id).resource;
        if (!deleted && Text(ev, "status") == "cancelled") continue;
        auto s = Instant(ev.value("start", json())), e = Instant(ev.value("end", json()));
        // Keeps events that overlap the window, its edges excluded: one from 9:00 to 10:00 is
        // dropped for a timeMin of 10:00. A bound or event time that does not parse skips its test
        // and the event stays.
        if (from && e && *e <= *from) continue;
        if (to && s && *s >= *to) continue;
        all.push_back(ev);
      }
    }
    auto [items, next] = Page(all, r, 250);
    json out = {{"kind", "calendar#events"}, {"timeZone", c.zone}, {"defaultReminders", c.default_reminders},
                {"items", items}};
    // A page carries one token or the other: the sync token comes only with the last page, so a
    // client has to read all pages to get it.
    if (!next.empty()) {
      out["nextPageToken"] = next;
    } else {
      out["nextSyncToken"] = st.SyncToken();
    }
    WriteJSON(w, 200, out);
  }));
  router.Handle("GET " + root + "/calendars/{cal}/events/{id}", Route(st, "events.get", [](State& st,
                                                                                         net::ServerRequest& r,
                                                                                         net::ResponseWriter& w) {
    auto found = st.calendars.find(st.Resolve(r.PathValue("cal")));
    if (found == st.calendars.end() || !found->second.events.count(r.PathValue("id"))) {
      return WriteError(w, 404, {"notFound"}, "Not Found");
    }
    // A cancelled event is still found here, returned with its status.
    WriteJSON(w, 200, found->second.events.at(r.PathValue("id")).resource);
  }));
  router.Handle("POST " + root + "/calendars/{cal}/events", Route(st, "events.insert", [](State& st,
                                                                                        net::ServerRequest& r,
                                                                                        net::ResponseWriter& w) {
    json in;
    if (!ReadBody(r, w, &in)) return;
    // Creates the calendar if needed, where the other event routes for reading and changing answer
    // 404.
    CalendarData& c = st.Cal(st.Resolve(r.PathValue("cal")));
    const std::string id = "ev" + std::to_string(++st.next_id);
    json ev = {{"kind", "calendar#event"}, {"id", id}, {"iCalUID", id + "@google.com"}, {"status", "confirmed"},
               {"sequence", 0}, {"updated", FormatRFC3339(RealClock().Now())},
               {"organizer", {{"email", st.account}, {"self", true}}}};
    // Only these fields, and attendees below, are copied from the request; the rest of it is not
    // stored.
    for (const char* k : {"summary", "location", "description", "start", "end"}) {
      if (in.contains(k)) ev[k] = in[k];
    }
    if (in.contains("attendees")) {
      ev["attendees"] = in["attendees"];
      for (auto& a : ev["attendees"]) {
        if (!a.contains("responseStatus")) a["responseStatus"] = "needsAction";
      }
    }
    if (in.contains("conferenceData") && in["conferenceData"].contains("createRequest")) {
      // Takes the number of the event's id, so "ev4" gets a link ending in "fake-4".
      ev["hangoutLink"] = "https://meet.google.com/fake-" + std::to_string(st.next_id);
    }
    st.Put(c, ev);
    WriteJSON(w, 200, ev);
  }));
  router.Handle("PATCH " + root + "/calendars/{cal}/events/{id}", Route(st, "events.patch", [](State& st,
                                                                                             net::ServerRequest& r,
                                                                                             net::ResponseWriter& w) {
    json in;
    if (!ReadBody(r, w, &in)) return;
    auto found = st.calendars.find(st.Resolve(r.PathValue("cal")));
    if (found == st.calendars.end() || !found->second.events.count(r.PathValue("id"))) {
      return WriteError(w, 404, {"notFound"}, "Not Found");
    }
    json ev = found->second.events.at(r.PathValue("id")).resource;
    // With attendeesOmitted the request lists only some attendees, so just their responseStatus is
    // changed, matched by address without regard to case. Other attendees stay, other fields in
    // the request are ignored and the sequence is not raised.
    if (in.value("attendeesOmitted", false)) {
      for (const auto& mine : in.value("attendees", json::array())) {
        for (auto& a : ev["attendees"]) {
          if (Lower(Text(a, "email")) == Lower(Text(mine, "email"))) a["responseStatus"] = Text(mine, "responseStatus");
        }
      }
    } else {
      // Each top-level field replaces the stored one whole: nested objects and arrays are not
      // merged, and a null is stored as null.
      for (auto it = in.begin(); it != in.end(); ++it) ev[it.key()] = it.value();
      ev["sequence"] = ev.value("sequence", 0) + 1;
    }
    ev["updated"] = FormatRFC3339(RealClock().Now());
    st.Put(found->second, ev);
    WriteJSON(w, 200, ev);
  }));
  router.Handle("DELETE " + root + "/calendars/{cal}/events/{id}", Route(st, "events.delete", [](State& st,
                                                                                               net::ServerRequest& r,
                                                                                               net::ResponseWriter& w) {
    auto found = st.calendars.find(st.Resolve(r.PathValue("cal")));
    if (found == st.calendars.end() || !found->second.events.count(r.PathValue("id"))) {
      return WriteError(w, 404, {"notFound"}, "Not Found");
    }
    json ev = found->second.events.at(r.PathValue("id")).resource;
    if (Text(ev, "status") == "cancelled") return WriteError(w, 410, {"deleted"}, "Resource has been deleted");
    // The event is marked, not erased, so the next incremental list reports it and a second delete
    // gets 410.
    ev["status"] = "cancelled";
    st.Put(found->second, ev);
    w.SetStatus(204);
  }));
  router.Handle("POST " + root + "/freeBusy", Route(st, "freeBusy", [](State& st, net::ServerRequest& r,
                                                                      net::ResponseWriter& w) {
    json in;
    if (!ReadBody(r, w, &in)) return;
    json calendars = json::object();
    for (const auto& item : in.value("items", json::array())) {
      const std::string id = Text(item, "id");
      // Tested before the busy times, so an omitted address stays out even if SetBusy was called
      // for it. Lookups use the lowered form, while the answer is keyed by the id exactly as the
      // client sent it.
      if (st.omitted.count(Lower(id))) continue;
      auto b = st.busy.find(Lower(id));
      if (b == st.busy.end()) {
        calendars[id] = {{"errors", json::array({{{"domain", "global"}, {"reason", "notFound"}}})},
                         {"busy", json::array()}};
      } else {
        calendars[id] = {{"busy", b->second}};
      }
    }
    // The requested range is only echoed; the busy periods are returned as they were set, not cut
    // to it.
    WriteJSON(w, 200, {{"kind", "calendar#freeBusy"}, {"timeMin", in.value("timeMin", "")},
                       {"timeMax", in.value("timeMax", "")}, {"calendars", calendars}});
  }));
  router.Handle("POST " + root + "/calendars/{cal}/events/watch", Route(st, "events.watch", [](State& st,
                                                                                             net::ServerRequest& r,
                                                                                             net::ResponseWriter& w) {
    json in;
    if (!ReadBody(r, w, &in)) return;
    if (Text(in, "type") != "web_hook" || Text(in, "address").empty() || Text(in, "id").empty()) {
      return WriteError(w, 400, {"invalid"}, "Invalid channel");
    }
    Channel ch;
    ch.id = Text(in, "id");
    ch.address = Text(in, "address");
    ch.token = Text(in, "token");
    // The resolved id is stored, so a watch on "primary" is found by Notify under the calendar's
    // real id.
    ch.calendar_id = st.Resolve(r.PathValue("cal"));
    ch.resource_id = "res-" + std::to_string(++st.next_id);
    const std::string exp = Text(in, "expiration");
    // Milliseconds sent as a string. Zero means that none was asked for and keeps the field out of
    // the answer.
    ch.expiration_ms = exp.empty() ? 0 : std::stoll(exp);
    st.channels.push_back(ch);
    json out = {{"kind", "api#channel"}, {"id", ch.id}, {"resourceId", ch.resource_id},
                {"resourceUri", st.base + "/calendars/" + ch.calendar_id + "/events"}, {"token", ch.token}};
    if (ch.expiration_ms > 0) out["expiration"] = std::to_string(ch.expiration_ms);
    WriteJSON(w, 200, out);
  }));
  router.Handle("POST " + root + "/channels/stop", Route(st, "channels.stop", [](State& st, net::ServerRequest& r,
                                                                                net::ResponseWriter& w) {
    json in;
    if (!ReadBody(r, w, &in)) return;
    for (auto& ch : st.channels) {
      // Both ids must match. A stopped channel stays in the list with its flag set, so Channels
      // still shows it, and stopping it again gets 404.
      if (ch.id == Text(in, "id") && ch.resource_id == Text(in, "resourceId") && !ch.stopped) {
        ch.stopped = true;
        w.SetStatus(204);
        return;
      }
    }
    WriteError(w, 404, {"notFound"}, "Channel not found");
  }));

  net::HttpServerOptions opts;
  auto server = net::HttpServer::Start(opts, router.AsHandler());
  if (!server) return Fail(server.error());
  s->server_ = std::move(*server);
  // The port can be read only from the running server, so the base URL is built last.
  st->base = "http://127.0.0.1:" + std::to_string(s->server_->port()) + root;
  return s;
}

FakeGoogleCalendar::~FakeGoogleCalendar() {
  // The server is missing when Start failed. Otherwise it is stopped here, with two seconds passed
  // as the limit.
  if (server_) Ignore(server_->Stop(seconds(2)));
}

std::string FakeGoogleCalendar::BaseURL() const {
  std::lock_guard lock(state_->mu);
  return state_->base;
}

void FakeGoogleCalendar::SetAccessToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}

void FakeGoogleCalendar::AddCalendar(json entry) {
  std::lock_guard lock(state_->mu);
  // The id is read before the entry is moved. Adding a calendar that exists replaces its entry but
  // keeps its events, zone and reminders.
  const std::string id = Text(entry, "id");
  state_->Cal(id).entry = std::move(entry);
}

void FakeGoogleCalendar::SetCalendarTimeZone(const std::string& calendar_id, std::string zone) {
  std::lock_guard lock(state_->mu);
  state_->Cal(calendar_id).zone = std::move(zone);
}

void FakeGoogleCalendar::SetDefaultReminders(const std::string& calendar_id, json reminders) {
  std::lock_guard lock(state_->mu);
  state_->Cal(calendar_id).default_reminders = std::move(reminders);
}

void FakeGoogleCalendar::PutEvent(const std::string& calendar_id, json event) {
  std::lock_guard lock(state_->mu);
  state_->Put(state_->Cal(calendar_id), std::move(event));
}

void FakeGoogleCalendar::CancelEvent(const std::string& calendar_id, const std::string& event_id) {
  std::lock_guard lock(state_->mu);
  CalendarData& c = state_->Cal(calendar_id);
  auto it = c.events.find(event_id);
  if (it == c.events.end()) return;
  // Works on a copy and stores it through Put, so that the cancellation gets a new revision and
  // reaches clients that list with a sync token.
  json ev = it->second.resource;
  ev["status"] = "cancelled";
  state_->Put(c, ev);
}

// Takes the id literally, without resolving "primary", and creates nothing. Cancelled events are
// returned as well.
std::optional<json> FakeGoogleCalendar::Event(const std::string& calendar_id, const std::string& event_id) const {
  std::lock_guard lock(state_->mu);
  auto c = state_->calendars.find(calendar_id);
  if (c == state_->calendars.end()) return std::nullopt;
  auto e = c->second.events.find(event_id);
  if (e == c->second.events.end()) return std::nullopt;
  return e->second.resource;
}

void FakeGoogleCalendar::ExpireSyncTokens() {
  std::lock_guard lock(state_->mu);
  ++state_->token_generation;
}

void FakeGoogleCalendar::SetBusy(const std::string& email, json busy) {
  std::lock_guard lock(state_->mu);
  state_->busy[Lower(email)] = std::move(busy);
}

void FakeGoogleCalendar::OmitFromFreeBusy(const std::string& email) {
  std::lock_guard lock(state_->mu);
  state_->omitted.insert(Lower(email));
}

void FakeGoogleCalendar::SetDelay(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->delay = d;
}

// A request that has already copied the earlier hook still runs that one.
void FakeGoogleCalendar::SetBeforeAnswer(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state_->mu);
  state_->before_answer = std::move(hook);
}

// The route is a name such as "events.list" or "freeBusy". A failure queued under a name that no
// route uses is never played.
void FakeGoogleCalendar::FailNext(const std::string& route, Failure f) {
  std::lock_guard lock(state_->mu);
  state_->failures[route].push_back(std::move(f));
}

std::vector<FakeGoogleCalendar::Recorded> FakeGoogleCalendar::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeGoogleCalendar::Count(const std::string& route) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(route);
  return it == state_->counts.end() ? 0 : it->second;
}

// Clears the list and the counts together so that they agree. Events, channels and queued failures
// are kept.
void FakeGoogleCalendar::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
  state_->counts.clear();
}

std::vector<FakeGoogleCalendar::Channel> FakeGoogleCalendar::Channels() const {
  std::lock_guard lock(state_->mu);
  return state_->channels;
}

// Returns one status per open channel of the calendar, in the order the channels were registered.
// Expiration is not examined, so only a stopped channel is passed over.
std::vector<int> FakeGoogleCalendar::Notify(const std::string& calendar_id) {
  std::vector<std::pair<Channel, int64_t>> open;
  std::string base;
  {
    // Channels and numbers are taken under the lock and the posts are sent without it, because a
    // receiver may call back into this fake before it answers and would wait for mu. The numbers
    // run on over all channels: two channels get 1 and 2, then 3 and 4.
    std::lock_guard lock(state_->mu);
    for (const auto& ch : state_->channels) {
      if (ch.calendar_id == calendar_id && !ch.stopped) open.emplace_back(ch, ++state_->message_number);
    }
    base = state_->base;
  }
  net::ClientOptions o;
  o.control = nullptr;  // the receiver is the test's own loopback server
  o.timeout = seconds(10);
  net::Client client(o);
  std::vector<int> statuses;
  for (const auto& [ch, number] : open) {
    net::Request req;
    req.method = "POST";
    req.url = ch.address;
    req.headers.Set("X-Goog-Channel-ID", ch.id);
    req.headers.Set("X-Goog-Channel-Token", ch.token);
    req.headers.Set("X-Goog-Resource-ID", ch.resource_id);
    req.headers.Set("X-Goog-Resource-State", "exists");
    req.headers.Set("X-Goog-Resource-URI", base + "/calendars/" + calendar_id + "/events");
    req.headers.Set("X-Goog-Message-Number", std::to_string(number));
    auto got = client.Do(Context::Background(), std::move(req));
    // A post that got no response counts as 0, so the statuses stay in step with the channels.
    statuses.push_back(got ? got->status : 0);
  }
  return statuses;
}

}  // namespace kestiva::testing

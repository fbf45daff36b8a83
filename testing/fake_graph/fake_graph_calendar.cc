/*
 * Answers Graph calendar requests from an in-memory store, through a hook the mail fake calls for
 * paths under /me. Tests fill the store with the public methods, and requests read and change the
 * same State, both under its mutex. Event changes from either side go through Put, which stamps a
 * new revision; the delta feed compares those stamps with the revision inside a token. Paths that
 * Serve doesn't know return none, which leaves them to the mail fake.
 */
#include "testing/fake_graph/fake_graph_calendar.h"

#include <algorithm>

#include "core/base/text.h"

namespace kestiva::testing {

using json = nlohmann::json;

namespace {

// One event with the revision of its last change. A removed event stays in the store as a
// tombstone, because the delta feed still has to report its id.
struct StoredEvent {
  std::string calendar;  // "" for the default calendar
  json resource;
  int64_t rev = 0;
  bool removed = false;
};

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads a Graph date-time object as if it were UTC: the first 19 characters are kept and "Z" is
// added, so "2025-03-01T09:00:00.0000000" becomes "2025-03-01T09:00:00Z". The timeZone member is
// not looked at. None for a value that is no object or is too short.
std::optional<TimePoint> Wall(const json& t) {
  if (!t.is_object()) return std::nullopt;
  std::string s = Text(t, "dateTime");
  if (s.size() < 19) return std::nullopt;
  auto at = ParseRFC3339(s.substr(0, 19) + "Z");
  return at ? std::optional<TimePoint>(*at) : std::nullopt;
}

FakeGraphServer::HookReply GraphError(int status, const std::string& code, const std::string& message) {
  return {status, {}, json{{"error", {{"code", code}, {"message", message}}}}.dump()};
}

FakeGraphServer::HookReply JSON(int status, const json& body) { return {status, {}, body.dump()}; }

}  // namespace

struct FakeGraphCalendar::State {
  mutable std::mutex mu;  // guards every field below
  std::vector<json> calendars;
  std::vector<std::string> order;  // event ids in insertion order
  std::map<std::string, StoredEvent> events;
  int64_t rev = 0;
  // Second half of a delta token; raising it makes the tokens issued before stop matching.
  int64_t generation = 0;
  int page_size = 200;
  int next_id = 1;
  std::map<std::string, json> schedules;
  std::vector<std::string> responses;

  std::string DefaultID() const {
    for (const auto& c : calendars) {
      if (c.value("isDefaultCalendar", false)) return Text(c, "id");
    }
    return "";
  }
  // "" for the default calendar's own id.
  std::string Normal(const std::string& id) const { return id == DefaultID() ? "" : id; }
  // Callers hold mu. The revision goes up even when the content is the same, so a rewrite shows up
  // as a change too. The id is copied out before ev is moved from. Storing an id that was removed
  // brings it back, in its old place in the order.
  void Put(const std::string& calendar, json ev, bool removed = false) {
    const std::string id = Text(ev, "id");
    if (!events.count(id)) order.push_back(id);
    events[id] = StoredEvent{calendar, std::move(ev), ++rev, removed};
  }

  // The events of a calendar overlapping the window, in insertion order.
  std::vector<json> Window(const std::string& calendar, const std::string& from_s, const std::string& to_s) const {
    auto from = ParseRFC3339(from_s), to = ParseRFC3339(to_s);
    std::vector<json> out;
    for (const auto& id : order) {
      const StoredEvent& e = events.at(id);
      if (e.removed || e.calendar != calendar) continue;
      auto s = Wall(e.resource.value("start", json())), en = Wall(e.resource.value("end", json()));
      // Touching the window isn't overlapping it: an event from 09:00 to 10:00 is left out of a
      // window starting at 10:00 and of one ending at 09:00. A bound or event time that can't be
      // parsed excludes nothing.
      if (from && en && *en <= *from) continue;
      if (to && s && *s >= *to) continue;
      out.push_back(e.resource);
    }
    return out;
  }

  // One page of `all` from `skip` on; the next link repeats `link` with the
  // next skip, the last page carries `final_links`.
  FakeGraphServer::HookReply Page(const std::vector<json>& all, size_t skip, const std::string& link,
                                  const json& final_links) const {
    json page = json::array();
    // With 450 items and a page size of 200, skips 0, 200 and 400 give 200, 200 and 50 items, and
    // the third page has the final links. A skip past the end gives an empty last page.
    for (size_t i = skip; i < all.size() && page.size() < static_cast<size_t>(page_size); ++i) page.push_back(all[i]);
    json out = {{"value", page}};
    if (skip + page.size() < all.size()) {
      out["@odata.nextLink"] = link + (link.find('?') == std::string::npos ? "?" : "&") +
                               "$skiptoken=" + std::to_string(skip + page.size());
    } else {
      for (auto it = final_links.begin(); it != final_links.end(); ++it) out[it.key()] = it.value();
    }
    return JSON(200, out);
  }

  // Runs with mu held by the hook, and needs at least two segments, since the second one names the
  // area.
  std::optional<FakeGraphServer::HookReply> Serve(const std::string& method, const std::vector<std::string>& seg,
                                                  const std::map<std::string, std::string>& q, const std::string& body,
                                                  const std::string& root) {
    auto query = [&](const char* k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second;
    };
    const size_t skip = query("$skiptoken").empty() ? 0 : std::stoul(query("$skiptoken"));
    const std::string& area = seg[1];
    if (area == "calendars" && seg.size() == 2 && method == "GET") {
      size_t top = query("$top").empty() ? 100 : std::stoul(query("$top"));
      size_t from = query("$skip").empty() ? 0 : std::stoul(query("$skip"));
      json page = json::array();
      for (size_t i = from; i < calendars.size() && page.size() < top; ++i) page.push_back(calendars[i]);
      json out = {{"value", page}};
      if (from + page.size() < calendars.size()) {
        out["@odata.nextLink"] = root + "/me/calendars?$top=" + std::to_string(top) +
                                 "&$skip=" + std::to_string(from + page.size());
      }
      return JSON(200, out);
    }
    if (area == "calendarView" && seg.size() == 3 && seg[2] == "delta" && method == "GET") {
      const std::string token = query("$deltatoken");
      if (!token.empty()) {
        // A token is "<revision>-g<generation>": "7-g0" asks for changes after revision 7 and is
        // accepted while generation is 0. Once ExpireDeltaTokens has run, the suffix differs and
        // the client gets 410.
        size_t g = token.find("-g");
        if (g == std::string::npos || token.substr(g + 2) != std::to_string(generation)) {
          return GraphError(410, "SyncStateNotFound", "The sync state was not found.");
        }
        const int64_t since = std::stoll(token.substr(0, g));
        std::vector<const StoredEvent*> changed;
        for (const auto& id : order) {
          const StoredEvent& e = events.at(id);
          if (e.calendar.empty() && e.rev > since) changed.push_back(&e);
        }
        std::sort(changed.begin(), changed.end(), [](auto* a, auto* b) { return a->rev < b->rev; });
        std::vector<json> all;
        for (auto* e : changed) {
          all.push_back(e->removed ? json{{"id", Text(e->resource, "id")}, {"@removed", {{"reason", "deleted"}}}}
                                   : e->resource);
        }
        return Page(all, skip, root + "/me/calendarView/delta?$deltatoken=" + token,
                    {{"@odata.deltaLink", root + "/me/calendarView/delta?$deltatoken=" + std::to_string(rev) + "-g" +
                                              std::to_string(generation)}});
      }
      const std::string from = query("startDateTime"), to = query("endDateTime");
      // A first walk lists live events inside the window, without tombstones. The token in its
      // delta link doesn't hold the window, so a later round reports default-calendar changes at
      // any date.
      return Page(Window("", from, to), skip,
                  root + "/me/calendarView/delta?startDateTime=" + from + "&endDateTime=" + to,
                  {{"@odata.deltaLink", root + "/me/calendarView/delta?$deltatoken=" + std::to_string(rev) + "-g" +
                                            std::to_string(generation)}});
    }
    if (area == "calendars" && seg.size() == 4 && seg[3] == "calendarView" && method == "GET") {
      const std::string cal = Normal(seg[2]);
      bool known = cal.empty();
      for (const auto& c : calendars) known = known || Text(c, "id") == cal;
      if (!known) return GraphError(404, "ErrorItemNotFound", "The specified object was not found in the store.");
      const std::string from = query("startDateTime"), to = query("endDateTime");
      return Page(Window(cal, from, to), skip,
                  root + "/me/calendars/" + seg[2] + "/calendarView?startDateTime=" + from + "&endDateTime=" + to,
                  json::object());
    }
    if (area == "calendar" && seg.size() == 3 && seg[2] == "getSchedule" && method == "POST") {
      json in = json::parse(body, nullptr, false);
      json value = json::array();
      for (const auto& s : in.value("schedules", json::array())) {
        const std::string addr = ToLowerASCII(s.get<std::string>());
        auto it = schedules.find(addr);
        if (it == schedules.end()) continue;
        json v = it->second;
        v["scheduleId"] = s;
        value.push_back(v);
      }
      return JSON(200, {{"value", value}});
    }
    // Events: me/events[/id[/action]] and me/calendars/{id}/events.
    std::string calendar;
    // Index of the event id in the path: 2 for me/events/{id}, 4 for
    // me/calendars/{id}/events/{id}. A path with just this many segments names the collection
    // itself.
    size_t at = 2;
    if (area == "calendars" && seg.size() >= 4 && seg[3] == "events") {
      calendar = Normal(seg[2]);
      at = 4;
    } else if (area != "events") {
      return std::nullopt;
    }
    if (seg.size() == at && method == "POST") {
      json in = json::parse(body, nullptr, false);
      if (!in.is_object()) return GraphError(400, "BadRequest", "bad body");
      json ev = in;
      // The id holds a slash, so a client has to encode it in a URL to keep it in one segment.
      // next_id is raised here, so the first event gets "AAMkCal/1=" and the iCalUId "uid-2".
      const std::string id = "AAMkCal/" + std::to_string(next_id++) + "=";
      ev["id"] = id;
      ev["iCalUId"] = "uid-" + std::to_string(next_id);
      // These members overwrite what the body sent. As the user is the organizer, accept and
      // decline on a new event answer 400 below; a test can add an invitation with PutEvent.
      ev["isOrganizer"] = true;
      ev["type"] = "singleInstance";
      ev["responseStatus"] = {{"response", "organizer"}};
      ev["organizer"] = {{"emailAddress", {{"address", "user@example.com"}, {"name", "User"}}}};
      if (in.value("isOnlineMeeting", false)) ev["onlineMeeting"] = {{"joinUrl", "https://teams.example/j/" + id}};
      Put(calendar, ev);
      return JSON(201, ev);
    }
    if (seg.size() < at + 1) return GraphError(405, "ErrorInvalidRequest", "method not allowed");
    // Events are found by id alone; the calendar in the path isn't compared and matters just when
    // creating. A tombstone counts as missing.
    auto found = events.find(seg[at]);
    if (found == events.end() || found->second.removed) {
      return GraphError(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    }
    if (seg.size() == at + 2 && method == "POST") {
      const std::string& action = seg[at + 1];
      static const std::map<std::string, std::string> kAnswers = {
          {"accept", "accepted"}, {"decline", "declined"}, {"tentativelyAccept", "tentativelyAccepted"}};
      auto a = kAnswers.find(action);
      if (a == kAnswers.end()) return GraphError(400, "BadRequest", "unknown action");
      if (found->second.resource.value("isOrganizer", false)) {
        return GraphError(400, "ErrorInvalidRequest", "Your request can't be completed. You can't respond to this meeting because you're the meeting organizer.");
      }
      responses.push_back(seg[at] + ":" + action);
      json ev = found->second.resource;
      ev["responseStatus"] = {{"response", a->second}};
      // Going through Put gives the reply a new revision, so on the default calendar the next
      // delta round reports it.
      Put(found->second.calendar, ev);
      return FakeGraphServer::HookReply{202, {}, ""};
    }
    if (seg.size() != at + 1) return GraphError(400, "BadRequest", "Resource not found for the segment.");
    if (method == "GET") return JSON(200, found->second.resource);
    if (method == "DELETE") {
      // The resource is kept in the tombstone, since the delta feed reads the id from it.
      StoredEvent e = found->second;
      Put(e.calendar, e.resource, true);
      return FakeGraphServer::HookReply{204, {}, ""};
    }
    if (method == "PATCH") {
      json in = json::parse(body, nullptr, false);
      if (!in.is_object()) return GraphError(400, "BadRequest", "bad body");
      json ev = found->second.resource;
      // Top-level members are replaced whole, not merged: a start sent with dateTime alone loses
      // its stored timeZone. A null is stored as null rather than deleting the member.
      for (auto it = in.begin(); it != in.end(); ++it) ev[it.key()] = it.value();
      Put(found->second.calendar, ev);
      return JSON(200, ev);
    }
    return GraphError(405, "ErrorInvalidRequest", "method not allowed");
  }
};

std::shared_ptr<FakeGraphCalendar> FakeGraphCalendar::Attach(FakeGraphServer& server) {
  auto c = std::shared_ptr<FakeGraphCalendar>(new FakeGraphCalendar());
  c->state_ = std::make_shared<State>();
  c->state_->calendars.push_back({{"id", "AAMkDefault="}, {"name", "Calendar"}, {"isDefaultCalendar", true},
                                  {"canEdit", true}, {"color", "auto"}, {"hexColor", ""}});
  // The hook holds the State weakly, so it doesn't keep it alive: once the FakeGraphCalendar is
  // gone, requests get none and the server goes on without calendars.
  std::weak_ptr<State> weak = c->state_;
  server.SetCalendarHook([weak](const std::string& method, const std::vector<std::string>& seg,
                                const std::map<std::string, std::string>& q, const std::string& body,
                                const std::string& root) -> std::optional<FakeGraphServer::HookReply> {
    // st keeps the State alive for the whole request. It is declared before the lock, so the mutex
    // is unlocked before the State can be destroyed.
    auto st = weak.lock();
    if (!st || seg.size() < 2) return std::nullopt;
    std::lock_guard lock(st->mu);
    return st->Serve(method, seg, q, body, root);
  });
  return c;
}

void FakeGraphCalendar::AddCalendar(json calendar) {
  std::lock_guard lock(state_->mu);
  // A default added by the test takes the place of the built-in one. Events stored earlier under
  // "" stay with the default calendar, since they don't hold its id.
  if (calendar.value("isDefaultCalendar", false)) {
    state_->calendars.erase(std::remove_if(state_->calendars.begin(), state_->calendars.end(),
                                           [](const json& c) { return Text(c, "id") == "AAMkDefault="; }),
                            state_->calendars.end());
  }
  state_->calendars.push_back(std::move(calendar));
}

void FakeGraphCalendar::PutEvent(const std::string& calendar_id, json event) {
  std::lock_guard lock(state_->mu);
  state_->Put(state_->Normal(calendar_id), std::move(event));
}

void FakeGraphCalendar::RemoveEvent(const std::string& calendar_id, const std::string& event_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->events.find(event_id);
  if (it == state_->events.end()) return;
  json ev = it->second.resource;
  state_->Put(state_->Normal(calendar_id), ev, true);
}

std::optional<json> FakeGraphCalendar::Event(const std::string& event_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->events.find(event_id);
  if (it == state_->events.end() || it->second.removed) return std::nullopt;
  return it->second.resource;
}

void FakeGraphCalendar::ExpireDeltaTokens() {
  std::lock_guard lock(state_->mu);
  // The revision stays as it is. Next links of a walk that began from a token repeat that token,
  // so they get 410 too.
  ++state_->generation;
}

void FakeGraphCalendar::SetEventPageSize(int n) {
  std::lock_guard lock(state_->mu);
  // A page of 0 items would give a next link with the same skip, and a client following it would
  // loop.
  state_->page_size = std::max(1, n);
}

void FakeGraphCalendar::SetSchedule(const std::string& email, json schedule) {
  std::lock_guard lock(state_->mu);
  state_->schedules[ToLowerASCII(email)] = std::move(schedule);
}

std::vector<std::string> FakeGraphCalendar::Responses() const {
  std::lock_guard lock(state_->mu);
  return state_->responses;
}

}  // namespace kestiva::testing

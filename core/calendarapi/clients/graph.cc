/*
 * Talks to Microsoft Graph's calendar endpoints over JSON and turns the answers into the program's
 * own calendar, event, free/busy and push channel values. All requests pass through Do, which adds
 * the headers, takes a slot from the mailbox's governor when a mailbox is set, and maps failed
 * statuses to shared error values. For reading, SyncEvents picks a starting URL, walk follows the
 * page links, and normalizeGraph converts each item. For writing, graphEventBody builds the
 * payload and normalizeGraph reads the stored event back. Links taken from an answer or a stored
 * token must pass SameOrigin before Do sees them.
 */
#include "core/calendarapi/clients/graph.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/calendarapi/clients/http.h"
#include "core/calendarapi/clients/internal.h"
#include "core/graphlimit/governor.h"
#include "core/graphlimit/origin.h"
#include "core/tz/tz.h"

namespace kestiva::calendarapi {

using namespace std::chrono;
using json = nlohmann::json;

namespace {

constexpr int kGraphCalendarPages = 20;
// Do asks for 200 items a page, so a walk covers at most about 16000 items if the server honours
// that size.
constexpr int kGraphEventPages = 80;
constexpr size_t kGraphFreeBusyAddresses = 20;
// clampExpiry keeps requested expiries between these two bounds, the upper one being 2 days, 22
// hours and 29 minutes.
constexpr auto kMinSubscription = minutes(50);
constexpr auto kMaxSubscription = minutes(4229);

// A next or delta link that would carry the token to another origin.
const Error kForeignLink = Error::New("graph: link to another origin");

// Both spellings select the default calendar. ListCalendars hands out "primary" in place of the
// server's id, so that value comes back here.
bool IsDefault(const std::string& id) { return id.empty() || id == "primary"; }

// Fallback for calendars without a hexColor. The lookup is case-sensitive, and a name outside the
// table gives an empty string.
std::string GraphColorHex(const std::string& name) {
  static const std::map<std::string, std::string> kColors = {
      {"lightBlue", "#5b9bd5"},   {"lightGreen", "#70ad47"}, {"lightOrange", "#ed7d31"},
      {"lightGray", "#a5a5a5"},   {"lightYellow", "#ffc000"}, {"lightTeal", "#4bacc6"},
      {"lightPink", "#e86fa8"},   {"lightBrown", "#a67c52"}, {"lightRed", "#e74c3c"},
  };
  auto it = kColors.find(name);
  return it == kColors.end() ? "" : it->second;
}

// Stands in for the default calendar when the list can't be read in full, and is the base that
// ListCalendars fills in when it can.
Calendar DefaultEntry() {
  Calendar c;
  c.ID = "primary";
  c.Name = "Calendar";
  c.Primary = true;
  c.Selected = true;
  c.AccessRole = "owner";
  return c;
}

// UTC wall time to the second, without an offset.
std::string UTCWall(TimePoint t) { return formatUTC(t).substr(0, 19); }

std::optional<TimePoint> ReadRFC3339(std::string_view s) {
  auto t = ParseRFC3339(TrimSpace(s));
  if (!t) return std::nullopt;
  return *t;
}

// "YYYY-MM-DDTHH:MM:SS" read as a wall clock.
std::optional<tz::LocalSeconds> ReadWall(std::string_view s) {
  // The exact length makes the fixed offsets below valid, so this test has to come first.
  // Fractions and offsets must already be cut off.
  if (s.size() != 19 || s[10] != 'T') return std::nullopt;
  TimePoint day;
  if (!readDate(s.substr(0, 10), &day)) return std::nullopt;
  auto num = [&](size_t at) -> int {
    if (!std::isdigit(static_cast<unsigned char>(s[at])) || !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
      // The -1 for a non-digit fails the range test below, so a bad field rejects the whole value.
      return -1;
    }
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  };
  int h = num(11), m = num(14), sec = num(17);
  // Second 60 is refused, so 23:59:60 does not parse.
  if (s[13] != ':' || s[16] != ':' || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
  // The sum is a count of local seconds, not an instant; the caller still has to apply a zone to
  // it.
  return tz::LocalSeconds{duration_cast<seconds>(day.time_since_epoch()) + hours(h) + minutes(m) + seconds(sec)};
}

// Looks inside "object" because graphEventBody wraps each known attendee as an address plus the
// original object.
bool KeepGraphResource(const json& wrapped) {
  return EqualFoldASCII(Text(Member(wrapped, "object"), "type"), "resource");
}

}  // namespace

// Trailing slashes are dropped because callers append paths that begin with one: a root ending in
// "v1.0//" comes out ending in "v1.0".
std::string Graph::base() const {
  std::string b = BaseURL.empty() ? kGraphRoot : BaseURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

TimePoint Graph::now() const { return (clock ? *clock : RealClock()).Now(); }

// An empty origin on our side matches nothing; without that test, two URLs that both yield no
// origin would compare equal.
bool Graph::SameOrigin(std::string_view url) const {
  const std::string mine = graphlimit::OriginOf(base());
  return !mine.empty() && graphlimit::OriginOf(url) == mine;
}

// Returns an empty Error on any 2xx. The body and out pointers may be null, as in DeleteEvent.
// Listing, syncing and subscription calls pass background as true; writes, free/busy and replies
// pass false. The URL's origin is not checked here, so a caller following a link must do that
// first.
Error Graph::Do(const Context& ctx, const std::string& method, const std::string& url, const json* body, json* out,
                bool background) {
  auto made = JSONRequest(ctx, Tokens.get(), "graph", method, url, body);
  if (!made) return made.error();
  net::Request req = std::move(*made);
  // With this preference Graph reports event times in UTC rather than in the zone each event was
  // created in.
  req.headers.Add("Prefer", "outlook.timezone=\"UTC\"");
  req.headers.Add("Prefer", "outlook.body-content-type=\"text\"");
  if (method == "GET") req.headers.Add("Prefer", "odata.maxpagesize=200");
  std::shared_ptr<graphlimit::Governor> gov;
  graphlimit::GovernorRelease release;
  // Without a mailbox the request is sent ungoverned and a throttling answer is reported to
  // nobody.
  if (!Mailbox.empty()) {
    gov = graphlimit::For(Mailbox);
    auto got = gov->Acquire(ctx, graphlimit::GovernorRequest{0, 0, background});
    // Nothing has been sent yet at this point, so a refused or cancelled wait costs no request.
    if (!got) return got.error();
    release = *got;
  }
  // The destructor gives the slot back on every return below, whether the send fails, the answer
  // doesn't decode or the status is an error. It holds a reference, so release must be declared
  // before it.
  struct Releaser {
    graphlimit::GovernorRelease& r;
    ~Releaser() { r(); }
  } releaser{release};
  auto answer = Send(Client ? *Client : DefaultClient(), ctx, std::move(req));
  if (!answer) return Wrap("calendar api: graph", answer.error());
  if (answer->status >= 200 && answer->status <= 299) return DecodeJSONAnswer(*answer, "graph", out);
  const std::string retry = answer->headers.Get("Retry-After");
  // A 429 is reported to the governor even without a Retry-After, in which case the wait passed is
  // zero. A 503 is reported only when the header has text, though classifyGraph calls both rate
  // limited.
  if (gov && (answer->status == 429 || (answer->status == 503 && !TrimSpace(retry).empty()))) {
    char reason[32];
    std::snprintf(reason, sizeof reason, "calendar %d", answer->status);
    // This must happen before classification, since classifyGraph isn't given the header and its
    // error carries no wait.
    gov->Throttled(retryAfterHeader(retry, now()), reason);
  }
  return classifyGraph(answer->status, answer->body);
}

// Accepts either a number of seconds or an HTTP date. Empty, unreadable, zero and past values all
// give zero, so the result is never negative.
Duration retryAfterHeader(std::string_view value, TimePoint now) {
  const std::string v(TrimSpace(value));
  if (v.empty()) return Duration::zero();
  // The limit of nine digits keeps std::stol in range even where long has 32 bits. "120" gives two
  // minutes; a ten-digit number matches no date form either and ends as zero.
  if (v.find_first_not_of("0123456789") == std::string::npos && v.size() < 10) {
    const long n = std::stol(v);
    return n > 0 ? Duration(seconds(n)) : Duration::zero();
  }
  // IMF-fixdate, the obsolete RFC 850 form, asctime.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, so fields filled by a failed attempt don't leak into the next one.
    struct tm tm = {};
    const char* end = strptime(v.c_str(), fmt, &tm);
    // strptime stops at the first text it can't use, so a match counts only if it consumed the
    // whole value.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's own zone.
    const TimePoint at = system_clock::from_time_t(timegm(&tm));
    return at > now ? Duration(at - now) : Duration::zero();
  }
  return Duration::zero();
}

// Parses without exceptions, so a body that isn't JSON is still classified by its status. Codes
// and messages are lowercased first, which is why the literals below are in lower case.
Error classifyGraph(int status, std::string_view body) {
  json j = json::parse(body, nullptr, false);
  const json& err = Member(j, "error");
  const std::string code = ToLowerASCII(Text(err, "code"));
  const std::string message = ToLowerASCII(Text(err, "message"));
  // SyncEvents depends on this value to drop a stale delta link and list the window again.
  if (status == 410 || code == "syncstatenotfound" || code == "resyncrequired" || code == "syncstateinvalid") {
    return ErrSyncTokenExpired;
  }
  // A 403 with no code counts as a missing scope. One with some other code does so only if its
  // message mentions "scope"; otherwise it ends as a plain HTTP error below.
  if (status == 403 && (code == "erroraccessdenied" || code == "accessdenied" ||
                        code == "authorization_requestdenied" || code.empty() ||
                        message.find("scope") != std::string::npos)) {
    return ErrScopeMissing;
  }
  if (status == 429 || status == 503) return ErrRateLimited;
  if (status == 401) return ErrUnauthorized;
  return MakeHTTPError(status, std::string(body));
}

// Returns calendars and an error side by side. When a page fails, the entries gathered so far are
// dropped and the result is either empty or just the default entry.
CalendarList Graph::ListCalendars(const Context& ctx) {
  std::vector<json> entries;
  std::string url = base() + "/me/calendars?$select=id,name,color,hexColor,isDefaultCalendar,canEdit&$top=100";
  for (int page = 0;; ++page) {
    // Tested before the fetch, so exactly 20 pages are allowed; the error arises only when the
    // twentieth still links to another.
    if (page == kGraphCalendarPages) {
      return CalendarList{{DefaultEntry()},
                          Error::WithCause(ErrCalendarListIncomplete.Message() + ": graph: calendar list has more than " +
                                               std::to_string(kGraphCalendarPages) + " pages",
                                           ErrCalendarListIncomplete)};
    }
    json answer;
    Error e = SameOrigin(url) ? Do(ctx, "GET", url, nullptr, &answer, true) : kForeignLink;
    if (e) {
      // For missing access or an ended context the bare error is returned with no calendars. Other
      // failures still offer the default calendar, with ErrCalendarListIncomplete as the cause.
      if (Is(e, ErrScopeMissing) || Is(e, ErrUnauthorized) || ctx.Err()) return CalendarList{{}, e};
      return CalendarList{{DefaultEntry()},
                          Error::WithCause(ErrCalendarListIncomplete.Message() + ": " + e.Message(),
                                           ErrCalendarListIncomplete)};
    }
    const json& value = Member(answer, "value");
    if (value.is_array()) {
      for (const auto& c : value) entries.push_back(c);
    }
    url = Text(answer, "@odata.nextLink");
    if (url.empty()) break;
  }
  Calendar def = DefaultEntry();
  std::vector<Calendar> others;
  for (const auto& c : entries) {
    // A hexColor from the server wins; the named color is consulted only when that field is empty.
    std::string color = normalizeHex(Text(c, "hexColor"));
    if (Text(c, "hexColor").empty()) color = GraphColorHex(Text(c, "color"));
    if (Bool(c, "isDefaultCalendar")) {
      if (!Text(c, "name").empty()) def.Name = Text(c, "name");
      def.Color = color;
      // Only an explicit false makes the default calendar read-only; if canEdit is absent or not a
      // boolean, the role stays "owner".
      def.AccessRole = c.contains("canEdit") && c["canEdit"].is_boolean() && !c["canEdit"].get<bool>() ? "reader" : "owner";
      continue;
    }
    const std::string id = Text(c, "id");
    // An entry without an id can't be addressed, and one called "primary" would be taken for the
    // default calendar by IsDefault.
    if (id.empty() || id == "primary") continue;
    Calendar o;
    o.ID = id;
    o.Name = Text(c, "name").empty() ? "Calendar" : Text(c, "name");
    o.Color = color;
    o.AccessRole = Bool(c, "canEdit") ? "writer" : "reader";
    others.push_back(std::move(o));
  }
  // The default calendar comes first and is present even if the server flagged none as default.
  std::vector<Calendar> out{def};
  for (auto& o : others) out.push_back(std::move(o));
  return CalendarList{std::move(out), {}};
}

// Matching is case-sensitive, and anything unlisted, including an empty response, becomes
// NEEDS-ACTION. An organizer counts as having accepted.
std::string graphPartStat(std::string_view r) {
  if (r == "accepted" || r == "organizer") return "ACCEPTED";
  if (r == "declined") return "DECLINED";
  if (r == "tentativelyAccepted") return "TENTATIVE";
  return "NEEDS-ACTION";
}

// Returns an empty Time when dateTime is missing or malformed; FreeBusy tests for this with
// IsZero.
Time parseGraphTime(const json& value, bool all_day) {
  std::string dt = Text(value, "dateTime");
  if (dt.empty()) return Time{};
  // Graph sends fractional seconds, but ReadWall takes exactly 19 characters, so
  // "09:30:00.0000000" is cut to "09:30:00".
  if (size_t dot = dt.find('.'); dot != std::string::npos && dot > 0) dt.resize(dot);
  tz::Zone zone = tz::Zone::UTC();
  const std::string name = Text(value, "timeZone");
  if (!name.empty() && !EqualFoldASCII(name, "UTC")) {
    if (auto z = tz::Load(name)) zone = *z;
  }
  auto wall = ReadWall(dt);
  if (!wall) return Time{};
  // An all-day value keeps the date as written and ignores the zone, because converting it could
  // move the event to a neighbouring day.
  if (all_day) {
    Time t;
    t.Instant = TimePoint(floor<days>(*wall).time_since_epoch());
    t.Local = dt.substr(0, 10);
    t.AllDay = true;
    return t;
  }
  return zonedTime(zone.FromLocal(*wall), "");
}

// Shared by the sync path and by the answers to create and update. For an instance of a series,
// ICalUID is the instance's own here; walk replaces it with the master's.
Event normalizeGraph(const json& ev) {
  Event e;
  e.ID = Text(ev, "id");
  e.ICalUID = Text(ev, "iCalUId");
  e.SeriesID = Text(ev, "seriesMasterId");
  const bool all_day = Bool(ev, "isAllDay");
  // Only instances of a series get an OriginalStart, which records the slot they held before any
  // move.
  if (!e.SeriesID.empty() && !Text(ev, "originalStart").empty()) {
    if (auto at = ReadRFC3339(Text(ev, "originalStart"))) {
      if (all_day) {
        // For all-day instances the first ten characters are taken as the date, so the time part
        // and offset can't shift it.
        const std::string text(TrimSpace(Text(ev, "originalStart")));
        TimePoint day;
        if (readDate(text.substr(0, 10), &day)) {
          e.OriginalStart.Instant = day;
          e.OriginalStart.Local = text.substr(0, 10);
          e.OriginalStart.AllDay = true;
        }
      } else {
        e.OriginalStart = zonedTime(*at, "");
      }
    }
  }
  const std::string show_as = Text(ev, "showAs");
  e.Cancelled = Bool(ev, "isCancelled");
  // Cancellation outranks a tentative showAs.
  e.Status = e.Cancelled ? "CANCELLED" : EqualFoldASCII(show_as, "tentative") ? "TENTATIVE" : "CONFIRMED";
  e.Summary = Text(ev, "subject");
  e.Location = std::string(TrimSpace(Text(Member(ev, "location"), "displayName")));
  const json& org = Member(Member(ev, "organizer"), "emailAddress");
  e.OrganizerEmail = Lower(Text(org, "address"));
  e.OrganizerName = Text(org, "name");
  e.Start = parseGraphTime(Member(ev, "start"), all_day);
  e.End = parseGraphTime(Member(ev, "end"), all_day);
  if (auto u = ReadRFC3339(Text(ev, "lastModifiedDateTime"))) e.Updated = *u;
  const std::string mine = Text(Member(ev, "responseStatus"), "response");
  // When the user is the organizer, MyPartStat keeps its initial value, although graphPartStat
  // would map that response to ACCEPTED.
  if (!mine.empty() && mine != "organizer") e.MyPartStat = graphPartStat(mine);
  const json& attendees = Member(ev, "attendees");
  if (attendees.is_array()) {
    for (const auto& a : attendees) {
      // Resource attendees are left out of the event. UpdateEvent therefore reads the raw attendee
      // list again instead of rebuilding it from an Event.
      if (EqualFoldASCII(Text(a, "type"), "resource")) continue;
      Attendee at;
      const json& addr = Member(a, "emailAddress");
      at.Email = Lower(Text(addr, "address"));
      at.Name = Text(addr, "name");
      at.PartStat = graphPartStat(Text(Member(a, "status"), "response"));
      e.Attendees.push_back(std::move(at));
    }
  }
  const json& body = Member(ev, "body");
  const std::string content = Text(body, "content");
  // The preview is used only if the full body is absent or blank.
  e.Description = body.is_object() && !TrimSpace(content).empty() ? PlainText(content) : PlainText(Text(ev, "bodyPreview"));
  const json& online = Member(ev, "onlineMeeting");
  e.VideoURL = online.is_object() && !Text(online, "joinUrl").empty() ? Text(online, "joinUrl")
                                                                      : Text(ev, "onlineMeetingUrl");
  e.Transparent = EqualFoldASCII(show_as, "free");
  e.OrganizerSelf = Bool(ev, "isOrganizer");
  // Optionals keep a missing or wrongly typed field distinct from a real false or 0.
  std::optional<bool> on;
  std::optional<int64_t> mins;
  if (const json& r = Member(ev, "isReminderOn"); r.is_boolean()) on = r.get<bool>();
  if (const json& m = Member(ev, "reminderMinutesBeforeStart"); m.is_number_integer()) mins = m.get<int64_t>();
  e.Reminders = graphEventReminders(on, mins);
  return e;
}

// Graph gives each occurrence of a series its own iCalUId, so the master's is fetched to give them
// all a common one. The cache lives for one walk: fifty occurrences of a series cost one request
// once it succeeds. An empty UID is cached too and yields the fallback.
std::string Graph::masterUID(const Context& ctx, std::map<std::string, std::string>& cache, const std::string& master,
                             const std::string& fallback) {
  if (auto it = cache.find(master); it != cache.end()) return it->second.empty() ? fallback : it->second;
  json answer;
  if (Do(ctx, "GET", base() + "/me/events/" + pathEscape(master) + "?$select=iCalUId", nullptr, &answer, true)) {
    // A failure is not cached, so the next occurrence of the same series asks again; the walk
    // itself goes on.
    return fallback;
  }
  const std::string uid = Text(answer, "iCalUId");
  cache[master] = uid;
  return uid.empty() ? fallback : uid;
}

// Follows page links from first until one page has no successor. Any error discards what was
// gathered, so a caller never gets a partial result or a token that skips unseen changes. The full
// flag is only passed through to the result.
Result<SyncResult> Graph::walk(const Context& ctx, const std::string& first, bool full) {
  SyncResult r;
  r.Full = full;
  std::map<std::string, std::string> masters;
  std::string url = first;
  for (int page = 0; page < kGraphEventPages; ++page) {
    // The token goes to the service's own origin only.
    if (!SameOrigin(url)) return Fail(Error::WithCause(kForeignLink.Message() + ": " + graphlimit::OriginOf(url), kForeignLink));
    json answer;
    if (Error e = Do(ctx, "GET", url, nullptr, &answer, true)) return Fail(e);
    const json& value = Member(answer, "value");
    if (value.is_array()) {
      for (const auto& it : value) {
        // In a delta answer a deleted item is a marker with little more than its id, so it is
        // recorded before any event parsing.
        if (it.is_object() && it.contains("@removed")) {
          if (!Text(it, "id").empty()) r.Removed.push_back(Text(it, "id"));
          continue;
        }
        // Occurrences arrive as items of their own, so keeping the master as well would show the
        // series twice.
        if (EqualFoldASCII(Text(it, "type"), "seriesMaster")) continue;
        Event e = normalizeGraph(it);
        if (!e.SeriesID.empty()) e.ICalUID = masterUID(ctx, masters, e.SeriesID, Text(it, "iCalUId"));
        r.Events.push_back(std::move(e));
      }
    }
    const std::string next = Text(answer, "@odata.nextLink");
    if (next.empty()) {
      // The last page of a delta query carries the link for the next sync; for a plain
      // calendarView this is normally empty.
      r.NextToken = Text(answer, "@odata.deltaLink");
      return r;
    }
    url = next;
  }
  return Fail(Error::WithCause(ErrTooManyPages.Message() + ": graph: more than " + std::to_string(kGraphEventPages) + " pages",
                               ErrTooManyPages));
}

// Only the default calendar syncs by delta, and its token is the complete delta link. Other
// calendars are listed in full over the window on each call and ignore the token.
Result<SyncResult> Graph::SyncEvents(const Context& ctx, const std::string& calendar_id, const std::string& token,
                                     const Window& window) {
  const std::string query = encodeQuery({{"startDateTime", formatUTC(window.From)}, {"endDateTime", formatUTC(window.To)}});
  if (IsDefault(calendar_id)) {
    // A stored delta link of another origin is dropped unread: the window is
    // listed afresh.
    if (!token.empty() && SameOrigin(token)) {
      auto got = walk(ctx, token, false);
      // Only an expired token falls through to a fresh listing. Other errors go back to the
      // caller, who can retry with the same token.
      if (got || !Is(got.error(), ErrSyncTokenExpired)) return got;
    }
    return walk(ctx, base() + "/me/calendarView/delta?" + query, true);
  }
  auto got = walk(ctx, base() + "/me/calendars/" + pathEscape(calendar_id) + "/calendarView?" + query, true);
  if (!got) {
    // One calendar refusing access is turned into a plain 403, so it isn't mistaken for a scope
    // missing from the whole account.
    if (Is(got.error(), ErrScopeMissing)) return Fail(MakeHTTPError(403, "graph: access denied to this calendar"));
    return got;
  }
  // A token would be of no use here, because this branch never reads one.
  got->NextToken.clear();
  return got;
}

// ---- Writes, free/busy, replies and subscriptions.

std::string Graph::eventsURL(const std::string& calendar_id) const {
  if (IsDefault(calendar_id)) return base() + "/me/events";
  return base() + "/me/calendars/" + pathEscape(calendar_id) + "/events";
}

// Builds the payload for both create and update. On update, a field left out stays unchanged on
// the server, so what is omitted matters as much as what is set. The known list is read only when
// attendees are updated.
json graphEventBody(const json& known, bool create, const EventInput& in) {
  json b = json::object();
  b["subject"] = in.Summary;
  b["location"] = {{"displayName", in.Location}};
  b["isAllDay"] = in.AllDay;
  if (create || !in.KeepDescription) b["body"] = {{"contentType", "text"}, {"content", in.Description}};
  // All-day events run between midnights labelled UTC, taken from the date strings and not from
  // the instants, so no zone conversion touches the day.
  const std::string start = in.AllDay ? in.StartDate + "T00:00:00" : UTCWall(in.Start);
  const std::string end = in.AllDay ? in.EndDate + "T00:00:00" : UTCWall(in.End);
  b["start"] = {{"dateTime", start}, {"timeZone", "UTC"}};
  b["end"] = {{"dateTime", end}, {"timeZone", "UTC"}};
  // Without SetAttendees an update omits the list entirely; sending an empty one would remove the
  // guests.
  if (create || in.SetAttendees) {
    // Known attendees travel wrapped with their address, so the merge can
    // match them and hand the object back untouched.
    json wrapped = json::array();
    if (!create && known.is_array()) {
      for (const auto& k : known) {
        wrapped.push_back({{"address", Text(Member(k, "emailAddress"), "address")}, {"object", k}});
      }
    }
    json merged = mergeAttendees(wrapped, in.Attendees, "address", KeepGraphResource, "name");
    json list = json::array();
    for (const auto& m : merged) {
      // A merged entry that still has its object goes back whole, with its type and response. One
      // without is a new guest and is added as required.
      if (m.contains("object")) {
        list.push_back(m["object"]);
        continue;
      }
      json addr = {{"address", Text(m, "address")}};
      if (!Text(m, "name").empty()) addr["name"] = Text(m, "name");
      list.push_back({{"emailAddress", addr}, {"type", "required"}});
    }
    b["attendees"] = list;
  }
  // The flag is only ever switched on; leaving AddVideoCall unset doesn't remove an existing
  // meeting.
  if (in.AddVideoCall) b["isOnlineMeeting"] = true;
  return b;
}

Result<Event> Graph::CreateEvent(const Context& ctx, const std::string& calendar_id, const EventInput& in) {
  if (Error e = in.Validate()) return Fail(e);
  const json body = graphEventBody(json::array(), true, in);
  json answer;
  if (Error e = Do(ctx, "POST", eventsURL(calendar_id), &body, &answer, false)) return Fail(e);
  return normalizeGraph(answer);
}

// The calendar id is unused, since the event is addressed by its own id under the user's events.
Result<Event> Graph::UpdateEvent(const Context& ctx, const std::string&, const std::string& event_id,
                                 const EventInput& in) {
  if (Error e = in.Validate()) return Fail(e);
  const std::string url = base() + "/me/events/" + pathEscape(event_id);
  json known = json::array();
  // A PATCH replaces the whole attendee list, so the current one is read first for merging. If
  // that read fails, nothing is written.
  if (in.SetAttendees) {
    json current;
    if (Error e = Do(ctx, "GET", url + "?$select=attendees", nullptr, &current, false)) return Fail(e);
    if (const json& a = Member(current, "attendees"); a.is_array()) known = a;
  }
  const json body = graphEventBody(known, false, in);
  json answer;
  if (Error e = Do(ctx, "PATCH", url, &body, &answer, false)) return Fail(e);
  return normalizeGraph(answer);
}

Error Graph::DeleteEvent(const Context& ctx, const std::string&, const std::string& event_id) {
  Error e = Do(ctx, "DELETE", base() + "/me/events/" + pathEscape(event_id), nullptr, nullptr, false);
  // An event that is already gone counts as deleted, so repeating the call succeeds.
  if (const HTTPError* h = FindHTTPError(e); h && h->Status == 404) return {};
  return e;
}

// Gives one row per normalized address, in the order asked, up to the limit of 20; later addresses
// are not queried and get no row.
Result<std::vector<calendarapi::FreeBusy>> Graph::FreeBusy(const Context& ctx, const std::vector<std::string>& emails,
                                                           TimePoint from, TimePoint to) {
  std::vector<std::string> asked = normalizeEmails(emails);
  std::vector<calendarapi::FreeBusy> out;
  if (asked.empty()) return out;
  if (asked.size() > kGraphFreeBusyAddresses) asked.resize(kGraphFreeBusyAddresses);
  const json body = {{"schedules", asked},
                     {"startTime", {{"dateTime", UTCWall(from)}, {"timeZone", "UTC"}}},
                     {"endTime", {{"dateTime", UTCWall(to)}, {"timeZone", "UTC"}}},
                     {"availabilityViewInterval", 30}};
  json answer;
  if (Error e = Do(ctx, "POST", base() + "/me/calendar/getSchedule", &body, &answer, false)) return Fail(e);
  std::map<std::string, calendarapi::FreeBusy> by_key;
  const json& value = Member(answer, "value");
  if (value.is_array()) {
    for (const auto& s : value) {
      calendarapi::FreeBusy fb;
      fb.Email = Lower(Text(s, "scheduleId"));
      // A schedule with an error gets no intervals, and its code is preferred over the message
      // text.
      if (const json& err = Member(s, "error"); err.is_object()) {
        fb.Error = Text(err, "responseCode").empty() ? Text(err, "message") : Text(err, "responseCode");
      } else if (const json& items = Member(s, "scheduleItems"); items.is_array()) {
        for (const auto& it : items) {
          // Everything but "free" counts as busy, tentative included; the status is kept so a
          // caller can tell them apart.
          if (EqualFoldASCII(Text(it, "status"), "free")) continue;
          const Time st = parseGraphTime(Member(it, "start"), false), en = parseGraphTime(Member(it, "end"), false);
          if (st.IsZero() || en.IsZero()) continue;
          fb.Busy.push_back(BusyInterval{st.Instant, en.Instant, Text(it, "status")});
        }
      }
      by_key[fb.Email] = std::move(fb);
    }
  }
  // Rows are looked up by lowercased address, so the server's order doesn't matter. An address it
  // left out gets "notFound" and can't pass for someone with no meetings.
  for (const auto& a : asked) {
    auto it = by_key.find(a);
    if (it != by_key.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(calendarapi::FreeBusy{a, {}, "notFound"});
    }
  }
  return out;
}

// Reads the event before answering, both to refuse when the user is the organizer and to find the
// series master.
Error Graph::RespondToEvent(const Context& ctx, const std::string&, const std::string& event_id, bool whole_series,
                            const std::vector<std::string>&, const std::string& answer) {
  std::string upper(TrimSpace(answer));
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string action = upper == "ACCEPTED"    ? "accept"
                             : upper == "DECLINED"  ? "decline"
                             : upper == "TENTATIVE" ? "tentativelyAccept"
                                                    : "";
  if (action.empty()) return Errorf("calendar api: unsupported answer %s", Quote(answer).c_str());
  if (TrimSpace(event_id).empty()) return Error::New("calendar api: no event id");
  json ev;
  if (Error e = Do(ctx, "GET", base() + "/me/events/" + pathEscape(event_id) + "?$select=seriesMasterId,isOrganizer",
                   nullptr, &ev, false)) {
    return e;
  }
  if (Bool(ev, "isOrganizer")) return ErrNotAGuest;
  std::string target = event_id;
  // Answering the master covers the whole series; an event that belongs to no series keeps its own
  // id.
  if (whole_series && !Text(ev, "seriesMasterId").empty()) target = Text(ev, "seriesMasterId");
  const json body = {{"sendResponse", true}};
  return Do(ctx, "POST", base() + "/me/events/" + pathEscape(target) + "/" + action, &body, nullptr, false);
}

// The clock is read once so both bounds share one moment. A wish for 10 minutes ahead becomes 50,
// and one for a week ahead becomes 4229.
TimePoint Graph::clampExpiry(TimePoint wanted) const {
  const TimePoint t = now();
  if (wanted > t + kMaxSubscription) return t + kMaxSubscription;
  if (wanted < t + kMinSubscription) return t + kMinSubscription;
  return wanted;
}

// This is a resource path for the subscription body, not a request URL, so it has neither root nor
// leading slash.
std::string GraphEventResource(const std::string& calendar_id) {
  return IsDefault(calendar_id) ? "me/events" : "me/calendars/" + calendar_id + "/events";
}

namespace {
// A renewal passes the existing id as fallback, so an answer without one is accepted. A new
// subscription passes an empty string and fails, as it could later be neither renewed nor stopped.
Result<PushChannel> SubscriptionChannel(const std::string& fallback, const json& answer) {
  PushChannel ch;
  ch.ID = Text(answer, "id").empty() ? fallback : Text(answer, "id");
  if (ch.ID.empty()) return Fail(Error::New("graph: subscription answer has no id"));
  const std::string exp = Text(answer, "expirationDateTime");
  auto at = ParseRFC3339(TrimSpace(exp));
  if (!at) return Fail(Wrap("graph: subscription expiry " + Quote(exp), at.error()));
  // The expiry kept is the one the server granted, which may differ from the one requested.
  ch.ExpiresAt = *at;
  return ch;
}
}  // namespace

Result<PushChannel> Graph::WatchCalendar(const Context& ctx, const std::string& calendar_id, const std::string&,
                                         const std::string& address, const std::string& client_state,
                                         TimePoint expires) {
  const std::string resource = GraphEventResource(calendar_id);
  json body = {{"changeType", "created,updated,deleted"}, {"notificationUrl", address},
               {"lifecycleNotificationUrl", address},     {"resource", resource},
               {"expirationDateTime", formatUTC(clampExpiry(expires))}, {"clientState", client_state},
               {"latestSupportedTlsVersion", "v1_2"}};
  // Empty values are removed so that the request omits these fields instead of sending blank
  // strings.
  for (const char* k : {"notificationUrl", "lifecycleNotificationUrl", "clientState"}) {
    if (body[k].get<std::string>().empty()) body.erase(k);
  }
  json answer;
  if (Error e = Do(ctx, "POST", base() + "/subscriptions", &body, &answer, true)) {
    return Fail(Wrap("graph: subscribe " + resource, e));
  }
  return SubscriptionChannel("", answer);
}

Result<RenewResult> Graph::RenewCalendarWatch(const Context& ctx, const PushChannel& channel, TimePoint expires) {
  // Only the expiry is sent, clamped from the present moment just as for a new subscription.
  const json body = {{"expirationDateTime", formatUTC(clampExpiry(expires))}};
  json answer;
  if (Error e = Do(ctx, "PATCH", base() + "/subscriptions/" + pathEscape(channel.ID), &body, &answer, true)) {
    return Fail(Wrap("graph: renew subscription", e));
  }
  auto ch = SubscriptionChannel(channel.ID, answer);
  if (!ch) return Fail(ch.error());
  return RenewResult{*ch, true};
}

Error Graph::StopCalendarWatch(const Context& ctx, const PushChannel& channel) {
  Error e = Do(ctx, "DELETE", base() + "/subscriptions/" + pathEscape(channel.ID), nullptr, nullptr, true);
  // A subscription that has expired or was already removed counts as stopped.
  if (const HTTPError* h = FindHTTPError(e); h && h->Status == 404) return {};
  return e;
}

}  // namespace kestiva::calendarapi

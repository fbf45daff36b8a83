/*
 * Carries out the calendar interfaces against the Google Calendar API and turns its JSON into the
 * shared records. Every request goes through Google::Do, which sends it, maps a failed status
 * through classifyGoogle and decodes the answer. Listings follow page tokens held in local
 * variables, so no sync state stays in the client; the caller passes the sync token in and stores
 * the one returned. Writes validate the input, build a body with googleEventBody and read the
 * result back through normalizeGoogle. Guest changes and replies first fetch the event, because
 * the body depends on who is already on it.
 */
#include "core/calendarapi/clients/google.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/calendarapi/clients/http.h"
#include "core/calendarapi/clients/internal.h"

namespace kestiva::calendarapi {

using namespace std::chrono;
using json = nlohmann::json;

namespace {

constexpr int kGoogleCalendarListPages = 10;
// At 250 events a page this allows 20000 events; a longer listing ends in ErrTooManyPages.
constexpr int kGoogleEventPages = 80;
constexpr size_t kGoogleFreeBusyAddresses = 20;
constexpr auto kGoogleMaxWatch = seconds(604800);  // 7 days


std::vector<ProviderReminder> Reminders(const json& list) {
  std::vector<ProviderReminder> out;
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    ProviderReminder p;
    p.Method = Text(r, "method");
    const json& m = Member(r, "minutes");
    // A minutes value that is not an integer is ignored and leaves the field at 0, so odd input
    // cannot make get throw.
    if (m.is_number_integer()) p.Minutes = m.get<int64_t>();
    out.push_back(p);
  }
  return out;
}

std::string GooglePartStat(const std::string& status) {
  if (status == "accepted") return "ACCEPTED";
  if (status == "declined") return "DECLINED";
  if (status == "tentative") return "TENTATIVE";
  // Covers needsAction as well as a missing or unknown status.
  return "NEEDS-ACTION";
}

json TimeBody(const EventInput& in, bool start) {
  json t = json::object();
  if (in.AllDay) {
    // Both sides treat the end date as exclusive, so it is passed on unchanged.
    t["date"] = start ? in.StartDate : in.EndDate;
  } else {
    // The instant goes out in UTC and the zone separately: 09:30 in Berlin in summer is sent as
    // 07:30:00Z with timeZone Europe/Berlin.
    t["dateTime"] = formatUTC(start ? in.Start : in.End);
    t["timeZone"] = in.TimeZone.empty() ? "UTC" : in.TimeZone;
  }
  return t;
}

// Tells mergeAttendees which unlisted guests to keep. normalizeGoogle leaves rooms out of
// Attendees, so a caller working from those records cannot list them; without this test, changing
// the guests would drop the room. The flags are read only after is_object holds.
bool KeepGoogleAttendee(const json& e) {
  auto flag = [&](const char* k) {
    auto it = e.find(k);
    return it != e.end() && it->is_boolean() && it->get<bool>();
  };
  return e.is_object() && (flag("self") || flag("resource"));
}

}  // namespace

std::string Google::base() const {
  std::string b = BaseURL.empty() ? kGoogleCalendarRoot : BaseURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

TimePoint Google::now() const { return (clock ? *clock : RealClock()).Now(); }

std::string Google::eventsURL(const std::string& calendar_id) const {
  // The id becomes one path segment, so a character such as / or # in it must be escaped to keep
  // the URL intact.
  return base() + "/calendars/" + pathEscape(calendar_id) + "/events";
}

// A null `body` sends none, and a null `out` means the caller needs no answer, as in DeleteEvent.
// Transport errors are wrapped, while a status outside 200 to 299 becomes one of the fixed errors
// or an HTTPError and is not decoded.
Error Google::Do(const Context& ctx, const std::string& method, const std::string& url, const json* body,
                 json* out) {
  auto req = JSONRequest(ctx, Tokens.get(), "google", method, url, body);
  if (!req) return req.error();
  auto answer = Send(Client ? *Client : DefaultClient(), ctx, std::move(*req));
  if (!answer) return Wrap("calendar api: google", answer.error());
  if (answer->status < 200 || answer->status > 299) return classifyGoogle(answer->status, answer->body);
  return DecodeJSONAnswer(*answer, "google", out);
}

// Reasons are collected from both lists and then tested in a fixed order, mostly before the bare
// status. That way a 403 with rateLimitExceeded becomes ErrRateLimited, and a 401 that names a
// missing scope becomes ErrScopeMissing instead of ErrUnauthorized.
Error classifyGoogle(int status, std::string_view body) {
  // Parses without exceptions; for a body that is not JSON, such as an HTML error page, the status
  // decides.
  json j = json::parse(body, nullptr, false);
  const json& err = Member(j, "error");
  std::set<std::string> reasons;
  for (const char* list : {"errors", "details"}) {
    const json& l = Member(err, list);
    if (!l.is_array()) continue;
    for (const auto& e : l) {
      std::string r = Text(e, "reason");
      if (!r.empty()) reasons.insert(r);
    }
  }
  const std::string message = ToLowerASCII(Text(err, "message"));
  auto any = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (reasons.count(n)) return true;
    }
    return false;
  };
  // Any 410 lands here, whatever the request was. DeleteEvent relies on that to recognise an event
  // already deleted.
  if (status == 410 || any({"fullSyncRequired", "updatedMinTooLongAgo"})) return ErrSyncTokenExpired;
  if (any({"insufficientPermissions", "ACCESS_TOKEN_SCOPE_INSUFFICIENT"}) ||
      message.find("insufficient authentication scopes") != std::string::npos) {
    return ErrScopeMissing;
  }
  if (any({"forbidden", "requiredAccessLevel", "forbiddenForNonOrganizer"})) return ErrNotAllowed;
  if (any({"accessNotConfigured", "SERVICE_DISABLED"})) return ErrAPIDisabled;
  if (status == 429 || any({"rateLimitExceeded", "userRateLimitExceeded", "quotaExceeded"})) return ErrRateLimited;
  if (status == 401) return ErrUnauthorized;
  // A 404 without a known reason ends up here, and DeleteEvent and StopCalendarWatch look for that
  // status with FindHTTPError.
  return MakeHTTPError(status, std::string(body));
}

// Builds a stand-alone entry without a request. With no account address the id is "primary", the
// name Google accepts for the user's main calendar, and the owner role makes CanWrite true.
Calendar Google::primaryOnly() const {
  Calendar c;
  const std::string address = Lower(AccountEmail);
  c.ID = address.empty() ? "primary" : address;
  c.Name = address.empty() ? "Calendar" : address;
  c.Primary = true;
  c.Selected = true;
  c.AccessRole = "owner";
  return c;
}

CalendarList Google::ListCalendars(const Context& ctx) {
  std::vector<Calendar> out;
  std::string page_token;
  for (int page = 0; page < kGoogleCalendarListPages; ++page) {
    std::map<std::string, std::string> q{{"maxResults", "250"}};
    if (page > 0) q["pageToken"] = page_token;
    json answer;
    if (Error e = Do(ctx, "GET", base() + "/users/me/calendarList?" + encodeQuery(q), nullptr, &answer)) {
      // The fallback applies to the first page only. A failure on a later page returns the error
      // with an empty list, not the calendars gathered so far.
      if (page == 0 && Is(e, ErrScopeMissing)) {
        // The grant may read events but not the list: the identity of the
        // scope failure stays out, only its text.
        return CalendarList{{primaryOnly()},
                            Error::WithCause(ErrCalendarListIncomplete.Message() +
                                                 ": no calendarList scope, primary calendar only: " + e.Message(),
                                             ErrCalendarListIncomplete)};
      }
      return CalendarList{{}, e};
    }
    const json& items = Member(answer, "items");
    if (items.is_array()) {
      for (const auto& it : items) {
        if (Bool(it, "deleted") || Text(it, "id").empty()) continue;
        Calendar c;
        c.ID = Text(it, "id");
        c.Name = Text(it, "summaryOverride").empty() ? Text(it, "summary") : Text(it, "summaryOverride");
        c.Primary = Bool(it, "primary");
        // The primary calendar counts as selected even when hidden; others must be selected and
        // not hidden.
        c.Selected = c.Primary || (Bool(it, "selected") && !Bool(it, "hidden"));
        c.Color = normalizeHex(Text(it, "backgroundColor"));
        c.AccessRole = Text(it, "accessRole");
        out.push_back(std::move(c));
      }
    }
    page_token = Text(answer, "nextPageToken");
    if (page_token.empty()) break;
  }
  // Brings the primary to the front while the others keep the provider's order, which a plain
  // partition would not promise.
  std::stable_partition(out.begin(), out.end(), [](const Calendar& c) { return c.Primary; });
  return CalendarList{std::move(out), {}};
}

// A date wins over a date-time and makes an all-day value. If the chosen text cannot be read, the
// result is a zero Time, without trying the other one.
Time parseGoogleTime(std::string_view date_time, std::string_view date, std::string_view zone,
                     std::string_view calendar_zone) {
  if (!date.empty()) {
    Time t;
    if (!readDate(date, &t.Instant)) return Time{};
    t.Local = std::string(date);
    t.AllDay = true;
    return t;
  }
  if (!date_time.empty()) {
    auto at = ParseRFC3339(date_time);
    if (!at) return Time{};
    // The offset in the text fixes the instant; the zone only decides Local and TZID. The event's
    // own zone comes before the calendar's.
    return zonedTime(*at, zone.empty() ? calendar_zone : zone);
  }
  return Time{};
}

namespace {
Time GoogleTime(const json& t, std::string_view calendar_zone) {
  return parseGoogleTime(Text(t, "dateTime"), Text(t, "date"), Text(t, "timeZone"), calendar_zone);
}
}  // namespace

// Works on one event object and leaves Reminders empty, since the calendar defaults they may refer
// to belong to the listing; walk fills them in. `calendar_zone` serves times that name no zone of
// their own.
Event normalizeGoogle(const json& ev, std::string_view calendar_zone) {
  Event e;
  e.ID = Text(ev, "id");
  e.ICalUID = Text(ev, "iCalUID");
  e.SeriesID = Text(ev, "recurringEventId");
  e.OriginalStart = GoogleTime(Member(ev, "originalStartTime"), calendar_zone);
  const std::string status = ToLowerASCII(Text(ev, "status"));
  // A missing or unfamiliar status reads as CONFIRMED.
  e.Status = status == "cancelled" ? "CANCELLED" : status == "tentative" ? "TENTATIVE" : "CONFIRMED";
  e.Cancelled = status == "cancelled";
  e.Summary = Text(ev, "summary");
  e.Location = Text(ev, "location");
  const json& org = Member(ev, "organizer");
  e.OrganizerEmail = Lower(Text(org, "email"));
  e.OrganizerName = Text(org, "displayName");
  e.OrganizerSelf = Bool(org, "self");
  e.Start = GoogleTime(Member(ev, "start"), calendar_zone);
  e.End = GoogleTime(Member(ev, "end"), calendar_zone);
  const json& seq = Member(ev, "sequence");
  if (seq.is_number_integer()) e.Sequence = seq.get<int64_t>();
  // Without a readable timestamp Updated keeps its zero value.
  if (auto u = ParseRFC3339(Text(ev, "updated"))) e.Updated = *u;
  const json& attendees = Member(ev, "attendees");
  if (attendees.is_array()) {
    for (const auto& a : attendees) {
      if (Bool(a, "resource")) continue;
      Attendee at;
      at.Email = Lower(Text(a, "email"));
      at.Name = Text(a, "displayName");
      at.PartStat = GooglePartStat(Text(a, "responseStatus"));
      at.Self = Bool(a, "self");
      // Taken from the entry marked self, so MyPartStat stays empty when the account is not among
      // the listed guests.
      if (at.Self) e.MyPartStat = at.PartStat;
      e.Attendees.push_back(std::move(at));
    }
  }
  e.Description = PlainText(Text(ev, "description"));
  e.VideoURL = Text(ev, "hangoutLink");
  // hangoutLink has priority; otherwise the first video entry point with a uri is used, passing
  // over phone and other entries.
  if (e.VideoURL.empty()) {
    const json& points = Member(Member(ev, "conferenceData"), "entryPoints");
    if (points.is_array()) {
      for (const auto& p : points) {
        if (Text(p, "entryPointType") == "video" && !Text(p, "uri").empty()) {
          e.VideoURL = Text(p, "uri");
          break;
        }
      }
    }
  }
  e.Transparent = EqualFoldASCII(Text(ev, "transparency"), "transparent");
  return e;
}

Result<SyncResult> Google::walk(const Context& ctx, const std::string& calendar_id, const std::string& token,
                                const Window& window) {
  SyncResult r;
  // Full tells the caller whether events missing from the result are gone. That holds only for a
  // listing made without a token.
  r.Full = token.empty();
  std::string page_token;
  for (int page = 0; page < kGoogleEventPages; ++page) {
    std::map<std::string, std::string> q{{"singleEvents", "true"}, {"maxResults", "250"}};
    // A token and a window are alternatives: Google refuses time bounds together with a sync
    // token. Deletions in a token listing arrive as events with Cancelled set, so Removed stays
    // empty.
    if (!token.empty()) {
      q["syncToken"] = token;
    } else {
      q["timeMin"] = formatUTC(window.From);
      q["timeMax"] = formatUTC(window.To);
      q["showDeleted"] = "false";
    }
    // The other parameters are repeated on every page, and the page token is added from the second
    // page on.
    if (page > 0) q["pageToken"] = page_token;
    json answer;
    if (Error e = Do(ctx, "GET", eventsURL(calendar_id) + "?" + encodeQuery(q), nullptr, &answer)) return Fail(e);
    const std::string zone = Text(answer, "timeZone");
    // Read from the same answer as the events, because an event with useDefault set carries no
    // minutes itself.
    const auto defaults = Reminders(Member(answer, "defaultReminders"));
    const json& items = Member(answer, "items");
    if (items.is_array()) {
      for (const auto& it : items) {
        Event e = normalizeGoogle(it, zone);
        std::optional<GoogleReminderBlock> block;
        const json& rem = Member(it, "reminders");
        if (rem.is_object()) block = GoogleReminderBlock{Bool(rem, "useDefault"), Reminders(Member(rem, "overrides"))};
        e.Reminders = googleEventReminders(block, defaults);
        r.Events.push_back(std::move(e));
      }
    }
    page_token = Text(answer, "nextPageToken");
    // The sync token comes with the last page, so it is read only once no further page is
    // announced.
    if (page_token.empty()) {
      r.NextToken = Text(answer, "nextSyncToken");
      return r;
    }
  }
  // The events read so far are discarded, because without the last page there is no token to
  // continue from. The cause keeps the error recognisable as ErrTooManyPages.
  return Fail(Error::WithCause(ErrTooManyPages.Message() + ": google: more than " + std::to_string(kGoogleEventPages) +
                                   " pages for " + calendar_id,
                               ErrTooManyPages));
}

Result<SyncResult> Google::SyncEvents(const Context& ctx, const std::string& calendar_id, const std::string& token,
                                      const Window& window) {
  if (!token.empty()) {
    auto got = walk(ctx, calendar_id, token, window);
    // The order matters, as error() is read only when there is no result. Errors other than an
    // expired token go back to the caller and start no full listing.
    if (got || !Is(got.error(), ErrSyncTokenExpired)) return got;
  }
  // Runs for an empty token or after an expired one. Its result has Full set, so the caller can
  // tell it from a list of changes.
  return walk(ctx, calendar_id, "", window);
}

// ---- Writes, free/busy, replies and channels.

json googleEventBody(const EventInput& in, const json& existing, bool create) {
  json b = json::object();
  b["summary"] = in.Summary;
  b["location"] = in.Location;
  // A PATCH leaves fields missing from the body as they are, so omitting the key is what keeps the
  // old description.
  if (create || !in.KeepDescription) b["description"] = in.Description;
  b["start"] = TimeBody(in, true);
  b["end"] = TimeBody(in, false);
  // Under PATCH a present attendees array replaces the stored one, so an update includes it only
  // when the caller means to set the guests. A create starts from an empty list and ignores
  // `existing`.
  if (create || in.SetAttendees) {
    b["attendees"] = mergeAttendees(create ? json::array() : existing, in.Attendees, "email", KeepGoogleAttendee,
                                    "displayName");
  }
  if (in.AddVideoCall) {
    // The random requestId makes each call a separate request for a new conference.
    b["conferenceData"] = {
        {"createRequest", {{"requestId", randomID()}, {"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}}}};
  }
  return b;
}

Result<Event> Google::CreateEvent(const Context& ctx, const std::string& calendar_id, const EventInput& in) {
  if (Error e = in.Validate()) return Fail(e);
  const json body = googleEventBody(in, json::array(), true);
  json answer;
  // Google ignores conferenceData unless conferenceDataVersion is 1, so a requested video call
  // depends on it. sendUpdates=all notifies the guests.
  if (Error e = Do(ctx, "POST",
                   eventsURL(calendar_id) + "?" + encodeQuery({{"conferenceDataVersion", "1"}, {"sendUpdates", "all"}}),
                   &body, &answer)) {
    return Fail(e);
  }
  return normalizeGoogle(answer, in.TimeZone);
}

Result<Event> Google::UpdateEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id,
                                  const EventInput& in) {
  if (Error e = in.Validate()) return Fail(e);
  const std::string url = eventsURL(calendar_id) + "/" + pathEscape(event_id);
  json existing = json::array();
  // The stored guests are fetched so that mergeAttendees can reuse their entries; sending only
  // names and addresses would lose their answers. Other updates save this request.
  if (in.SetAttendees) {
    json current;
    if (Error e = Do(ctx, "GET", url, nullptr, &current)) return Fail(e);
    const json& list = Member(current, "attendees");
    // Copied, because `current` ends with this block.
    if (list.is_array()) existing = list;
  }
  const json body = googleEventBody(in, existing, false);
  json answer;
  if (Error e = Do(ctx, "PATCH", url + "?" + encodeQuery({{"conferenceDataVersion", "1"}, {"sendUpdates", "all"}}),
                   &body, &answer)) {
    return Fail(e);
  }
  return normalizeGoogle(answer, in.TimeZone);
}

Error Google::DeleteEvent(const Context& ctx, const std::string& calendar_id, const std::string& event_id) {
  Error e = Do(ctx, "DELETE",
               eventsURL(calendar_id) + "/" + pathEscape(event_id) + "?" + encodeQuery({{"sendUpdates", "all"}}),
               nullptr, nullptr);
  // classifyGoogle reports a 410 as ErrSyncTokenExpired; for a delete it means the event was
  // already gone, as does the 404 below.
  if (!e || Is(e, ErrSyncTokenExpired)) return {};
  if (const HTTPError* h = FindHTTPError(e); h && h->Status == 404) return {};
  return e;
}

Result<std::vector<calendarapi::FreeBusy>> Google::FreeBusy(const Context& ctx,
                                                            const std::vector<std::string>& emails, TimePoint from,
                                                            TimePoint to) {
  // Lower-cased here and matched against lower-cased answer keys below, so the provider's spelling
  // does not matter. An empty list returns without a request.
  std::vector<std::string> asked = normalizeEmails(emails);
  std::vector<calendarapi::FreeBusy> out;
  if (asked.empty()) return out;
  if (asked.size() > kGoogleFreeBusyAddresses) asked.resize(kGoogleFreeBusyAddresses);
  json items = json::array();
  for (const auto& a : asked) items.push_back({{"id", a}});
  const json body = {{"timeMin", formatUTC(from)}, {"timeMax", formatUTC(to)}, {"items", items}};
  json answer;
  if (Error e = Do(ctx, "POST", base() + "/freeBusy", &body, &answer)) return Fail(e);
  // Points into `answer`, which must stay alive and unchanged until the loop below is done.
  std::map<std::string, const json*> by_key;
  const json& calendars = Member(answer, "calendars");
  if (calendars.is_object()) {
    for (auto it = calendars.begin(); it != calendars.end(); ++it) by_key[ToLowerASCII(it.key())] = &it.value();
  }
  for (const auto& a : asked) {
    calendarapi::FreeBusy fb;
    fb.Email = a;
    auto it = by_key.find(a);
    // The branches go from worst to best: no entry, an entry with errors, then busy spans. An
    // entry without errors or spans gives an empty Busy and an empty Error, meaning free.
    if (it == by_key.end()) {
      fb.Error = "notFound";
    } else if (const json& errors = Member(*it->second, "errors"); errors.is_array() && !errors.empty()) {
      fb.Error = Text(errors.front(), "reason");
    } else if (const json& busy = Member(*it->second, "busy"); busy.is_array()) {
      for (const auto& span : busy) {
        auto s = ParseRFC3339(Text(span, "start"));
        auto e = ParseRFC3339(Text(span, "end"));
        // A span with an unreadable end or start is skipped, and the rest of the answer still
        // counts.
        if (!s || !e) continue;
        fb.Busy.push_back(BusyInterval{*s, *e, "busy"});
      }
    }
    out.push_back(std::move(fb));
  }
  return out;
}

Error Google::RespondToEvent(const Context& ctx, const std::string& calendar_id_in, const std::string& event_id,
                             bool whole_series, const std::vector<std::string>& own_addresses,
                             const std::string& answer_in) {
  const std::string upper = [&] {
    std::string u(TrimSpace(answer_in));
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  std::string answer;
  if (upper == "ACCEPTED") answer = "accepted";
  if (upper == "DECLINED") answer = "declined";
  if (upper == "TENTATIVE") answer = "tentative";
  // Unknown answers and blank event ids are refused before any request is sent.
  if (answer.empty()) return Errorf("calendar api: unsupported answer %s", Quote(answer_in).c_str());
  if (TrimSpace(event_id).empty()) return Error::New("calendar api: no event id");
  const std::string calendar_id = calendar_id_in.empty() ? "primary" : calendar_id_in;
  json ev;
  if (Error e = Do(ctx, "GET", eventsURL(calendar_id) + "/" + pathEscape(event_id), nullptr, &ev)) return e;
  std::string target = event_id;
  // An instance names its series master in recurringEventId; without one the event itself is
  // answered. The checks below use the event that was fetched.
  if (whole_series && !Text(ev, "recurringEventId").empty()) target = Text(ev, "recurringEventId");
  std::vector<std::string> own;
  for (const auto& a : own_addresses) {
    std::string v = Lower(a);
    if (!v.empty()) own.push_back(v);
  }
  // Google's self flag marks the calendar the event copy lies on, not the signed-in user. On a
  // calendar shared by someone else it points at that person, so it is used only when the calendar
  // is the account's own.
  const bool own_calendar =
      calendar_id == "primary" || std::find(own.begin(), own.end(), Lower(calendar_id)) != own.end();
  const json& org = Member(ev, "organizer");
  const std::string organizer = Lower(Text(org, "email"));
  // The organizer has no invitation to answer. Empty addresses were left out of `own`, so a
  // missing organizer address cannot match.
  if ((Bool(org, "self") && own_calendar) || std::find(own.begin(), own.end(), organizer) != own.end()) {
    return ErrNotAGuest;
  }
  const json& attendees = Member(ev, "attendees");
  std::string address;
  if (own_calendar && attendees.is_array()) {
    for (const auto& a : attendees) {
      if (Bool(a, "self")) {
        address = Text(a, "email");
        break;
      }
    }
  }
  // Without a usable self entry the account's addresses are tried in the given order, so the first
  // one found among the guests answers. The address is sent back in the event's own spelling.
  if (address.empty() && attendees.is_array()) {
    for (const auto& mine : own) {
      for (const auto& a : attendees) {
        if (EqualFoldASCII(TrimSpace(Text(a, "email")), mine)) {
          address = Text(a, "email");
          break;
        }
      }
      if (!address.empty()) break;
    }
  }
  if (address.empty()) return ErrNotAGuest;
  // attendeesOmitted tells Google that the list is partial, so only this guest's answer changes.
  // Without it the one-entry array would stand for the whole guest list.
  const json body = {{"attendeesOmitted", true},
                     {"attendees", json::array({{{"email", address}, {"responseStatus", answer}}})}};
  return Do(ctx, "PATCH", eventsURL(calendar_id) + "/" + pathEscape(target) + "?" + encodeQuery({{"sendUpdates", "all"}}),
            &body, nullptr);
}

Result<PushChannel> Google::WatchCalendar(const Context& ctx, const std::string& calendar_id,
                                          const std::string& channel_id, const std::string& address,
                                          const std::string& token, TimePoint expires) {
  const TimePoint limit = now() + kGoogleMaxWatch;
  // A later expiry is shortened to seven days from now, an earlier one is kept.
  if (expires > limit) expires = limit;
  // Google takes the expiration as a string of milliseconds since the epoch: 2024-05-01T09:00:00Z
  // becomes "1714554000000".
  const json body = {{"id", channel_id},
                     {"type", "web_hook"},
                     {"address", address},
                     {"token", token},
                     {"expiration", std::to_string(duration_cast<milliseconds>(expires.time_since_epoch()).count())}};
  json answer;
  if (Error e = Do(ctx, "POST", base() + "/calendars/" + pathEscape(calendar_id) + "/events/watch", &body, &answer)) {
    return Fail(Wrap("google: watch " + calendar_id, e));
  }
  PushChannel ch;
  ch.ID = Text(answer, "id").empty() ? channel_id : Text(answer, "id");
  ch.ExpiresAt = expires;
  const std::string exp = Text(answer, "expiration");
  // At most 18 digits always fit in an int64_t, so std::stoll cannot throw. With anything else the
  // expiry that was asked for stays in place.
  if (!exp.empty() && exp.find_first_not_of("0123456789") == std::string::npos && exp.size() < 19) {
    const int64_t ms = std::stoll(exp);
    if (ms >= 1) ch.ExpiresAt = TimePoint(milliseconds(ms));
  }
  ch.ResourceID = Text(answer, "resourceId");
  // StopCalendarWatch has to send the resourceId, so a channel without one could not be ended and
  // is reported as a failure.
  if (ch.ResourceID.empty()) return Fail(Error::New("google: watch " + calendar_id + ": answer has no resourceId"));
  return ch;
}

Result<RenewResult> Google::RenewCalendarWatch(const Context&, const PushChannel&, TimePoint) {
  return RenewResult{};  // Google channels cannot be extended
}

Error Google::StopCalendarWatch(const Context& ctx, const PushChannel& channel) {
  const json body = {{"id", channel.ID}, {"resourceId", channel.ResourceID}};
  Error e = Do(ctx, "POST", base() + "/channels/stop", &body, nullptr);
  // A 404 means Google no longer knows the channel, which is the state the caller wanted.
  if (const HTTPError* h = FindHTTPError(e); h && h->Status == 404) return {};
  return e;
}

}  // namespace kestiva::calendarapi

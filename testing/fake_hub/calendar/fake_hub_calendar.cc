// The fake hub's calendar routes; see fake_hub_calendar.h.
#include "testing/fake_hub/calendar/fake_hub_calendar.h"

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/queries.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::testing {

namespace {

namespace hc = services::hubclient;

FakeHub::Response JSON(int status, std::string body) {
  FakeHub::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeHub::Response Err(int status, const std::string& code, const std::string& message) {
  return JSON(status, hc::EncodeHubErrorBody(code, message));
}

// The match is exact and case-sensitive, so any other role, the empty one included, counts as
// read-only.
bool Writer(const std::string& role) { return role == "owner" || role == "writer"; }

}  // namespace

// The store must be set before Routes runs, because Routes copies a weak pointer from it for the
// handlers.
std::shared_ptr<FakeHubCalendar> FakeHubCalendar::Attach(FakeHub& hub, std::shared_ptr<db::Database> store) {
  std::shared_ptr<FakeHubCalendar> cal(new FakeHubCalendar());
  cal->store_ = std::move(store);
  cal->Routes(hub);
  return cal;
}

// Setting an empty function takes the hook away, and the parts route then answers 404 again.
void FakeHubCalendar::SetParts(PartsFn fn) {
  std::lock_guard lk(mu_);
  parts_ = std::move(fn);
}

// Returns 0 when either the group or the account cannot be created, so a caller should check for 0
// before seeding with the id.
int64_t FakeHubCalendar::AddAccount(const std::string& address) {
  db::NewAccountGroup g;
  g.Name = "hub " + address;
  auto group = db::CreateAccountGroup(*store_, g);
  if (!group) return 0;
  db::NewAccount a;
  a.GroupID = group->ID;
  a.Email = address;
  a.Provider = "gmail";
  a.IMAPHost = "imap.example.com";
  a.IMAPPort = 993;
  auto created = db::CreateAccount(*store_, a);
  return created ? created->ID : 0;
}

void FakeHubCalendar::SetCalendars(int64_t account, const std::vector<db::CalendarListEntry>& calendars,
                                   bool write_granted, const std::string& state) {
  // Works on a copy, since each entry's account id is overwritten and an empty provider becomes
  // "google".
  std::vector<db::CalendarListEntry> list = calendars;
  for (auto& c : list) {
    c.AccountID = account;
    if (c.Provider.empty()) c.Provider = "google";
  }
  Ignore(db::ReplaceCalendarList(*store_, account, list));
  db::CalendarListAccount la;
  la.AccountID = account;
  la.Provider = "google";
  la.State = state;
  la.WriteGranted = write_granted;
  Ignore(db::PutCalendarListAccount(*store_, la));
}

void FakeHubCalendar::PutRows(int64_t account, std::vector<db::APICalendarRow> rows) {
  for (auto& r : rows) {
    r.Event.AccountID = account;
    if (r.APISource.empty()) r.APISource = "google";
  }
  Ignore(db::UpsertAPICalendarRows(*store_, rows));
}

void FakeHubCalendar::Routes(FakeHub& hub) {
  // Handlers hold the store weakly, so the routes do not keep the database open. Once it is gone,
  // lock() gives null and they answer 404, or 400 for free/busy and calendar parts.
  std::weak_ptr<db::Database> weak = store_;
  // A missing account header, a failed lookup and an unknown address all end as nullopt, so
  // callers cannot tell them apart.
  auto account_of = [weak](const FakeHub::Request& req) -> std::optional<int64_t> {
    auto store = weak.lock();
    if (!store || req.account.empty()) return std::nullopt;
    auto id = db::AccountIDByEmail(*store, req.account);
    if (!id || !*id) return std::nullopt;
    return **id;
  };
  auto calendar_of = [](db::Database& store, int64_t account,
                        const std::string& id) -> std::optional<db::CalendarListEntry> {
    auto lists = db::ListCalendarLists(store, db::AccountScope::Only({account}));
    if (!lists) return std::nullopt;
    for (const auto& c : *lists) {
      // An empty id selects the primary calendar; otherwise the id must match exactly.
      if (id.empty() ? c.Primary : c.CalendarID == id) return c;
    }
    return std::nullopt;
  };

  hub.Handle("GET", "/calendar/api-events", [weak, account_of](const FakeHub::Request& req) {
    auto store = weak.lock();
    auto account = account_of(req);
    if (!store || !account) return Err(404, "not_found", "account not available");
    int64_t since = 0;
    int limit = 500;
    if (auto it = req.query.find("since"); it != req.query.end()) since = std::atoll(it->second.c_str());
    if (auto it = req.query.find("limit"); it != req.query.end()) limit = std::atoi(it->second.c_str());
    auto rows = db::ListAPICalendarChanges(*store, *account, since, limit);
    if (!rows) return Err(500, "server_error", rows.error().Message());
    hc::CalendarAPIPage page;
    // The cursor is the last row's revision and must be read before the rows are moved out below.
    // An empty page repeats `since`, so the client's cursor never falls back.
    page.Next = rows->empty() ? since : rows->back().Rev;
    page.Events = std::move(*rows);
    auto head = db::APICalendarHead(*store, *account);
    // With limit 2, rows at revisions 4 and 5 and a head of 9, Next is 5 and More is true; the
    // client then asks again with since=5.
    page.More = head && *head > page.Next;
    return JSON(200, hc::EncodeAPIPage(page));
  });

  hub.Handle("GET", "/calendar/calendars", [weak, account_of](const FakeHub::Request& req) {
    auto store = weak.lock();
    auto account = account_of(req);
    if (!store || !account) return Err(404, "not_found", "account not available");
    hc::CalendarListWire out;
    // A failed list read or an absent state row leaves those fields at their defaults, and the
    // answer is still 200.
    if (auto lists = db::ListCalendarLists(*store, db::AccountScope::Only({*account}))) out.Calendars = *lists;
    if (auto st = db::GetCalendarListAccount(*store, *account); st && st->found) {
      out.Provider = st->account.Provider;
      out.State = st->account.State;
      out.WriteGranted = st->account.WriteGranted;
      out.LastError = st->account.LastError;
    }
    return JSON(200, hc::EncodeCalendarList(out));
  });

  hub.Handle("POST", "/calendar/visibility", [weak, account_of](const FakeHub::Request& req) {
    auto store = weak.lock();
    auto account = account_of(req);
    if (!store || !account) return Err(404, "not_found", "account not available");
    auto w = hc::ParseVisibilityWire(req.body);
    if (!w || TrimSpace(w->CalendarID).empty()) return Err(400, "bad_request", "");
    // The wire says visible while the store keeps hidden, hence the negation.
    Ignore(db::SetCalendarHidden(*store, *account, w->CalendarID, !w->Visible));
    return JSON(200, R"({"ok":true})");
  });

  // The account header plays no part here: the addresses come from the body, and each gets one
  // result in the order asked.
  hub.Handle("POST", "/calendar/freebusy", [weak](const FakeHub::Request& req) {
    auto store = weak.lock();
    auto w = hc::ParseFreeBusyWire(req.body);
    if (!store || !w) return Err(400, "bad_request", "");
    std::vector<hc::FreeBusyResult> results;
    for (const auto& email : w->Emails) {
      hc::FreeBusyResult r;
      r.Email = email;
      auto id = db::AccountIDByEmail(*store, email);
      // An unknown address gets an error in its own entry, and the remaining addresses are still
      // answered.
      if (!id || !*id) {
        r.Error = "not available";
        results.push_back(std::move(r));
        continue;
      }
      db::CalendarWindow win{w->From, w->To, tz::Zone::UTC()};
      if (auto rows = db::ListCalendarEventsBetween(*store, db::AccountScope::Only({**id}), win, false, 0)) {
        for (const auto& e : *rows) {
          // All-day and transparent events do not make anyone busy. The checks on both UTC times
          // also guard the dereferences on the next line.
          if (e.AllDay || e.API.Transparent || !e.StartUTC || !e.EndUTC) continue;
          r.Busy.push_back(hc::BusyBlock{*e.StartUTC, *e.EndUTC, "busy"});
        }
      }
      results.push_back(std::move(r));
    }
    return JSON(200, hc::EncodeFreeBusyResults(results));
  });

  hub.Handle("POST", "/calendar/event", [this, weak, account_of, calendar_of](const FakeHub::Request& req) {
    auto store = weak.lock();
    auto account = account_of(req);
    if (!store || !account) return Err(404, "not_found", "account not available");
    auto w = hc::ParseEventWire(req.body);
    if (!w) return Err(400, "bad_request", w.error().Message());
    const std::string now = db::FormatCalendarTime(RealClock().Now());
    // An answer to an invitation is handled before the role and organizer checks below, because an
    // attendee may answer without being able to edit the event.
    if (w->Op == "rsvp") {
      auto rows = db::ListAPICalendarRowsByUID(*store, *account, w->ICalUID);
      std::vector<db::APICalendarRow> touched;
      if (rows) {
        for (auto& r : *rows) {
          // An empty recurrence id touches every row of the UID, the series and its exceptions
          // alike; a given one touches just the matching occurrence.
          if (!w->RecurrenceID.empty() && r.Event.RecurrenceID != w->RecurrenceID) continue;
          r.Event.MyPartStat = w->Answer;
          for (auto& a : r.Attendees) {
            if (a.Self || EqualFoldASCII(a.Email, req.account)) a.PartStat = w->Answer;
          }
          touched.push_back(r);
        }
      }
      if (touched.empty()) {
        return Err(404, "not_on_calendar", "this invitation is not on a synced provider calendar");
      }
      Ignore(db::UpsertAPICalendarRows(*store, touched));
      hc::CalendarEventResult out;
      for (const auto& r : touched) {
        if (auto back = db::GetAPICalendarRowByEventID(*store, *account, r.APISource, r.APIEventID); back && *back) {
          out.Events.push_back(**back);
        }
      }
      return JSON(200, hc::EncodeEventResult(out));
    }
    std::optional<db::APICalendarRow> existing;
    // Every operation but create needs a stored event. The request does not name the source, so
    // "google" is tried first, then "graph".
    if (w->Op != "create") {
      for (const char* src : {"google", "graph"}) {
        if (auto r = db::GetAPICalendarRowByEventID(*store, *account, src, w->EventID); r && *r) {
          existing = **r;
          break;
        }
      }
      // A cancelled row counts as gone, so updating or deleting a cancelled event gets 404.
      if (!existing || existing->Event.Cancelled) return Err(404, "not_found", "no such event");
    }
    // For a stored event its own calendar decides, whatever calendar the request names. A create
    // that names none goes to the primary one.
    const std::string cal_id = existing ? existing->APICalendarID : w->CalendarID;
    auto cal = calendar_of(*store, *account, cal_id);
    // A create needs only a writing role. A change to a stored event also needs the account to be
    // its organizer, by flag or by address ignoring case.
    if (!cal || !Writer(cal->AccessRole) ||
        (existing && !existing->OrganizerSelf && !EqualFoldASCII(existing->Event.OrganizerEmail, req.account))) {
      return Err(403, "not_allowed", "the calendar does not allow this change");
    }
    if (w->Op == "delete") {
      // `existing` is set here, since any operation other than create has returned 404 without it.
      Ignore(db::CancelAPICalendarEvents(*store, *account, existing->APISource, {existing->APIEventID}));
      return JSON(200, "{}");
    }
    if (!w->Event) return Err(400, "bad_request", "no event");
    const hc::CalendarEventIn& in = *w->Event;
    // The NUL keeps account and key apart: account 1 with key "23" and account 12 with key "3"
    // would otherwise both give "123". An update, or a create without a client key, leaves this
    // empty and skips the replay.
    const std::string keyed =
        w->Op == "create" && !in.ClientKey.empty() ? std::to_string(*account) + '\0' + in.ClientKey : "";
    if (!keyed.empty()) {
      std::string made;
      {
        std::lock_guard lk(mu_);
        if (auto it = keyed_.find(keyed); it != keyed_.end()) made = it->second;
      }
      if (!made.empty()) {
        auto back = db::GetAPICalendarRowByEventID(*store, *account, cal->Provider.empty() ? "google" : cal->Provider,
                                                   made);
        // If the first event was cancelled since, the create goes on and makes a new one, which
        // then takes over the key.
        if (back && *back && !(*back)->Event.Cancelled) {
          hc::CalendarEventResult out;
          out.Event = **back;
          return JSON(200, hc::EncodeEventResult(out));
        }
      }
    }
    db::APICalendarRow row;
    if (existing) {
      // Starting from the stored row keeps what the request does not carry, such as the UID, the
      // source and the organizer.
      row = *existing;
      ++row.Event.Sequence;
    } else {
      int64_t n;
      {
        std::lock_guard lk(mu_);
        // The counter is shared by all accounts, and the number is used up even if the times are
        // refused later. The first create gets "evt-1" and the UID "evt-1@fake-hub".
        n = next_id_++;
      }
      row.APIEventID = "evt-" + std::to_string(n);
      row.Event.ICalUID = row.APIEventID + "@fake-hub";
      row.APISource = cal->Provider.empty() ? "google" : cal->Provider;
      row.APICalendarID = cal->CalendarID;
      row.OrganizerSelf = true;
      row.Event.OrganizerEmail = req.account;
      row.Event.Status = "CONFIRMED";
    }
    row.Event.AccountID = *account;
    row.Event.DTStamp = now;
    row.Event.UpdatedAt = now;
    row.Event.Summary = in.Summary;
    row.Event.Location = in.Location;
    if (!(w->Op == "update" && in.KeepDescription)) row.Description = in.Description;
    row.Event.AllDay = in.AllDay;
    if (in.AllDay) {
      row.Event.StartKind = "date";
      row.Event.StartLocal = in.StartDate;
      row.Event.EndLocal = in.EndDate;
      row.Event.StartUTC = in.StartDate + "T00:00:00Z";
      row.Event.EndUTC = in.EndDate + "T00:00:00Z";
    } else {
      auto s = ParseRFC3339(in.Start);
      auto e = ParseRFC3339(in.End);
      // An end equal to the start is refused too, with the same message as an unreadable time.
      // Nothing has been stored at this point.
      if (!s || !e || *e <= *s) return Err(400, "bad_request", "start and end must be RFC3339");
      row.Event.StartKind = "utc";
      row.Event.StartUTC = db::FormatCalendarTime(*s);
      row.Event.EndUTC = db::FormatCalendarTime(*e);
      // The first 19 characters are the date and time to the second, without the zone suffix, so
      // the local fields hold UTC clock time to match the "utc" kind.
      row.Event.StartLocal = row.Event.StartUTC->substr(0, 19);
      row.Event.EndLocal = row.Event.EndUTC->substr(0, 19);
    }
    row.Event.StartTZID = in.TimeZone;
    // An update without SetAttendees keeps the guests and their answers. With it the list is
    // replaced, an empty list removes everyone, and all answers go back to NEEDS-ACTION.
    if (in.SetAttendees || w->Op == "create") {
      row.Attendees.clear();
      for (const auto& a : in.Attendees) row.Attendees.push_back({a.Email, a.Name, "NEEDS-ACTION", false});
    }
    // An event that already has a link keeps it when an update asks for a call again.
    if (in.AddVideoCall && row.VideoURL.empty()) row.VideoURL = "https://meet.google.com/fak-" + row.APIEventID;
    if (auto n = db::UpsertAPICalendarRows(*store, {row}); !n) return Err(500, "server_error", n.error().Message());
    // The key is recorded only after the row is stored, so a create that failed can be retried
    // with the same key.
    if (!keyed.empty()) {
      std::lock_guard lk(mu_);
      keyed_[keyed] = row.APIEventID;
    }
    hc::CalendarEventResult out;
    // Reads the row back so that the answer shows what the store now holds rather than the row
    // built here.
    if (auto back = db::GetAPICalendarRowByEventID(*store, *account, row.APISource, row.APIEventID); back && *back) {
      out.Event = **back;
    }
    return JSON(200, hc::EncodeEventResult(out));
  });

  hub.Handle("GET", "/mail/calendar-parts", [this, account_of](const FakeHub::Request& req) {
    auto account = account_of(req);
    std::string message_id;
    if (auto it = req.query.find("messageId"); it != req.query.end()) message_id = it->second;
    if (!account || message_id.empty()) return Err(400, "bad_request", "account and messageId required");
    PartsFn fn;
    {
      std::lock_guard lk(mu_);
      // The hook is copied under the lock and called outside it, so a hook that calls SetParts
      // does not deadlock on the mutex.
      fn = parts_;
    }
    if (!fn) return Err(404, "not_found", "message not available");
    // There are three outcomes: a failure gives 500, nullopt gives 404, and an empty list gives
    // 200 with no parts.
    auto parts = fn(req.account, message_id);
    if (!parts) return Err(500, "server_error", "server error");
    if (!*parts) return Err(404, "not_found", "message not available");
    return JSON(200, hc::EncodeCalendarParts(**parts));
  });
}

}  // namespace kestiva::testing

/*
 * Turns calendar rows into timed reminder notices and hands them to the Sender callback. Run waits
 * on one timer and calls step, which refreshes the plan through replan when it is stale, takes out
 * the reminders that are due, records their keys as fired and builds one notice per event and
 * start. replan loads rows, folds copies of an event into one and sorts the reminders by fire
 * time. Setting changes and calendar changes both go through poke, which marks the plan stale and
 * wakes Run. mu_ covers the plan, the fired keys and the shown notices; wake_mu_ covers the wake
 * and timer flags.
 */
#include "core/services/calendar/reminders.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/services/calendar/notify.h"
#include "core/services/calendar/series.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// The leads accepted as the default setting. The error text in SetEventReminderLead repeats this
// list, so change both together. Leads set on an event itself are not held to it.
constexpr int kLeads[] = {5, 10, 15, 30};
constexpr size_t kShownMax = 200;
// Longest age of a plan before step reads the calendar again without any change being announced.
constexpr Duration kReplanEvery = minutes(15);
constexpr Duration kIdleWait = seconds(30);
// Largest drift between wall clock and monotonic clock over one wait that Run accepts without
// replanning.
constexpr Duration kJump = seconds(45);

struct HostRow {
  const char* name;
  const char* domain;
};
// One public meeting domain per row.
constexpr HostRow kMeetingHosts[] = {
    {"Google Meet", "meet.google.com"}, {"Zoom", "zoom.us"},           {"Zoom", "zoom.com"},
    {"Teams", "teams.microsoft.com"},   {"Teams", "teams.live.com"},   {"Webex", "webex.com"},
    {"Whereby", "whereby.com"},         {"GoTo Meeting", "gotomeeting.com"}, {"GoTo Meeting", "gotomeet.me"},
    {"Chime", "chime.aws"},             {"Jitsi", "meet.jit.si"},      {"Around", "around.co"},
    {"BlueJeans", "bluejeans.com"},
};

bool ValidLead(int m) { return std::find(std::begin(kLeads), std::end(kLeads), m) != std::end(kLeads); }

// The host of an http(s) address, lower-cased and without port; nullopt
// when the text is no such address.
std::optional<std::string> WebHost(std::string_view url) {
  url = TrimSpace(url);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = ToLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 literal contains colons itself, so it is cut at its bracket and not at the first
  // colon.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority = authority.substr(0, close + 1);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    // The cast keeps bytes from 0x80 up from counting as negative, and so as blanks, where char is
    // signed.
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  return ToLowerASCII(authority);
}

// Collects at most 20 http(s) links in text order. Matching is case-sensitive, and a link runs up
// to white space, a quote, or a closing or angle bracket.
std::vector<std::string> FindLinks(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < 20) {
    size_t a = text.find("http://", pos), b = text.find("https://", pos);
    // npos is the largest size_t, so min picks whichever scheme was found and gives npos only when
    // both are missing.
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    size_t end = at;
    while (end < text.size()) {
      char c = text[end];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '<' || c == '>' ||
          c == '"' || c == '\'' || c == ')' || c == ']') {
        break;
      }
      ++end;
    }
    std::string link(text.substr(at, end - at));
    while (!link.empty() && (link.back() == '.' || link.back() == ',' || link.back() == ';' || link.back() == ':')) {
      link.pop_back();
    }
    out.push_back(std::move(link));
    pos = end;
  }
  return out;
}

// Hours 0 and 12 both print as 12: 00:05 is "12:05 AM", 13:05 is "1:05 PM".
std::string Clock12(tz::LocalSeconds t) {
  auto day = floor<days>(t);
  hh_mm_ss hms{t - day};
  int h = static_cast<int>(hms.hours().count());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h % 12 == 0 ? 12 : h % 12, static_cast<int>(hms.minutes().count()),
                h < 12 ? "AM" : "PM");
  return buf;
}

// First 10 bytes of the SHA-256 as 20 hex digits: a short ID of fixed length that is the same for
// the same text in every run.
std::string Hex20(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 10; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

}  // namespace

// Identity of one reminder, as stored in the fired map. The start is part of it, so an event moved
// to another time reminds again, and each lead fires on its own.
std::string firedKey(const reminderEvent& e, int lead) {
  return e.ID + "|" + db::FormatCalendarTime(e.Start) + "|" + std::to_string(lead);
}

// Whole days are named only when no hours or minutes remain: 90 gives "1 hr 30 min", 1440 "1 day",
// 1500 "25 hr", 2880 "2 days". Zero and negative values read as "1 min".
std::string reminderMinutesText(int64_t minutes) {
  if (minutes <= 0) minutes = 1;
  char buf[32];
  if (minutes < 60) {
    std::snprintf(buf, sizeof buf, "%lld min", static_cast<long long>(minutes));
    return buf;
  }
  long long h = minutes / 60, r = minutes % 60;
  if (r != 0) {
    std::snprintf(buf, sizeof buf, "%lld hr %lld min", h, r);
  } else if (h >= 24 && h % 24 == 0) {
    if (h == 24) return "1 day";
    std::snprintf(buf, sizeof buf, "%lld days", h / 24);
  } else if (h == 1) {
    return "1 hr";
  } else {
    std::snprintf(buf, sizeof buf, "%lld hr", h);
  }
  return buf;
}

std::string meetingHostName(const std::string& url) {
  auto host = WebHost(url);
  if (!host) return "";
  for (const auto& row : kMeetingHosts) {
    std::string d = row.domain;
    // Matches the domain itself or a subdomain. The added dot matters: "us02web.zoom.us" matches
    // "zoom.us", while "notzoom.us" does not.
    if (*host == d || (host->size() > d.size() && host->compare(host->size() - d.size() - 1, d.size() + 1, "." + d) == 0)) {
      return row.name;
    }
  }
  return "";
}

// The event's own video address is taken on any web host. Links in free text count only on a known
// meeting host, so an ordinary link in a description is not offered for joining; the location is
// searched before the description.
std::string meetingLink(const reminderEvent& e) {
  std::string video(TrimSpace(e.VideoURL));
  if (!video.empty() && WebHost(video)) return video;
  for (const std::string* text : {&e.Location, &e.Description}) {
    for (const auto& link : FindLinks(*text)) {
      if (!meetingHostName(link).empty()) return link;
    }
  }
  return "";
}

std::vector<int> reminderLeads(const reminderEvent& e, int default_lead) {
  db::Reminders parsed = db::ParseReminders(e.Reminders);
  // Reminders that do not parse as known fall back to the default lead. A known but empty list
  // yields no leads, so that event stays silent.
  if (!parsed.known) return {default_lead};
  std::vector<int> out;
  for (int m : parsed.minutes) {
    // 10080 minutes is 7 days. replan loads events 169 hours ahead to cover this limit, so raising
    // it means widening that window too.
    if (m <= 10080) out.push_back(m);
  }
  return out;
}

// Rows without a readable start are dropped, and rows sharing UID and start become one event. With
// a null ctx the organizer is known only from the row's own flag, and no row is skipped for its
// calendar.
std::vector<reminderEvent> reminderEventsFrom(const std::vector<db::CalendarEvent>& rows,
                                              const std::vector<db::CalendarReply>& replies, const CalendarCtx* ctx) {
  std::vector<reminderEvent> out;
  std::map<std::string, size_t> seen;  // UID NUL start -> index
  for (const auto& row : rows) {
    if (!row.StartUTC) continue;
    auto start = ParseRFC3339(*row.StartUTC);
    if (!start) continue;
    reminderEvent e;
    e.Start = *start;
    const std::string start_text = db::FormatCalendarTime(*start);
    e.PartStat = UserAnswerOfRow(row, replies);
    if (row.API.OrganizerSelf) {
      e.Organizer = true;
    } else if (ctx) {
      const std::string org = LowerTrim(row.OrganizerEmail);
      if (org.empty()) {
        // With no organizer address, a row that has an API source counts as the user's own event.
        e.Organizer = !row.API.Source.empty();
      } else {
        auto em = ctx->email.find(row.AccountID);
        auto ow = ctx->own.find(row.AccountID);
        const db::CalendarListEntry* cal = ctx->entry(row.AccountID, row.API.CalendarID);
        // Three ways to be the organizer: the account's address, one of its other own addresses,
        // or owner access to a calendar whose ID is the organizer's address.
        e.Organizer = (em != ctx->email.end() && em->second == org) || (ow != ctx->own.end() && ow->second.count(org)) ||
                      (cal && cal->AccessRole == "owner" && EqualFoldASCII(org, row.API.CalendarID));
      }
    }
    // Events on a calendar other than the primary one, which the user neither organizes nor has
    // answered, bring no reminders; otherwise a colleague's shared calendar would remind for all
    // its entries.
    if (ctx && !e.Organizer && e.PartStat.empty() && !row.API.CalendarID.empty() &&
        row.API.CalendarID != ctx->primaryOf(row.AccountID)) {
      continue;
    }
    e.ID = "invite:" + occurrenceID(start_text, row);
    e.Summary = row.Summary;
    e.Location = row.Location;
    e.Description = row.API.Description;
    e.VideoURL = row.API.VideoURL;
    if (row.EndUTC) {
      if (auto end = ParseRFC3339(*row.EndUTC)) e.End = *end;
    }
    e.AllDay = row.AllDay;
    e.Cancelled = row.Cancelled;
    e.Reminders = row.API.Reminders;
    const std::string k = row.ICalUID + std::string(1, '\0') + start_text;
    // The map holds an index and not a pointer, because out may reallocate as it grows.
    auto [it, fresh] = seen.emplace(k, out.size());
    if (fresh) {
      out.push_back(std::move(e));
      continue;
    }
    reminderEvent& kept = out[it->second];
    auto strong = [](const reminderEvent& x) { return x.Organizer || x.PartStat == "ACCEPTED"; };
    // A copy the user organizes or accepted beats one without either. Between equals, a later copy
    // wins only if it has reminder data and the kept one has none.
    bool replace = (strong(e) && !strong(kept)) ||
                   (strong(e) == strong(kept) && TrimSpace(kept.Reminders).empty() && !TrimSpace(e.Reminders).empty());
    if (replace) {
      // The first row's ID stays whichever copy wins, as fired keys and notice IDs are built from
      // it.
      e.ID = kept.ID;
      kept = std::move(e);
    }
  }
  return out;
}

// A fire time already past is kept, so a late reminder becomes due at once: start 12:00, lead 15,
// now 11:50 gives 11:45. Keys in fired are left out, which stops a replan from repeating a notice.
std::vector<plannedReminder> planEventReminders(const std::vector<reminderEvent>& events, int default_lead,
                                                const std::map<std::string, int64_t>& fired, TimePoint now) {
  std::vector<plannedReminder> plan;
  for (const auto& e : events) {
    if (e.Cancelled || e.AllDay || e.Start == TimePoint{} || e.PartStat == "DECLINED") continue;
    // Events stay eligible until five minutes after their start. step applies the same limit
    // again, and replan reads six minutes back to cover it.
    if (e.Start + minutes(5) < now) continue;
    for (int lead : reminderLeads(e, default_lead)) {
      std::string k = firedKey(e, lead);
      if (fired.count(k)) continue;
      plan.push_back(plannedReminder{k, e, lead, e.Start - minutes(lead)});
    }
  }
  // step takes the front of the plan as the next to fire, so the order by fire time must hold.
  std::stable_sort(plan.begin(), plan.end(),
                   [](const plannedReminder& a, const plannedReminder& b) { return a.FireAt < b.FireAt; });
  return plan;
}

EventReminderNotice reminderNotice(TimePoint now, const plannedReminder& r, const tz::Zone& zone) {
  const reminderEvent& e = r.Event;
  EventReminderNotice n;
  n.Title = std::string(TrimSpace(e.Summary));
  if (n.Title.empty()) n.Title = "(no title)";
  const Duration d = e.Start - now;
  std::string when;
  // From 90 seconds up the time is rounded to the nearest minute: 14 min 40 s is (880 + 30) / 60 =
  // 15. Between that and one minute after the start it says "Now"; later the elapsed minutes are
  // cut, so 3 min 50 s reads "Started 3 min ago".
  if (d >= seconds(90)) {
    int64_t mins = (duration_cast<seconds>(d).count() + 30) / 60;
    when = "in " + reminderMinutesText(mins);
  } else if (d <= -seconds(60)) {
    when = "Started " + reminderMinutesText(duration_cast<minutes>(-d).count()) + " ago";
  } else {
    when = "Now";
  }
  n.Subtitle = when + " \xC2\xB7 " + Clock12(zone.ToLocal(e.Start));
  n.JoinURL = meetingLink(e);
  std::vector<std::string> parts;
  std::string loc(TrimSpace(e.Location));
  // A location that is just the join link would only repeat the join part.
  if (!loc.empty() && loc != n.JoinURL) parts.push_back(loc);
  if (!n.JoinURL.empty()) {
    std::string host = meetingHostName(n.JoinURL);
    parts.push_back("Join " + (host.empty() ? std::string("the meeting") : host));
  }
  for (size_t i = 0; i < parts.size(); ++i) n.Body += (i ? " \xC2\xB7 " : "") + parts[i];
  n.Important = e.Organizer || e.PartStat == "ACCEPTED";
  // Hashing the key gives the same reminder the same ID, which is how EventReminderFor finds the
  // notice again.
  n.ID = "event-reminder:" + Hex20(r.Key);
  n.EventID = e.ID;
  n.StartUTC = db::FormatCalendarTime(e.Start);
  return n;
}

TimePoint EventReminderService::now() const { return (clock ? *clock : RealClock()).Now(); }

EventReminderSettings EventReminderService::GetEventReminderSettings() {
  EventReminderSettings s;
  if (!DB) return s;
  // Only a stored "false" turns reminders off; a missing or different value leaves the default.
  if (auto v = db::GetAppSetting(*DB, kRemindersEnabledKey); v && EqualFoldASCII(TrimSpace(v->value), "false")) {
    s.Enabled = false;
  }
  if (auto v = db::GetAppSetting(*DB, kReminderLeadKey)) {
    std::string t(TrimSpace(v->value));
    char* end = nullptr;
    long m = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
    // The whole text must be a number from kLeads: "15" is taken, while "15 min" or "20" leaves
    // the default lead.
    if (!t.empty() && end && *end == '\0' && ValidLead(static_cast<int>(m))) s.LeadMinutes = static_cast<int>(m);
  }
  return s;
}

// The result is the answer of Authorize when switching on, and true when switching off. The
// setting is already saved by then, so a refused permission does not undo it.
Result<bool> EventReminderService::SetEventRemindersEnabled(bool on) {
  if (!DB) return Fail(Error::New("event reminders not initialised"));
  if (Error err = db::SetAppSetting(*DB, kRemindersEnabledKey, on ? "true" : "false", false)) {
    return Fail(Wrap("save setting", err));
  }
  poke();
  if (on && Authorize) return Authorize();
  return true;
}

Error EventReminderService::SetEventReminderLead(int minutes) {
  if (!DB) return Error::New("event reminders not initialised");
  if (!ValidLead(minutes)) return Error::New("lead must be one of [5 10 15 30] minutes");
  if (Error err = db::SetAppSetting(*DB, kReminderLeadKey, std::to_string(minutes), false)) {
    return Wrap("save setting", err);
  }
  poke();
  return {};
}

// Finds a notice only while it is among the last kShownMax built since the program started; shown_
// is not stored.
std::optional<EventReminderNotice> EventReminderService::EventReminderFor(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = shown_.find(id);
  if (it == shown_.end()) return std::nullopt;
  return it->second;
}

// The plan is marked stale before the loop is woken, so the step that follows sees it. The two
// locks are taken one after the other, never nested.
void EventReminderService::poke() {
  {
    std::lock_guard lk(mu_);
    dirty_ = true;
  }
  {
    std::lock_guard lk(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

Result<std::vector<reminderEvent>> EventReminderService::loadReminderEvents(TimePoint from, TimePoint to) {
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return Fail(accounts.error());
  std::vector<int64_t> ids;
  for (const auto& a : *accounts) {
    if (a.IsActive) ids.push_back(a.ID);
  }
  // No active account is an empty calendar, not an error.
  if (ids.empty()) return std::vector<reminderEvent>{};
  CalendarCtx ctx = loadCalendarCtxFor(DB.get(), ids, true);
  auto got = agendaCalendarRowsOpt(*DB, ctx, ids, from, 1000, to, false, Zones ? Zones() : LocalZones());
  if (!got) return Fail(got.error());
  return reminderEventsFrom(got->rows, got->replies, &ctx);
}

void EventReminderService::replan(TimePoint t) {
  EventReminderSettings s = GetEventReminderSettings();
  {
    std::lock_guard lk(mu_);
    // The stored map is read once; from then on fired_ in memory leads and step writes it back.
    if (!firedLoaded_) {
      firedLoaded_ = true;
      if (auto v = db::GetAppSetting(*DB, kRemindersFiredKey); v && !TrimSpace(v->value).empty()) {
        if (auto j = ParseJSON(v->value); j && j->is_object()) {
          for (auto it = j->begin(); it != j->end(); ++it) {
            if (it.value().is_number_integer()) fired_[it.key()] = it.value().get<int64_t>();
          }
        }
      }
    }
  }
  std::vector<reminderEvent> events;
  if (s.Enabled) {
    // Six minutes back covers the five-minute grace after a start. 169 hours ahead is the longest
    // lead of 168 plus one hour, more than the quarter hour between replans. The read runs without
    // mu_, so EventReminderFor need not wait for the database.
    auto got = loadReminderEvents(t - minutes(6), t + hours(169));
    if (!got) {
      Logf("event reminders: read calendar: %s", got.error().Message().c_str());
    } else {
      events = std::move(*got);
    }
  }
  std::lock_guard lk(mu_);
  enabled_ = s.Enabled;
  defaultLead_ = s.LeadMinutes;
  plan_.clear();
  if (enabled_) plan_ = planEventReminders(events, defaultLead_, fired_, t);
  planned_ = true;
  plannedAt_ = t;
  dirty_ = false;
}

// The caller holds mu_. Entries are also erased from fired_ itself once their event began over 48
// hours ago, which keeps the setting small; the planner ignores events that old anyway.
std::string EventReminderService::firedJSONLocked(TimePoint t) {
  const int64_t cutoff = duration_cast<seconds>((t - hours(48)).time_since_epoch()).count();
  Json j = Json::object();
  for (auto it = fired_.begin(); it != fired_.end();) {
    if (it->second < cutoff) {
      it = fired_.erase(it);
    } else {
      j[it->first] = it->second;
      ++it;
    }
  }
  return DumpJSON(j);
}

// One round: replan if needed, fire what is due, and return how long to wait, between one second
// and kIdleWait.
Duration EventReminderService::step() {
  if (!DB) return kIdleWait;
  const TimePoint t = now();
  bool due_replan;
  {
    std::lock_guard lk(mu_);
    // The last test catches a clock set back, where the age of the plan would be negative and
    // never reach the limit.
    due_replan = dirty_ || !planned_ || t - plannedAt_ >= kReplanEvery || t < plannedAt_;
  }
  if (due_replan) replan(t);
  std::vector<EventReminderNotice> notices;
  std::string fired_json;
  Duration wait = kIdleWait;
  {
    std::lock_guard lk(mu_);
    if (!enabled_) return kIdleWait;
    std::vector<plannedReminder> due, future;
    for (auto& r : plan_) (r.FireAt <= t ? due : future).push_back(std::move(r));
    plan_ = std::move(future);
    // Every due key is marked, also those whose notice is merged or dropped below, so none comes
    // up again. The value is the event's start, by which old keys are pruned.
    for (const auto& r : due) fired_[r.Key] = duration_cast<seconds>(r.Event.Start.time_since_epoch()).count();
    // One notice per event and start: the smallest lead among those due.
    std::vector<std::pair<std::string, const plannedReminder*>> groups;
    // If the leads 30 and 10 are both due, say after sleep, only the 10 is shown. groups points
    // into due, which must not change from here on.
    for (const auto& r : due) {
      std::string g = r.Event.ID + std::string(1, '\0') + db::FormatCalendarTime(r.Event.Start);
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == g; });
      if (it == groups.end()) {
        groups.emplace_back(g, &r);
      } else if (r.Lead < it->second->Lead) {
        it->second = &r;
      }
    }
    const tz::Zone zone = DisplayZone ? DisplayZone() : tz::Local();
    for (const auto& [g, r] : groups) {
      if (t > r->Event.Start + minutes(5)) continue;
      EventReminderNotice n = reminderNotice(t, *r, zone);
      // An ID enters the order list once, even if its notice is built again, so the list and the
      // map stay the same size and the oldest goes first.
      if (shown_.find(n.ID) == shown_.end()) shownOrder_.push_back(n.ID);
      shown_[n.ID] = n;
      while (shownOrder_.size() > kShownMax) {
        shown_.erase(shownOrder_.front());
        shownOrder_.erase(shownOrder_.begin());
      }
      notices.push_back(std::move(n));
    }
    if (!plan_.empty()) wait = std::min<Duration>(kIdleWait, plan_.front().FireAt - t);
    if (wait < seconds(1)) wait = seconds(1);
    if (!due.empty()) fired_json = firedJSONLocked(t);
  }
  // Saved before sending and outside the lock: a restart between the two does not show the notices
  // a second time.
  if (!fired_json.empty()) Ignore(db::SetAppSetting(*DB, kRemindersFiredKey, fired_json, false));
  if (!notices.empty() && Sender) {
    // Permission is asked only when there is something to send. On refusal the notices are not
    // sent, but EventReminderFor still finds them.
    if (!Authorize || Authorize()) {
      for (const auto& n : notices) {
        if (Error err = Sender(n)) Logf("event reminders: send %s: %s", n.ID.c_str(), err.Message().c_str());
      }
    }
  }
  return wait;
}

void EventReminderService::Run(const Context& ctx) {
  if (!DB) return;
  std::weak_ptr<EventReminderService> weak = weak_from_this();
  // The listener holds a weak pointer, so it does not keep the service alive. weak_from_this needs
  // the service to be owned by a shared_ptr.
  OnCalendarDataChanged([weak] {
    if (auto s = weak.lock()) s->poke();
  });
  auto mono = [this] { return Monotonic ? Monotonic() : std::chrono::steady_clock::now(); };
  auto cancel_reg = ctx.OnCancel([this] {
    { std::lock_guard lk(wake_mu_); }
    wake_cv_.notify_all();
  });
  Clock& clk = ctx.clock();
  std::shared_ptr<Timer> timer;
  auto arm = [&](Duration d) {
    if (timer) timer->Stop();
    uint64_t seq;
    {
      std::lock_guard lk(wake_mu_);
      // Each armed timer gets its own number. One that fires although it was replaced finds a
      // newer number and does nothing.
      seq = ++timer_seq_;
      timer_fired_ = false;
    }
    std::weak_ptr<EventReminderService> w = weak;
    timer = clk.AfterFunc(d, [w, seq] {
      auto s = w.lock();
      if (!s) return;
      {
        std::lock_guard lk(s->wake_mu_);
        if (seq != s->timer_seq_) return;
        s->timer_fired_ = true;
      }
      s->wake_cv_.notify_all();
    });
    if (OnWait) OnWait(d);
  };
  TimePoint prev_wall = now();
  auto prev_mono = mono();
  // The first step comes one second after the start.
  arm(seconds(1));
  for (;;) {
    bool woke = false, ticked = false;
    {
      std::unique_lock lk(wake_mu_);
      wake_cv_.wait(lk, [&] { return ctx.Done() || wake_ || timer_fired_; });
      if (ctx.Done()) break;
      woke = wake_;
      ticked = timer_fired_;
      wake_ = false;
      // Cleared together with the wake flag: if both were set, the wake wins and the timer is
      // armed afresh.
      timer_fired_ = false;
    }
    if (woke) {
      // Changes in quick succession lead to one step, 2 s after the last.
      arm(seconds(2));
      continue;
    }
    if (!ticked) continue;
    TimePoint wall = now();
    auto m = mono();
    // Both gaps run from the previous step, also across wakes. If the wall clock moved 10 minutes
    // and the steady clock 30 seconds, the skew of 9.5 minutes exceeds kJump and the plan is
    // rebuilt, as after sleep or a changed clock.
    Duration wall_gap = wall - prev_wall;
    Duration mono_gap = duration_cast<Duration>(m - prev_mono);
    Duration skew = wall_gap - mono_gap;
    if (skew > kJump || skew < -kJump) {
      std::lock_guard lk(mu_);
      dirty_ = true;
    }
    Duration wait = step();
    // The times from before step are kept, so the time step itself takes counts in both gaps
    // alike.
    prev_wall = wall;
    prev_mono = m;
    arm(wait);
  }
  if (timer) timer->Stop();
}

void RunEventReminders(const Context& ctx, const std::shared_ptr<EventReminderService>& service) {
  if (!service || !service->DB) return;
  service->Run(ctx);
}

}  // namespace kestiva::services::calendar

/*
 * Gathers calendar facts for a set of accounts into one in-memory context, then answers questions
 * about visibility, colour and write access from its maps alone. loadCalendarCtxFor does the store
 * reads and skips the ones that fail, so the context's methods treat a missing map entry as a
 * normal case. Single calendars are found through the combined key from CalendarKey, other facts
 * by account id. Addresses are stored through LowerTrim, and the organiser checks compare them
 * with plain equality, so both sides must be normalised the same way. listCalendarInfos builds on
 * a loaded context to shape the page's list.
 */
#include "core/services/calendar/context.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/calendar/sync_state.h"
#include "core/oauth/oauth.h"

namespace kestiva::services::calendar {

namespace {

bool WriterRole(const std::string& role) { return role == "owner" || role == "writer"; }

}  // namespace

// The account id is only digits, so the first bar ends it and keys stay distinct even if a
// calendar id holds a bar: account 1 with "2|x" gives "1|2|x", account 12 with "x" gives "12|x".
std::string CalendarKey(int64_t account_id, std::string_view calendar_id) {
  return std::to_string(account_id) + "|" + std::string(calendar_id);
}

std::string CollapseSpace(std::string_view text) {
  std::string out;
  for (std::string_view w : UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string LowerTrim(std::string_view text) { return ToLowerASCII(TrimSpace(text)); }

// Counts decoded characters rather than bytes, so a multi-byte character is kept whole or dropped
// whole. "ab  cd ef" with a max of 6 collapses to "ab cd ef", is cut to "ab cd " and trimmed to
// "ab cd".
std::string CollapseAndCut(std::string_view text, size_t max) {
  std::string s = CollapseSpace(text);
  size_t count = 0, i = 0;
  while (i < s.size() && count < max) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    // A decoded length of zero still advances one byte; otherwise the loop would decode the same
    // position until max is reached.
    i += len ? len : 1;
    ++count;
  }
  // Bytes left over mean the text was cut, possibly right after a blank. Text of max characters or
  // fewer is returned as collapsed.
  if (i < s.size()) s = std::string(TrimSpace(s.substr(0, i)));
  return s;
}
std::string UpperTrim(std::string_view text) {
  std::string out(TrimSpace(text));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The pointer refers into byKey: it is valid only while the context lives and that entry is not
// erased.
const db::CalendarListEntry* CalendarCtx::entry(int64_t account, std::string_view calendar_id) const {
  auto it = byKey.find(CalendarKey(account, calendar_id));
  return it == byKey.end() ? nullptr : &it->second;
}

std::string CalendarCtx::primaryOf(int64_t account) const {
  auto it = primary.find(account);
  return it == primary.end() ? "" : it->second;
}

std::string CalendarCtx::calendarOf(const db::CalendarEvent& e) const {
  if (!e.API.CalendarID.empty()) return e.API.CalendarID;
  std::string p = primaryOf(e.AccountID);
  return p.empty() ? kInvitationsCalendar : p;
}

// The order of the tests decides. A calendar flagged primary is on even if listed as hidden,
// hidden beats shown, and shown overrides the provider's Unselected flag. A calendar without an
// entry, such as "invitations", is on unless hidden.
bool CalendarCtx::on(int64_t account, const std::string& calendar_id) const {
  const db::CalendarListEntry* cal = entry(account, calendar_id);
  if (cal && cal->Primary) return true;
  if (auto h = hidden.find(account); h != hidden.end() && h->second.count(calendar_id)) return false;
  if (auto s = shown.find(account); s != shown.end() && s->second.count(calendar_id)) return true;
  return !(cal && cal->Unselected);
}

bool CalendarCtx::isHidden(const db::CalendarEvent& e) const { return !on(e.AccountID, calendarOf(e)); }

// Events without a calendar and those in "invitations" take their colour from the account's
// address, so accounts without calendars need not all share one colour.
std::string CalendarCtx::color(int64_t account, const std::string& calendar_id) const {
  if (const db::CalendarListEntry* cal = entry(account, calendar_id); cal && !cal->Color.empty()) return cal->Color;
  if (calendar_id.empty() || calendar_id == kInvitationsCalendar) {
    auto it = email.find(account);
    return FallbackColor(it == email.end() ? "" : it->second);
  }
  return FallbackColor(calendar_id);
}

// Needs both the account's write permission and an owner or writer role on this calendar. An
// unknown calendar is not writable.
bool CalendarCtx::writable(int64_t account, const std::string& calendar_id) const {
  auto w = writeOK.find(account);
  if (w == writeOK.end() || !w->second) return false;
  const db::CalendarListEntry* cal = entry(account, calendar_id);
  return cal && WriterRole(cal->AccessRole);
}

// Uses the event's own calendar id, not calendarOf, so a row read from invitation mail is not
// edited by way of the primary calendar it is shown under.
bool CalendarCtx::editable(const db::CalendarEvent& e) const {
  if (e.API.Source.empty() || e.API.EventID.empty()) return false;
  if (!writable(e.AccountID, e.API.CalendarID)) return false;
  if (e.API.OrganizerSelf) return true;
  const std::string org = LowerTrim(e.OrganizerEmail);
  // No organiser counts as the user's own event here, while involvesSelf treats the same case as
  // no evidence of involvement.
  if (org.empty()) return true;
  if (auto it = email.find(e.AccountID); it != email.end() && it->second == org) return true;
  if (auto it = own.find(e.AccountID); it != own.end() && it->second.count(org)) return true;
  // Covers events whose organiser address is the calendar's own id.
  return EqualFoldASCII(org, e.API.CalendarID);
}

bool CalendarCtx::involvesSelf(const db::CalendarEvent& e) const {
  if (e.API.OrganizerSelf) return true;
  if (!TrimSpace(e.MyPartStat).empty()) return true;
  for (const auto& a : e.API.Attendees) {
    if (a.Self) return true;
  }
  const std::string org = LowerTrim(e.OrganizerEmail);
  if (org.empty()) return false;
  if (auto it = email.find(e.AccountID); it != email.end() && it->second == org) return true;
  auto it = own.find(e.AccountID);
  return it != own.end() && it->second.count(org) > 0;
}

// showAll is honoured only here; isHidden and on still report the switches. The remaining events
// keep their order.
std::vector<db::CalendarEvent> CalendarCtx::dropHidden(std::vector<db::CalendarEvent> events) const {
  if (showAll) return events;
  events.erase(std::remove_if(events.begin(), events.end(), [this](const db::CalendarEvent& e) { return isHidden(e); }),
               events.end());
  return events;
}

std::set<std::string> calendarOwnAddresses(db::Database& db, const db::Account& account) {
  std::set<std::string> out;
  if (std::string a = LowerTrim(account.Email); !a.empty()) out.insert(a);
  if (auto aliases = db::AccountAliases(db, account.ID)) {
    for (const auto& al : *aliases) {
      if (std::string a = LowerTrim(al); !a.empty()) out.insert(a);
    }
  }
  return out;
}

// The calendar list row decides whenever it exists, even when it says no; the second table is
// asked only if the first gave no row.
bool calendarWriteGranted(db::Database& db, int64_t account_id) {
  if (auto row = db::GetCalendarListAccount(db, account_id); row && row->found) return row->account.WriteGranted;
  if (auto row = db::GetCalendarAPIAccount(db, account_id); row && row->found) return row->account.WriteGranted;
  return false;
}

CalendarCtx loadCalendarCtxFor(db::Database* db, const std::vector<int64_t>& account_ids, bool switch_flag) {
  CalendarCtx c;
  if (!db || account_ids.empty()) return c;
  const db::AccountScope scope = db::AccountScope::Only(account_ids);
  if (auto lists = db::ListCalendarLists(*db, scope)) {
    for (const auto& cal : *lists) {
      c.byKey[CalendarKey(cal.AccountID, cal.CalendarID)] = cal;
      // The first calendar listed serves as primary until the second pass replaces it with a
      // flagged one. With none flagged, the first stays, so calendarOf still finds a calendar.
      if (!c.primary.count(cal.AccountID)) c.primary[cal.AccountID] = cal.CalendarID;
      if (!cal.Provider.empty()) c.provider[cal.AccountID] = cal.Provider;
    }
    for (const auto& cal : *lists) {
      if (cal.Primary) c.primary[cal.AccountID] = cal.CalendarID;
    }
  }
  if (auto h = db::HiddenCalendars(*db, scope)) c.hidden = std::move(*h);
  if (auto s = db::ShownCalendars(*db, scope)) c.shown = std::move(*s);
  // Without the switch flag the device setting is ignored and the stored grant alone decides.
  const bool allowed = switch_flag ? oauth::CalendarWriteEnabled() : true;
  for (int64_t id : account_ids) {
    if (auto a = db::GetAccount(*db, id)) {
      c.email[id] = LowerTrim(a->Email);
      c.own[id] = calendarOwnAddresses(*db, *a);
    }
    if (auto row = db::GetCalendarListAccount(*db, id); row && row->found) {
      c.state[id] = row->account.State;
      c.lastError[id] = row->account.LastError;
      c.writeOK[id] = allowed && row->account.WriteGranted;
      if (!row->account.Provider.empty()) c.provider[id] = row->account.Provider;
    } else if (auto api = db::GetCalendarAPIAccount(*db, id); api && api->found) {
      c.state[id] = api->account.State;
      c.lastError[id] = api->account.LastError;
      c.writeOK[id] = allowed && api->account.WriteGranted;
      // Fills the provider only where the calendar rows gave none, whereas the list account's row
      // above overrides them.
      if (!c.provider.count(id) || c.provider[id].empty()) c.provider[id] = api->account.Provider;
    }
  }
  return c;
}

Result<std::vector<CalendarAccountInfo>> listCalendarInfos(db::Database* db, const std::vector<int64_t>& account_ids,
                                                           bool switch_flag) {
  std::vector<CalendarAccountInfo> out;
  if (!db || account_ids.empty()) return out;
  CalendarCtx c = loadCalendarCtxFor(db, account_ids, switch_flag);
  // Reads the lists again because the context swallows read errors; here a failure must reach the
  // caller instead of looking like accounts without calendars.
  auto lists = db::ListCalendarLists(*db, db::AccountScope::Only(account_ids));
  if (!lists) return Fail(lists.error());
  std::map<int64_t, std::vector<db::CalendarListEntry>> by_account;
  for (auto& cal : *lists) by_account[cal.AccountID].push_back(cal);
  const bool write_enabled = switch_flag ? oauth::CalendarWriteEnabled() : true;
  auto get = [](const std::map<int64_t, std::string>& m, int64_t id) {
    auto it = m.find(id);
    return it == m.end() ? std::string() : it->second;
  };
  for (int64_t id : account_ids) {
    CalendarAccountInfo info;
    info.AccountID = id;
    info.AccountEmail = get(c.email, id);
    info.Provider = get(c.provider, id);
    info.State = get(c.state, id);
    info.LastError = get(c.lastError, id);
    info.WriteEnabled = write_enabled;
    info.WriteGranted = calendarWriteGranted(*db, id);
    const auto& cals = by_account[id];
    auto w = c.writeOK.find(id);
    const bool write_ok = w != c.writeOK.end() && w->second;
    // Asks for a new sign-in only if writing is switched on and the account has a provider or
    // calendars. With the switch off, writeOK is false too, but no sign-in would help, so this
    // stays false.
    info.NeedsReauthForWrite = write_enabled && (!info.Provider.empty() || !cals.empty()) && !write_ok;
    for (const auto& cal : cals) {
      CalendarInfo ci;
      ci.ID = cal.CalendarID;
      ci.Name = cal.Name;
      ci.Primary = cal.Primary;
      ci.Provider = cal.Provider;
      ci.AccessRole = cal.AccessRole;
      ci.Color = c.color(id, cal.CalendarID);
      ci.Visible = c.on(id, cal.CalendarID);
      ci.Writable = c.writable(id, cal.CalendarID);
      // Calendars switched off report no sync state. For visible ones, states not named below also
      // leave it empty, and the error text accompanies only the two failure states.
      if (ci.Visible) {
        const std::string& st = cal.SyncState;
        if (st == "pending" || st == "off") {
          ci.SyncState = "loading";
        } else if (st == "busy") {
          ci.SyncState = "busy";
        } else if (st == "error" || st == "needs_reconsent") {
          ci.SyncState = st;
          ci.SyncError = cal.SyncError;
        }
      }
      info.Calendars.push_back(std::move(ci));
    }
    if (cals.empty()) {
      CalendarInfo ci;
      ci.ID = kInvitationsCalendar;
      std::string name(TrimSpace(info.AccountEmail));
      ci.Name = name.empty() ? "Invitations" : name;
      ci.Color = c.color(id, kInvitationsCalendar);
      ci.Primary = true;
      ci.Visible = c.on(id, kInvitationsCalendar);
      ci.Synthetic = true;
      info.Calendars.push_back(std::move(ci));
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<CalendarAccountInfo> HubCalendars(db::Database* db, int64_t group_id) {
  if (!db || group_id <= 0) return {};
  auto ids = db::ListActiveAccountIDsByGroup(*db, group_id);
  if (!ids || ids->empty()) return {};
  auto list = listCalendarInfos(db, *ids, false);
  return list ? std::move(*list) : std::vector<CalendarAccountInfo>{};
}

// A named account wins over the group and is not checked for being active. Exclusion applies to it
// as well: account 5 with 5 excluded gives an empty list, not the group's accounts.
Result<std::vector<int64_t>> scopeAccountIDs(db::Database& db, int64_t group_id, int64_t account_id,
                                             const std::vector<int64_t>& excluded) {
  std::vector<int64_t> ids;
  if (account_id > 0) {
    ids = {account_id};
  } else if (group_id > 0) {
    auto got = db::ListActiveAccountIDsByGroup(db, group_id);
    if (!got) return Fail(got.error());
    ids = std::move(*got);
  }
  if (!excluded.empty()) {
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [&](int64_t id) { return std::find(excluded.begin(), excluded.end(), id) != excluded.end(); }),
              ids.end());
  }
  return ids;
}

}  // namespace kestiva::services::calendar

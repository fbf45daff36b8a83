/*
 * Turns stored calendar rows into the invitation card shown with a message. GetEmailInvitation
 * first picks one row, looking at the message and its thread, then builds the card from it with a
 * single reading of the clock. The card is filled in stages, and a reply, a cancellation, a past
 * event or an unreadable start ends the work early. Failed lookups never surface as errors: they
 * leave out the card or just the part that needed them. Times from the store pass through one
 * parser, so display, the past test and conflict matching agree.
 */
#include "core/services/email/invitation.h"

#include <chrono>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/views/participants.h"
#include "core/services/email/email_service.h"

namespace kestiva::services::email {

namespace {

std::string Trimmed(const std::string& s) { return std::string(TrimUnicodeSpace(s)); }
bool Blank(const std::string& s) { return TrimUnicodeSpace(s).empty(); }

// Unreadable text becomes empty, which buildEmailInvitation takes as having no start to check for
// conflicts.
std::string UTCText(const std::string& stored) {
  auto t = parseActionTime(stored);
  return t ? FormatRFC3339(*t) : "";
}

// The answers a card shows; anything else is no answer.
std::string AnsweredPartStat(const std::string& raw) {
  std::string s = ToLowerASCII(TrimSpace(raw));
  if (s == "accepted" || s == "declined" || s == "tentative") {
    // The shift to upper case is valid because s is one of three words made only of a to z.
    for (char& c : s) c = static_cast<char>(c - 'a' + 'A');
    return s;
  }
  return "";
}

}  // namespace

std::optional<TimePoint> parseActionTime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(s)) return *t;
  // A date and time without zone: UTC, with "T" or a space between, the
  // seconds optional.
  // "YYYY-MM-DD?HH:MM" with optional ":SS".
  if (s.size() != 16 && s.size() != 19) return std::nullopt;
  // The length test above makes these fixed positions valid; position 16 exists only in the
  // 19-byte form, so it is tested separately.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':') return std::nullopt;
  if (s.size() == 19 && s[16] != ':') return std::nullopt;
  // Yields -1 for any non-digit, so a sign or space inside a field fails the range test below
  // instead of being skipped.
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
  int sec = s.size() == 19 ? num(17, 2) : 0;
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // Catches what the range test lets through: month 0 or 13, or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return TimePoint(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec);
}

std::string eventTitle(std::string_view title) {
  std::string collapsed;
  for (std::string_view w : UnicodeFields(title)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  }
  if (collapsed.empty()) return "an untitled event";
  // The ellipsis takes three bytes, so an ASCII title of 57 bytes comes out as 56 + 3 = 59.
  if (collapsed.size() >= 57) return std::string(CutUTF8(collapsed, 56)) + "\xE2\x80\xA6";
  return collapsed;
}

std::string occurrenceID(const std::string& start_utc, const CalendarEvent& event) {
  // The NUL is built by count because a "\0" literal would append nothing.
  std::string id = event.ICalUID + std::string(1, '\0') + event.RecurrenceID;
  if (event.RecurrenceID.empty() && !Blank(event.RRule)) id += "@" + start_utc;
  return id;
}

// A repeating event is never over, as its row's times cover just one instance. Without an end the
// start decides; an unreadable time counts as not over, and so does an end equal to now.
bool invitationOver(TimePoint now, const CalendarEvent& event) {
  if (!Blank(event.RRule) || event.ProviderSeries) return false;
  const std::string& when = event.End.empty() ? event.Start : event.End;
  if (when.empty()) return false;
  auto t = parseActionTime(when);
  return t && *t < now;
}

std::string invitationAnswer(const CalendarEvent& event) { return AnsweredPartStat(event.PartStat); }

std::string accountSelfAddress(db::Database& db, int64_t account_id) {
  auto acct = db::GetAccount(db, account_id);
  if (!acct) return "";
  return ToLowerASCII(TrimSpace(acct->Email));
}

std::optional<CalendarEvent> invitationEventForEmail(CalendarSource& cal, db::Database& db, const std::string& id) {
  if (Blank(id)) return std::nullopt;
  auto msg = db::GetEmail(db, id);
  if (!msg) return std::nullopt;
  std::vector<std::string> candidates = {id};
  if (msg->ThreadID && !Blank(*msg->ThreadID)) {
    std::vector<int64_t> scope;
    if (auto acct = db::GetAccount(db, msg->AccountID)) {
      if (auto ids = db::ListActiveAccountIDsByGroup(db, acct->GroupID)) scope = *ids;
    }
    if (auto thread = db::GetThreadMessages(db, *msg->ThreadID, scope)) {
      for (const db::Email& e : *thread) {
        if (e.ID != id) candidates.push_back(e.ID);
      }
    }
  }
  auto rows = cal.ListCalendarEventsBySourceEmails(candidates);
  // The late read runs only when the query succeeded with no rows, and the query is repeated once;
  // a failed query gives no card.
  if (rows && rows->empty() && cal.EnsureCalendarForEmail(id)) rows = cal.ListCalendarEventsBySourceEmails(candidates);
  if (!rows || rows->empty()) return std::nullopt;
  // The message's own row wins even when it sorts later: for rows from B then A and id A, A's row
  // is returned. Otherwise the source's ordering decides.
  for (const CalendarEvent& ev : *rows) {
    if (ev.SourceEmailID == id) return ev;
  }
  return rows->front();
}

std::optional<EmailInvitation> buildEmailInvitation(CalendarSource& cal, db::Database& db, TimePoint now,
                                                    const CalendarEvent& ev) {
  if (EqualFoldASCII(TrimSpace(ev.Method), "REPLY")) return std::nullopt;
  EmailInvitation inv;
  inv.AccountID = ev.AccountID;
  inv.ICalUID = ev.ICalUID;
  inv.RecurrenceID = ev.RecurrenceID;
  inv.AllDay = ev.AllDay;
  inv.Summary = Trimmed(ev.Summary);
  inv.Location = Trimmed(ev.Location);
  inv.OrganizerName = Trimmed(ev.OrganizerName);
  inv.VideoURL = Trimmed(ev.VideoURL);
  inv.OrganizerEmail = cal.OrganizerAddress(ev.Organizer);

  const bool rule = !Blank(ev.RRule);
  // The recurrence id is tested first, so a single occurrence that also carries a rule is
  // "occurrence" while Recurring stays true.
  if (!Blank(ev.RecurrenceID)) {
    inv.Scope = "occurrence";
  } else if (rule || ev.ProviderSeries) {
    inv.Scope = "series";
  } else {
    inv.Scope = "event";
  }
  inv.Recurring = rule || ev.ProviderSeries;
  if (rule) {
    inv.RecurrenceLabel = cal.RuleLabel(ev.RRule);
    if (inv.RecurrenceLabel.empty()) inv.RecurrenceLabel = "repeats";
  }
  inv.Cancelled = ev.Cancelled || EqualFoldASCII(TrimSpace(ev.Method), "CANCEL");
  inv.Past = invitationOver(now, ev);
  inv.StartUTC = UTCText(ev.Start);
  inv.EndUTC = UTCText(ev.End);
  // A cancelled card keeps its times but has no answer, cannot be answered and skips the conflict
  // lookup.
  if (inv.Cancelled) return inv;

  inv.Answer = invitationAnswer(ev);
  auto [ok, reason] = cal.Answerable(accountSelfAddress(db, ev.AccountID), ev);
  inv.Answerable = ok;
  inv.UnanswerableReason = ok ? "" : reason;
  // Overrides the answerability result: a past event keeps the user's answer but shows no reason.
  if (inv.Past) {
    inv.Answerable = false;
    inv.UnanswerableReason.clear();
    return inv;
  }
  if (inv.StartUTC.empty()) return inv;
  std::vector<int64_t> scope;
  if (auto acct = db::GetAccount(db, ev.AccountID)) {
    if (auto ids = db::ListActiveAccountIDsByGroup(db, acct->GroupID)) scope = *ids;
  }
  // When the group's accounts cannot be read or there are none, conflicts are sought in the
  // event's own account.
  if (scope.empty()) scope = {ev.AccountID};
  auto conflicts = cal.ConflictsFor(scope, {ev}, now);
  if (!conflicts) return inv;
  // The key must match the one ConflictsFor builds byte for byte, including the start as formatted
  // by UTCText; a mismatch silently shows no conflict.
  auto it = conflicts->find("invitation:" + occurrenceID(inv.StartUTC, ev));
  if (it != conflicts->end()) {
    inv.ConflictSummary = eventTitle(it->second.Title);
    inv.ConflictStartUTC = UTCText(it->second.Start);
    inv.ConflictEndUTC = UTCText(it->second.End);
  }
  return inv;
}

std::optional<EmailInvitation> EmailService::GetEmailInvitation(const std::string& email_id) {
  if (!DB || !Calendar) return std::nullopt;
  auto ev = invitationEventForEmail(*Calendar, *DB, email_id);
  if (!ev) return std::nullopt;
  return buildEmailInvitation(*Calendar, *DB, clk().Now(), *ev);
}

}  // namespace kestiva::services::email

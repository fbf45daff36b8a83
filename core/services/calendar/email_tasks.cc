/*
 * Turns emails into checklist to-dos: it proposes a title and due day for an email, stores an
 * accepted or dismissed proposal, and dates tasks already extracted from mail. The three email
 * operations start in taskEmail, which loads the message and its group, and they take the current
 * time as an argument instead of reading a clock. Relative phrases such as "tomorrow" are resolved
 * against the time the email was sent, while windows, labels and week placement are measured from
 * now. Days travel between functions as zero-padded YYYY-MM-DD strings, and an empty string means
 * no date. Suggesting and dismissing meet through a shared UID derived from the message, so both
 * must compute it the same way.
 */
#include "core/services/calendar/email_tasks.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies_table.h"
#include "core/db/messages/emails.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/settings.h"
#include "core/services/calendar/tasks.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/searchlang/query.h"
#include "core/services/senders/suggest.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// How far ahead a deadline still counts.
constexpr int kDeadlineWindowDays = 183;
// The body text searched for a deadline, in characters.
constexpr size_t kBodySearchChars = 6000;

// Converts to local time before flooring, because the same instant can fall on different calendar
// days in different zones. The result depends on t.Zone, so callers set the zone they want the day
// counted in first.
sys_days LocalDay(const dates::ZonedTime& t) { return floor<days>(t.Zone.ToLocal(t.At)); }

// The zero padding makes string order equal date order for four-digit years. TaskWeekFor and
// placeExtractedTasks compare keys with < and > and would misorder days without it.
std::string DayKey(sys_days d) {
  year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The fixed offsets 0, 5 and 8 and the std::stoi calls rely on validDayKey having passed first;
// std::stoi throws on text that is not a number.
std::optional<sys_days> ParseDayKey(std::string_view s) {
  if (!validDayKey(s)) return std::nullopt;
  const std::string t(s);
  return sys_days{year_month_day{year{std::stoi(t.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(t.substr(5, 2)))},
                                 day{static_cast<unsigned>(std::stoi(t.substr(8, 2)))}}};
}

// The byte length of the first `max` characters.
size_t CharsPrefix(std::string_view s, size_t max) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    // A decoded length of zero still advances one byte, so the loop ends on any input.
    i += len ? len : 1;
    ++n;
  }
  return i < s.size() ? i : s.size();
}

// The first `max` characters, and "…" when there were more.
std::string CutChars(std::string_view s, size_t max) {
  // The cut falls on a character boundary, so a multi-byte character is not split. The ellipsis
  // comes on top of max: cutting "abcd" to 3 gives "abc…", four characters.
  const size_t n = CharsPrefix(s, max);
  if (n >= s.size()) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

// Falls back to the address when the display name is missing or only whitespace.
std::string SenderOf(const db::EmailDB& m) {
  std::string name(TrimSpace(m.SenderName));
  return name.empty() ? std::string(TrimSpace(m.SenderEmail)) : name;
}

std::string MessageIDOf(const db::EmailDB& m) { return m.MessageID ? std::string(TrimSpace(*m.MessageID)) : ""; }

// FindDates with the reference moment and the options the to-do features
// share.
std::vector<dates::DateHit> Find(std::string_view text, const dates::ZonedTime& reference, bool deadlines_only,
                                 double min_confidence, bool skip_masking) {
  dates::DateFindOptions o;
  o.Now = reference;
  o.DeadlinesOnly = deadlines_only;
  o.MinConfidence = min_confidence;
  o.SkipMasking = skip_masking;
  return dates::FindDates(text, o);
}

}  // namespace

// Pairs the instant with the zone that LoadWorkingHours returns for zone_name. Day arithmetic
// elsewhere uses the zone carried in this value.
dates::ZonedTime TaskNow(db::Database* db, const std::string& zone_name, TimePoint at) {
  return dates::ZonedTime{at, LoadWorkingHours(db, zone_name, at).second};
}

// WeekOf receives a day inside the wanted week, not the week's first day. A date given along with
// "this_week" or "next_week" is still kept as DueAt and does not move the task. An empty placement
// counts as "this_week", and a malformed date fails whatever the placement is.
Result<TaskPlacement> TaskWeekFor(std::string_view placement, std::string_view when_in, const dates::ZonedTime& now) {
  const sys_days today_d = LocalDay(now);
  const std::string today = DayKey(today_d);
  const std::string when(TrimSpace(when_in));
  if (!when.empty() && !validDayKey(when)) {
    return Fail(Errorf("make a to-do: %s is not a YYYY-MM-DD date", Quote(when).c_str()));
  }
  const std::string p(TrimSpace(placement));
  if (p == "this_week" || p.empty()) return TaskPlacement{today, when};
  if (p == "next_week") return TaskPlacement{DayKey(today_d + days(7)), when};
  if (p == "due_date" || p == "date") {
    if (when.empty()) return Fail(Error::New("make a to-do: this placement needs a date"));
    // An overdue task is listed under today but keeps its real due day: on the 12th, a date of the
    // 10th gives WeekOf the 12th and DueAt the 10th.
    return TaskPlacement{when < today ? today : when, when};
  }
  return Fail(Errorf("make a to-do: unknown placement %s", Quote(p).c_str()));
}

// Returns an empty string for text that is not a day key, so a task without a date gets no label.
// The year appears only when it differs from the current local year.
std::string DueLabel(std::string_view day_in, const dates::ZonedTime& now) {
  auto d = ParseDayKey(TrimSpace(day_in));
  if (!d) return "";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const year_month_day ymd{*d};
  const year_month_day this_year{LocalDay(now)};
  // c_encoding counts from Sunday as 0, so kShortWeekdays has to start with Sunday. Months count
  // from 1, hence the minus one.
  std::string out = std::string(kShortWeekdays[weekday{*d}.c_encoding()]) + ", " +
                    kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " +
                    std::to_string(static_cast<unsigned>(ymd.day()));
  if (ymd.year() != this_year.year()) out += ", " + std::to_string(static_cast<int>(ymd.year()));
  return out;
}

std::string TaskTitleFromSubject(std::string_view subject) {
  return NormalizeTaskText(senders::stripSubjectPrefixes(subject));
}

// A missing message or an unreadable timestamp yields the fallback moment. The parsed instant
// takes the fallback's zone, so its local day is counted as the reader sees it.
dates::ZonedTime emailSentAt(const db::EmailDB* msg, const dates::ZonedTime& fallback) {
  if (!msg) return fallback;
  auto t = searchlang::parseEmailTimestamp(TrimSpace(msg->Timestamp));
  if (!t) return fallback;
  return dates::ZonedTime{*t, fallback.Zone};
}

// Reads text relative to sent but filters relative to now. "Tomorrow" in an email sent on Monday
// means Tuesday, and is dropped if now is already Wednesday.
std::optional<dates::DateHit> emailDeadline(std::string_view text, const dates::ZonedTime& sent,
                                            const dates::ZonedTime& now) {
  const sys_days today = LocalDay(now);
  // The window opens at local midnight rather than at the current moment, so a deadline from
  // earlier today still counts.
  const TimePoint start = now.Zone.FromLocal(tz::LocalSeconds{today.time_since_epoch()});
  const TimePoint end = now.Zone.FromLocal(tz::LocalSeconds{(today + days(kDeadlineWindowDays)).time_since_epoch()});
  std::optional<dates::DateHit> best;
  for (auto& hit : Find(text, sent, true, 0.5, false)) {
    // Changing the zone leaves the instant alone, but callers pass When to LocalDay, which must
    // count the day in the reader's zone.
    hit.When.Zone = now.Zone;
    if (hit.When.At < start || hit.When.At > end) continue;
    // The earliest deadline wins, and confidence only breaks ties. A hit on Thursday at 0.6 beats
    // one on Friday at 0.9.
    if (!best || hit.When.At < best->When.At ||
        (hit.When.At == best->When.At && hit.Confidence > best->Confidence)) {
      best = std::move(hit);
    }
  }
  return best;
}

std::optional<dates::DateHit> emailDueFromPhrase(std::string_view phrase, const dates::ZonedTime& sent,
                                                 const dates::ZonedTime& now) {
  const std::string p(TrimSpace(phrase));
  if (p.empty()) return std::nullopt;
  if (auto hit = emailDeadline(p, sent, now)) return hit;
  // The search accepts deadlines only, and a bare phrase may not read as one. "Friday" is
  // therefore tried again as "by Friday".
  return emailDeadline("by " + p, sent, now);
}

// Shared entry check for the email operations. It rejects a null database and a blank id before
// any query, and an account that cannot be loaded gives the same error as one without a positive
// group id.
Result<TaskEmail> taskEmail(db::Database* db, const std::string& email_id) {
  const std::string id(TrimSpace(email_id));
  if (!db || id.empty()) return Fail(Error::New("make a to-do: no email"));
  auto msg = db::GetEmail(*db, id);
  if (!msg) return Fail(Error::WithCause("make a to-do: no such email", msg.error()));
  auto account = db::GetAccount(*db, msg->AccountID);
  if (!account || account->GroupID <= 0) return Fail(Error::New("make a to-do: the email has no group"));
  return TaskEmail{std::move(*msg), account->GroupID};
}

// The UID is deterministic, so repeated dismissals of one message reach the same checklist row.
// Lowercasing the message id makes its case irrelevant, and the separate prefixes keep message ids
// and local ids from producing the same key. Changing the key format would detach dismissals
// already stored.
std::string TaskSuggestDismissUID(std::string_view message_id, std::string_view local_id) {
  const std::string_view mid = TrimSpace(message_id);
  const std::string key = !mid.empty() ? "suggest-dismiss|" + ToLowerASCII(mid)
                                       : "suggest-dismiss-local|" + std::string(TrimSpace(local_id));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Keeps 16 of the 20 digest bytes, giving 32 hex digits; a byte 0xa7 becomes "a7".
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Stored facts get the first say on title and due day, and the text search runs only if they gave
// no day. The checklist is then consulted so the caller can tell whether the email was already
// added or dismissed. Nothing is written here.
Result<EmailTaskSuggestion> SuggestTaskForEmailDB(db::Database* db, const std::string& email_id,
                                                  const dates::ZonedTime& now) {
  auto te = taskEmail(db, email_id);
  if (!te) return Fail(te.error());
  const db::EmailDB& msg = te->Msg;
  EmailTaskSuggestion s;
  s.EmailID = msg.ID;
  s.GroupID = te->GroupID;
  s.Title = TaskTitleFromSubject(msg.Subject);
  const dates::ZonedTime sent = emailSentAt(&msg, now);
  if (auto facts = emailFactsForRow(*db, msg, te->GroupID)) {
    s.Source = "ai";
    s.Ask = facts->Ask;
    const std::string ask = NormalizeTaskText(facts->Ask);
    // CharsPrefix reaches the end only if the text fits the limit. An ask of 61 characters
    // therefore leaves the subject as title, though s.Ask still holds it in full.
    if (!ask.empty() && CharsPrefix(ask, 60) == ask.size()) s.Title = ask;  // at most 60 characters
    if (auto hit = emailDueFromPhrase(facts->DuePhrase, sent, now)) {
      s.DueDate = DayKey(LocalDay(hit->When));
      s.DueLabel = DueLabel(s.DueDate, now);
      s.DueText = facts->DuePhrase;
      s.DueSource = "ai";
    }
  }
  if (s.DueDate.empty()) {
    auto canonical = db::CanonicalBody(*db, msg.ID);
    std::string body = canonical ? *canonical : "";
    // Covers both a failed body lookup and a blank body, so the search still has the preview to
    // work on.
    if (TrimSpace(body).empty()) body = msg.Preview;
    body = CutChars(TrimSpace(body), kBodySearchChars);
    const std::string text = std::string(TrimSpace(msg.Subject)) + "\n\n" + body;
    if (auto hit = emailDeadline(text, sent, now)) {
      s.DueDate = DayKey(LocalDay(hit->When));
      s.DueLabel = DueLabel(s.DueDate, now);
      s.DueText = hit->Text;
      s.DueSource = "rules";
    }
  }
  const std::string message_id = MessageIDOf(msg);
  auto open = db::FindOpenChecklistForEmail(*db, te->GroupID, msg.ID, message_id);
  // A failed lookup fails the whole suggestion, since reporting "not added" could lead to a
  // duplicate to-do.
  if (!open) return Fail(open.error());
  if (*open) {
    s.AlreadyAdded = true;
    s.TaskID = (*open)->ID;
  }
  s.Dismissed = db::ChecklistEmailAnswered(*db, te->GroupID, msg.ID, message_id,
                                           TaskSuggestDismissUID(message_id, msg.ID));
  return s;
}

// A dismissal is itself a checklist row in the dismissed state, found by its UID. Repeating the
// call returns the existing row, and a row with that UID in another state is switched to
// dismissed.
Result<db::ChecklistItem> DismissTaskSuggestionDB(db::Database* db, const std::string& email_id,
                                                  const dates::ZonedTime& now) {
  auto te = taskEmail(db, email_id);
  if (!te) return Fail(te.error());
  const db::EmailDB& msg = te->Msg;
  const std::string message_id = MessageIDOf(msg);
  const std::string uid = TaskSuggestDismissUID(message_id, msg.ID);
  auto held = db::GetChecklistItemByUID(*db, te->GroupID, uid);
  if (!held) return Fail(held.error());
  if (*held) {
    if ((*held)->State == db::kChecklistDismissed) return **held;
    if (Error e = db::SetChecklistItemState(*db, te->GroupID, (*held)->ID, db::kChecklistDismissed)) return Fail(e);
    // Read again after the update so the caller gets the stored row; it can have vanished between
    // the two calls.
    auto back = db::GetChecklistItem(*db, te->GroupID, (*held)->ID);
    if (!back) return Fail(back.error());
    if (!*back) return Fail(Error::New("make a to-do: the dismissal was removed meanwhile"));
    return **back;
  }
  db::ChecklistItem item;
  item.UID = uid;
  item.Text = TaskTitleFromSubject(msg.Subject);
  // The row needs some text even when the subject normalizes to nothing.
  if (item.Text.empty()) item.Text = "To-do suggestion";
  item.State = db::kChecklistDismissed;
  item.WeekOf = DayKey(LocalDay(now));
  item.SourceEmailID = msg.ID;
  item.MessageID = message_id;
  item.Sender = SenderOf(msg);
  item.Subject = std::string(TrimSpace(msg.Subject));
  auto added = db::AddManualChecklistTask(*db, te->GroupID, item);
  if (!added) return Fail(added.error());
  if (!*added) return Fail(Error::New("make a to-do: the dismissal was not stored"));
  return **added;
}

// Title and placement are checked before anything is stored, so bad input leaves the checklist
// unchanged. A blank title falls back to the subject, and it is an error if that is empty too.
Result<db::ChecklistItem> AddTaskFromEmailDBSource(db::Database* db, const std::string& email_id,
                                                   const std::string& title_in, const std::string& placement,
                                                   const std::string& when, const dates::ZonedTime& now,
                                                   const std::string& source) {
  auto te = taskEmail(db, email_id);
  if (!te) return Fail(te.error());
  const db::EmailDB& msg = te->Msg;
  std::string title = NormalizeTaskText(title_in);
  if (title.empty()) title = TaskTitleFromSubject(msg.Subject);
  if (title.empty()) return Fail(Error::New("make a to-do: the task is empty"));
  auto place = TaskWeekFor(placement, when, now);
  if (!place) return Fail(place.error());
  const std::string message_id = MessageIDOf(msg);
  auto open = db::FindOpenChecklistForEmail(*db, te->GroupID, msg.ID, message_id);
  if (!open) return Fail(open.error());
  // A repeated request with the same title returns the open to-do as stored, without applying the
  // new placement or date. A different title adds another to-do for the same email.
  if (*open && (*open)->Text == title) return **open;
  db::ChecklistItem item;
  item.UID = db::NewChecklistUID();
  item.Text = title;
  item.WeekOf = place->WeekOf;
  item.DueAt = place->DueAt;
  item.Due = DueLabel(place->DueAt, now);
  item.SourceEmailID = msg.ID;
  item.MessageID = message_id;
  item.Sender = SenderOf(msg);
  item.Subject = std::string(TrimSpace(msg.Subject));
  item.Source = source;
  auto added = db::AddManualChecklistTask(*db, te->GroupID, item);
  if (!added) return Fail(added.error());
  if (!*added) return Fail(Error::New("make a to-do: the to-do was not stored"));
  return **added;
}

// Looser than emailDeadline: any kind of date counts, the confidence floor is 0.3 instead of 0.5,
// and no window applies, so past days come back too. A phrase that is already a day key is
// returned untouched.
std::string resolveTaskDue(std::string_view phrase_in, const dates::ZonedTime& reference) {
  const std::string phrase(TrimSpace(phrase_in));
  if (phrase.empty()) return "";
  if (validDayKey(phrase)) return phrase;
  // The "by " form is tried only when the plain phrase finds nothing, and the first hit is taken.
  for (const std::string& candidate : {phrase, "by " + phrase}) {
    auto hits = Find(candidate, reference, false, 0.3, true);
    if (hits.empty()) continue;
    dates::ZonedTime at = hits.front().When;
    at.Zone = reference.Zone;
    return DayKey(LocalDay(at));
  }
  return "";
}

// Updates the items in place. An item whose phrase gives no day, or a day beyond the window, keeps
// its existing DueAt and WeekOf. Without a database or a loadable source email, phrases are read
// relative to now.
void placeExtractedTasks(db::Database* db, std::vector<db::ChecklistItem>& items, const dates::ZonedTime& now) {
  const sys_days today_d = LocalDay(now);
  const std::string today = DayKey(today_d);
  const std::string last = DayKey(today_d + days(kDeadlineWindowDays));
  for (auto& item : items) {
    dates::ZonedTime reference = now;
    if (db && !TrimSpace(item.SourceEmailID).empty()) {
      if (auto msg = db::GetEmail(*db, std::string(TrimSpace(item.SourceEmailID)))) reference = emailSentAt(&*msg, now);
    }
    const std::string due = resolveTaskDue(item.Due, reference);
    if (due.empty() || due > last) continue;
    item.DueAt = due;
    // For an email sent on the 3rd and processed on the 5th, "tomorrow" gives DueAt the 4th and
    // WeekOf the 5th, so the overdue task shows up in the current week.
    item.WeekOf = due < today ? today : due;
  }
}

}  // namespace kestiva::services::calendar

/*
 * Builds the list of things waiting for the user and stores the user's answers to them. A listing
 * resolves accounts and own addresses, reads recent mail and saved answers, adds calendar asks,
 * and passes it all to the classifier; engagement text from stored model output and source labels
 * are then written onto the result. Answers are kept per account and thread, written to the
 * database first and then queued for sync, and ApplySyncedThreadAskState reads the same record
 * format back. Calendar events pass a gate on the organizer's VIP mark twice, before and after
 * their source mails are loaded.
 */
#include "core/services/actionbox/service.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/actionbox/internal.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/actionbox/actionbox.h"
#include "core/db/assistant/assistant.h"
#include "core/db/senders/features.h"
#include "core/db/senders/profiles.h"
#include "core/db/tabs/tabs.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/series.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/features.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::actionbox {

using senders::normalizeAddr;
using senders::parseActionTime;

namespace {

// Upper bound on the mails one listing asks the database for.
constexpr int kCandidateLimit = 6000;
// Mail older than this is not read as a candidate for a listing.
constexpr auto kWindow = std::chrono::days(30);

// Checked on local answers, on queued records and on incoming ones, so a state outside these three
// is neither stored nor sent by this code.
bool ValidState(const std::string& s) { return s == "done" || s == "dismissed" || s == "aside"; }

// No value when the start is absent or does not parse; the checks below then treat the event as
// not qualifying.
std::optional<TimePoint> StartOf(const db::CalendarEvent& e) {
  return e.StartUTC ? parseActionTime(*e.StartUTC) : std::nullopt;
}
std::optional<TimePoint> EndOf(const db::CalendarEvent& e) {
  return e.EndUTC ? parseActionTime(*e.EndUTC) : std::nullopt;
}
// Trims as well as upper-cases, so stored values with stray spaces still compare equal. The
// unsigned char cast matters: toupper is undefined for negative char values.
std::string Upper(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Identifies one occurrence in one account: the recurrence ID keeps the dates of a series apart.
// The NUL separators stop neighbouring parts from running together, as "ab" + "c" and "a" + "bc"
// would.
std::string EventKey(const db::CalendarEvent& e) {
  std::string k = std::to_string(e.AccountID);
  k += '\0';
  k += e.ICalUID;
  k += '\0';
  k += e.RecurrenceID;
  return k;
}

}  // namespace

// ---- Zones and uids shared with the calendar's to-dos.

ZonedNow WorkingHoursNow(db::Database* db, TimePoint now) {
  // Without a database, or without a saved zone that took effect as written, the answer is UTC.
  if (db) {
    auto [hours, zone] = calendar::LoadWorkingHours(db, "", now);
    // Only a zone the user chose counts; the process's own zone is the
    // server's on the hub.
    if (hours.Saved && !TrimSpace(hours.TimeZone).empty() && hours.EffectiveTimeZone == Trimmed(hours.TimeZone)) {
      return ZonedNow{now, zone};
    }
  }
  return ZonedNow{now, tz::Zone::UTC()};
}

// The uid depends on the message ID alone when there is one, so copies of a mail with different
// local ids share it. The fallback to the local id has its own prefix, so the two kinds of key
// cannot coincide.
std::string TaskSuggestDismissUID(const std::string& message_id, const std::string& email_id) {
  std::string mid = ToLowerASCII(TrimSpace(message_id));
  std::string key = !mid.empty() ? "suggest-dismiss|" + mid : "suggest-dismiss-local|" + Trimmed(email_id);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string out;
  // Two hex digits and the terminating NUL.
  char buf[3];
  // Uses the first 16 of SHA-1's 20 bytes, giving 32 hex characters. Changing the prefix, the case
  // folding or this length gives different uids, and those stored earlier no longer match.
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

TimePoint ActionBoxService::now() const { return clock ? clock->Now() : RealClock().Now(); }

// ---- Listing.

Result<ActionBoxService::Scope> ActionBoxService::resolveScope(int64_t group_id, int64_t account_id,
                                                               const std::vector<int64_t>& excluded) {
  Scope s;
  // An empty scope is not an error: the listing turns it into an empty list and returns before it
  // dereferences DB.
  if (!DB) return s;
  auto ids = calendar::scopeAccountIDs(*DB, group_id, account_id, excluded);
  if (!ids) return Fail(ids.error());
  s.accounts = std::move(*ids);
  // Own addresses are filled for a real group only. With group 0 the set stays empty, and
  // ListActionBox then returns no asks.
  if (group_id > 0) {
    auto own = db::GroupAccountEmails(*DB, group_id);
    if (!own) return Fail(own.error());
    s.own = std::move(*own);
  }
  return s;
}

// Best effort: if the accounts cannot be read, the listing goes on without names. Blank display
// names are left out.
std::vector<std::string> ActionBoxService::userDisplayNames(int64_t group_id) {
  std::vector<std::string> out;
  if (!DB || group_id <= 0) return out;
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return out;
  for (const db::Account& a : *accounts) {
    if (a.GroupID == group_id && a.DisplayName && !TrimSpace(*a.DisplayName).empty()) out.push_back(*a.DisplayName);
  }
  return out;
}

// Defaults go in first and the group's own inboxes overwrite them by ID, so a renamed default
// shows the new name. A blank name overwrites nothing, and a failed read leaves the defaults.
std::map<std::string, std::string> ActionBoxService::splitInboxLabels(int64_t group_id) {
  std::map<std::string, std::string> out;
  for (const auto& t : tabs::getDefaultSplitInboxes()) {
    if (!TrimSpace(t.Name).empty()) out[t.ID] = Trimmed(t.Name);
  }
  if (DB && group_id > 0) {
    auto mine = db::ListActiveSplitInboxesForGroup(*DB, group_id);
    if (mine) {
      for (const auto& t : *mine) {
        if (!TrimSpace(t.Name).empty()) out[t.ID] = Trimmed(t.Name);
      }
    }
  }
  return out;
}

void ActionBoxService::stampSources(int64_t group_id, std::vector<ActionAsk>& asks) {
  if (asks.empty()) return;
  auto labels = splitInboxLabels(group_id);
  for (ActionAsk& a : asks) a.Email.SplitInboxName = askSourceLabel(a.Email.SplitInboxID, labels);
}

// Failing to read scope, mail, answers or calendar fails the whole listing, since the result would
// be wrong or incomplete. Sender features, names and model output are extras, and the listing goes
// on without them.
Result<std::vector<ActionAsk>> ActionBoxService::ListActionBox(int64_t group_id, int64_t account_id,
                                                               const std::vector<int64_t>& excluded) {
  auto scope = resolveScope(group_id, account_id, excluded);
  if (!scope) return Fail(scope.error());
  if (scope->accounts.empty() || scope->own.empty()) return std::vector<ActionAsk>{};
  const TimePoint t = now();
  // Whole seconds, then 30 days back: at 2024-06-30T12:00:00.7Z the bound is 2024-05-31T12:00:00Z.
  const std::string since = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t) - kWindow);
  auto candidates = db::ActionBoxCandidates(*DB, scope->accounts, since, kCandidateLimit);
  if (!candidates) return Fail(candidates.error());
  auto states = db::ThreadAskStates(*DB, scope->accounts);
  if (!states) return Fail(states.error());
  askStateIndex index{std::move(*states)};
  const OwnSet own = senders::ownAddressSet(scope->own);
  auto calendar_asks = loadCalendarAsks(group_id > 0 ? group_id : 0, own, scope->accounts, t);
  if (!calendar_asks) return Fail(calendar_asks.error());
  const std::vector<std::string> counterparts = senders::distinctCounterparts(*candidates, own);
  // A failed read leaves this map empty, and classification runs without sender history.
  FeatureMap features;
  if (group_id > 0 && !counterparts.empty()) {
    auto got = db::SenderFeaturesFor(*DB, group_id, counterparts);
    if (got) features = std::move(*got);
  }
  const std::vector<std::string> names = userDisplayNames(group_id);
  std::vector<ActionAsk> asks = classifyActionBox(*candidates, own, t, index, features, *calendar_asks, names);
  // Must follow classification, because it replaces the engagement text on finished asks.
  applyAskArtifacts(group_id, asks, t);
  stampSources(group_id, asks);
  // Comes last, when the asks are already built, so a refresh cannot change the list being
  // returned.
  if (Features && group_id > 0) Features->kickSenderFeatureRefresh(group_id, counterparts, features, t);
  return asks;
}

// ---- Model ranking.

bool ActionBoxService::modelRankingEnabled() {
  if (!DB) return false;
  // Off unless the setting reads "1"; a missing setting or a failed read also counts as off.
  auto v = db::GetAppSetting(*DB, "ai.rank_enabled");
  return v && TrimSpace(v->value) == "1";
}

// Overwrites an ask's engagement with the stored one for its thread. The payload must be an object
// such as {"engagement": "text"}; when it does not parse, or the field is missing, empty or not a
// string, the ask keeps what it had.
void ActionBoxService::applyAskArtifacts(int64_t group_id, std::vector<ActionAsk>& asks, TimePoint at) {
  if (!DB || group_id == 0 || asks.empty() || !modelRankingEnabled()) return;
  auto outputs = db::LatestAgentOutputsByKind(*DB, group_id, "ask.rank", at);
  if (!outputs) return;
  for (ActionAsk& a : asks) {
    std::string key = askThreadKey(a);
    if (key.empty()) continue;
    auto it = outputs->find(key);
    if (it == outputs->end()) continue;
    auto payload = ParseJSON(it->second.Payload);
    if (!payload || !payload->is_object()) continue;
    auto e = payload->find("engagement");
    if (e == payload->end() || !e->is_string() || e->get<std::string>().empty()) continue;
    a.Engagement = e->get<std::string>();
  }
}

// A failed read and a missing artifact look the same to the caller: no value.
std::optional<db::AgentOutput> ActionBoxService::LatestAskArtifact(int64_t group_id, const std::string& thread_key) {
  if (!DB) return std::nullopt;
  auto got = db::LatestAgentOutput(*DB, group_id, "ask.rank", thread_key, now());
  if (!got) return std::nullopt;
  return *got;
}

// ---- Answers.

void ActionBoxService::enqueueAskStateSync(int64_t account_id, const std::string& thread_key,
                                           const std::string& state, const std::string& decided_at, bool deleted) {
  // Queues nothing when sync is off, the account does not sync, the thread key is blank or the
  // state is unknown. The local answer stands either way.
  const std::string key = Trimmed(thread_key);
  if (!Metasync || key.empty() || !ValidState(state)) return;
  auto acct = Metasync->AccountSyncKey(account_id);
  if (!acct || !acct->syncs || !Metasync->SyncEnabled()) return;
  const std::string logical = ToLowerASCII(TrimSpace(acct->address)) + "|" + key + "|" + state;
  OrderedJson p;
  p["decided_at"] = decided_at;
  // A deletion carries an empty payload; the key alone says what goes.
  Metasync->EnqueueChange("thread_ask_state", logical, deleted ? "" : DumpJSON(p), deleted);
}

// The state is part of the record's key, so a change is two records. Going from "aside" to "done"
// deletes ...|aside and adds ...|done. Equal states queue nothing.
void ActionBoxService::enqueueAskStateChange(int64_t account_id, const std::string& thread_key,
                                             const std::string& old_state, const std::string& new_state,
                                             const std::string& decided_at) {
  if (old_state == new_state) return;
  if (!old_state.empty()) enqueueAskStateSync(account_id, thread_key, old_state, decided_at, true);
  if (!new_state.empty()) enqueueAskStateSync(account_id, thread_key, new_state, decided_at, false);
}

// Queues each stored answer with its original decision time. A receiver that already holds the
// same state and time skips the record, so running this again does no harm there.
Error ActionBoxService::BackfillSync() {
  if (!Metasync || !DB) return Error();
  auto all = db::AllThreadAskStates(*DB);
  if (!all) return all.error();
  for (const auto& s : *all) enqueueAskStateSync(s.AccountID, s.ThreadKey, s.State, s.DecidedAt, false);
  return Error();
}

// An unknown state, a missing database or a mail without a thread key ends without an error and
// changes nothing.
Error ActionBoxService::setAskState(const std::string& email_id, const std::string& state) {
  if (!ValidState(state) || !DB) return Error();
  auto where = db::EmailThreadKey(*DB, email_id);
  if (!where) return where.error();
  if (!*where) return Error();
  const int64_t account = (*where)->AccountID;
  const std::string key = (*where)->ThreadKey;
  // Read before the write below, which replaces the old state; the sync step needs it to delete
  // the old record.
  auto present = db::GetThreadAskState(*DB, account, key);
  if (!present) return present.error();
  const std::string decided = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now()));
  // Written before anything is queued, so a failed write sends nothing to other devices.
  if (Error e = db::SetThreadAskState(*DB, account, key, state, decided)) return e;
  // Giving the same answer again still renews its decision time. enqueueAskStateChange ignores
  // equal states, so the record is queued directly.
  if (*present && (*present)->State == state) {
    enqueueAskStateSync(account, key, state, decided, false);
  } else {
    enqueueAskStateChange(account, key, *present ? (*present)->State : "", state, decided);
  }
  return Error();
}

Error ActionBoxService::ClearAskState(const std::string& email_id) {
  if (!DB) return Error();
  auto where = db::EmailThreadKey(*DB, email_id);
  if (!where) return where.error();
  if (!*where) return Error();
  // The stored state must be read before it is cleared, because the deletion record has to name
  // it. With nothing stored there is nothing to clear or send.
  auto present = db::GetThreadAskState(*DB, (*where)->AccountID, (*where)->ThreadKey);
  if (!present) return present.error();
  if (!*present) return Error();
  if (Error e = db::ClearThreadAskState(*DB, (*where)->AccountID, (*where)->ThreadKey)) return e;
  enqueueAskStateSync((*where)->AccountID, (*where)->ThreadKey, (*present)->State, (*present)->DecidedAt, true);
  return Error();
}

// Applies one record from sync straight to the database and queues nothing, so an incoming change
// is not echoed back. Returning no error covers both records applied and records dropped on
// purpose.
Error ApplySyncedThreadAskState(db::Database& db, const std::string& key, const std::string& payload, bool deleted) {
  size_t first = key.find('|');
  size_t last = key.rfind('|');
  // A record that does not read is dropped, not retried.
  if (first == std::string::npos || last == first) return Error();
  const std::string address = ToLowerASCII(TrimSpace(key.substr(0, first)));
  const std::string thread = Trimmed(key.substr(first + 1, last - first - 1));
  const std::string state = Trimmed(key.substr(last + 1));
  if (thread.empty() || !ValidState(state)) return Error();
  auto id = db::AccountIDByEmail(db, address);
  if (!id) return id.error();
  // The record reads well but its account is not here, so this is an error and not a silent drop:
  // the caller learns that it was not applied.
  if (!*id || **id == 0) return Error::New("thread_ask_state: no account for " + address);
  auto present = db::GetThreadAskState(db, **id, thread);
  if (!present) return present.error();
  if (deleted) {
    // Only the state the record names goes: a newer answer already
    // replaced it otherwise.
    if (!*present || (*present)->State != state) return Error();
    return db::ClearThreadAskState(db, **id, thread);
  }
  auto p = ParseJSON(payload);
  std::string decided;
  if (p && p->is_object()) {
    auto it = p->find("decided_at");
    if (it != p->end() && it->is_string()) decided = it->get<std::string>();
  }
  // Without a readable decision time the record is dropped, which also covers a payload that is
  // not an object.
  if (!parseActionTime(decided)) return Error();
  // The same record delivered twice causes no second write.
  if (*present && (*present)->State == state && (*present)->DecidedAt == decided) return Error();
  return db::SetThreadAskState(db, **id, thread, state, decided);
}

// ---- Calendar asks.

VIPCheck worthALookVIPCheck(int64_t group_id, db::Database* db, const OwnSet& own) {
  // Held by shared pointer so that copies of the returned check share one memo. The database
  // pointer is captured as it is and must outlive the check.
  auto memo = std::make_shared<std::map<std::string, bool>>();
  return [group_id, db, own, memo](const std::string& organizer) {
    std::string addr = normOrganizer(organizer);
    // The user's own addresses do not count as VIPs, whatever the database says.
    if (addr.empty() || group_id <= 0 || !db || own.count(addr)) return false;
    auto it = memo->find(addr);
    if (it != memo->end()) return it->second;
    auto vip = db::IsSenderVIPInGroup(*db, group_id, addr);
    // A failed lookup counts as "not VIP" and is remembered like any other answer for the life of
    // this check.
    bool answer = vip && *vip;
    (*memo)[addr] = answer;
    return answer;
  };
}

// Accepted, timed events that start within three hours. At 09:00 a start at 12:00 passes, while
// 12:01 and 09:00 itself do not.
bool reminderNoteDue(TimePoint now, const db::CalendarEvent& e) {
  if (e.Cancelled || e.AllDay || Upper(e.MyPartStat) != "ACCEPTED") return false;
  auto start = StartOf(e);
  return start && *start > now && *start <= now + std::chrono::hours(3);
}

// A cancellation can show in the flag, the method or the status, and any one of them closes the
// invitation.
bool openInvitation(TimePoint now, const db::CalendarEvent& e) {
  if (e.Cancelled || Upper(e.Method) == "CANCEL" || Upper(e.Status) == "CANCELLED") return false;
  if (Upper(e.MyPartStat) != "NEEDS-ACTION") return false;
  auto start = StartOf(e);
  return start && *start > now;
}

// Null messages mean that the mails are not loaded yet, so the row passes for now. Once they are
// loaded, the source mail must exist and must not be a mere update notice.
bool realInvitationRow(const MessagesByID* messages, const db::CalendarEvent& e) {
  if (!messages) return true;
  if (!e.SourceEmailID || e.SourceEmailID->empty()) return false;
  auto it = messages->find(*e.SourceEmailID);
  return it != messages->end() && !isCalendarNoteSubject(it->second.Subject);
}

GatedCalendar gateWorthALookCalendar(const VIPCheck& vip, TimePoint now, const GatedCalendar& in,
                                     const MessagesByID* messages) {
  // An event the user organizes does not count, even where the organizer's address is marked VIP.
  auto organizer_vip = [&](const db::CalendarEvent& e) { return !e.API.OrganizerSelf && vip(e.OrganizerEmail); };
  GatedCalendar out;
  for (const auto& e : in.events) {
    if (organizer_vip(e) && reminderNoteDue(now, e)) out.events.push_back(e);
  }
  for (const auto& e : in.invitations) {
    if (organizer_vip(e) && openInvitation(now, e) && realInvitationRow(messages, e)) out.invitations.push_back(e);
  }
  for (const auto& c : in.conflicts) {
    if (organizer_vip(c.A)) {
      out.conflicts.push_back(c);
    } else if (organizer_vip(c.B)) {
      // The sides are swapped so that the VIP's event is A: classifyCalendar takes the mail and
      // start time of a conflict ask from A.
      out.conflicts.push_back(db::CalendarConflict{c.B, c.A});
    }
  }
  return out;
}

std::optional<std::vector<std::string>> reminderAsk(TimePoint now, const db::CalendarEvent& e) {
  if (e.Cancelled || e.AllDay || !eventCommitted(e)) return std::nullopt;
  auto start = StartOf(e);
  if (!start) return std::nullopt;
  Duration lead = *start - now;
  // An event stays listed for 15 minutes after its start. The bounds here are wider than the
  // gate's three hours, so events that came through the gate are already narrower.
  if (lead < -std::chrono::minutes(15) || lead > std::chrono::hours(24)) return std::nullopt;
  std::vector<std::string> reasons;
  if (std::string clock = eventClock(e); !clock.empty()) reasons.push_back("starts " + clock);
  reasons.push_back(humanizeUntil(lead));
  if (!e.RRule.empty()) {
    std::string label = calendar::recurrenceLabel(e.RRule);
    // A label that is empty or just "repeats" would read as "repeats repeats", so a fixed phrase
    // replaces it.
    reasons.push_back(label.empty() || label == "repeats" ? "repeats; later dates not shown" : "repeats " + label);
  }
  return reasons;
}

// Open invitations that start after now and within 30 days. The clock text is left out when the
// event has none.
std::optional<std::vector<std::string>> rsvpAsk(TimePoint now, const db::CalendarEvent& e) {
  if (e.Cancelled || Upper(e.MyPartStat) != "NEEDS-ACTION") return std::nullopt;
  auto start = StartOf(e);
  if (!start || *start <= now || *start > now + std::chrono::days(30)) return std::nullopt;
  std::vector<std::string> reasons = {"never answered"};
  if (std::string clock = eventClock(e); !clock.empty()) reasons.push_back(clock);
  return reasons;
}

std::optional<std::vector<std::string>> conflictAsk(TimePoint now, const db::CalendarEvent& a,
                                                    const db::CalendarEvent& b) {
  if (a.Cancelled || b.Cancelled || !eventCommitted(a) || !eventCommitted(b)) return std::nullopt;
  auto as = StartOf(a), ae = EndOf(a), bs = StartOf(b), be = EndOf(b);
  if (!as || !ae || !bs || !be) return std::nullopt;
  // Strict comparison, so back-to-back events do not clash: 10:00-11:00 and 11:00-12:00 pass as
  // free of overlap, while 10:00-11:01 and 11:00-12:00 overlap.
  if (!(*as < *be && *bs < *ae)) return std::nullopt;
  // Dropped once both events have ended; one still running keeps the conflict.
  if (*ae <= now && *be <= now) return std::nullopt;
  if (*as > now + std::chrono::days(14)) return std::nullopt;
  std::vector<std::string> reasons = {eventTitle(a) + " overlaps " + eventTitle(b)};
  if (std::string c = eventClock(a); !c.empty()) reasons.push_back(c);
  if (std::string c = eventClock(b); !c.empty()) reasons.push_back("and " + c);
  return reasons;
}

// Turns gated events into asks, at most one per event. Reminders go first, then conflicts, then
// invitations, so an event that fits several groups appears in the earliest.
std::vector<ActionAsk> classifyCalendar(TimePoint now, const GatedCalendar& in, const MessagesByID& messages) {
  std::set<std::string> handled;
  std::vector<ActionAsk> out;
  auto email_of = [&](const db::CalendarEvent& e) -> const db::EmailDB* {
    if (!e.SourceEmailID || e.SourceEmailID->empty()) return nullptr;
    auto it = messages.find(*e.SourceEmailID);
    return it == messages.end() ? nullptr : &it->second;
  };
  auto emit = [&](const std::string& group, std::vector<std::string> reasons, const db::CalendarEvent& e) {
    const db::EmailDB* m = email_of(e);
    // An ask needs a mail to show. Without one the event is not marked as handled, so a later
    // group may still try it.
    if (!m) return false;
    handled.insert(EventKey(e));
    ActionAsk a;
    a.Email = db::ToEmail(*m);
    a.Email.ThreadCount = 1;
    a.Group = group;
    a.Reasons = std::move(reasons);
    a.EventStart = askEventStart(e);
    out.push_back(std::move(a));
    return true;
  };
  for (const auto& e : in.events) {
    if (handled.count(EventKey(e))) continue;
    if (auto r = reminderAsk(now, e)) emit("reminder", std::move(*r), e);
  }
  for (const auto& c : in.conflicts) {
    // If either side already has an ask, such as a reminder, the conflict is left out.
    if (handled.count(EventKey(c.A)) || handled.count(EventKey(c.B))) continue;
    if (auto r = conflictAsk(now, c.A, c.B)) {
      // emit marks A; B is marked here, and only when the ask was made, so it does not return as a
      // separate invitation.
      if (emit("conflict", std::move(*r), c.A)) handled.insert(EventKey(c.B));
    }
  }
  for (const auto& e : in.invitations) {
    if (handled.count(EventKey(e))) continue;
    if (auto r = rsvpAsk(now, e)) emit("rsvp", std::move(*r), e);
  }
  return out;
}

// Cheap narrowing comes first: events are read, gated by organizer, then filtered for hidden ones,
// and the source mails are loaded only for what remains.
Result<std::vector<ActionAsk>> ActionBoxService::loadCalendarAsks(int64_t group_id, const OwnSet& own,
                                                                  const std::vector<int64_t>& account_ids,
                                                                  TimePoint now) {
  std::vector<ActionAsk> none;
  if (!DB || account_ids.empty()) return none;
  db::Database& d = *DB;
  const db::AccountScope scope = db::AccountScope::Only(account_ids);
  // One minute beyond the gate's three hours, so an event starting exactly three hours from now
  // lies inside the window and not on its edge.
  const TimePoint to = now + std::chrono::minutes(181);
  // Floating times are read in the user's working-hours zone, else UTC: the
  // process's own zone is the server's on the hub.
  const tz::Zone zone = (TaskNow ? TaskNow(DB.get(), now) : WorkingHoursNow(DB.get(), now)).zone;
  const db::CalendarWindow window{db::FormatCalendarTime(now), db::FormatCalendarTime(to), zone};
  // Reads four times the number of asks the group may show, because the gates below discard rows.
  auto events = db::ListCalendarEventsBetween(d, scope, window, false, 4 * actionCapFor("reminder"));
  if (!events) return Fail(events.error());
  auto masters = db::ListRecurringCalendarSeries(d, scope, window.to, false, 400);
  if (!masters) return Fail(masters.error());
  GatedCalendar all;
  all.events = std::move(*events);
  if (!masters->empty()) {
    auto overrides = db::ListCalendarSeriesOverrides(d, scope, calendar::seriesUIDs(*masters), 0);
    if (!overrides) return Fail(overrides.error());
    calendar::Expansion ex = calendar::expandCalendarSeries(*masters, *overrides, now, to, 1,
                                                            4 * actionCapFor("reminder"), zone);
    // Series masters that were expanded are removed before their occurrences are added, or the
    // same event could be listed twice.
    all.events = calendar::dropHandledMasters(std::move(all.events), ex.handled);
    for (auto& r : ex.rows) all.events.push_back(std::move(r));
  }
  auto invitations = db::ListUnansweredInvitations(d, scope, db::FormatCalendarTime(now), 4 * actionCapFor("rsvp"));
  if (!invitations) return Fail(invitations.error());
  all.invitations = std::move(*invitations);
  // The 14 days match the limit in conflictAsk; widening one without the other has no effect.
  auto conflicts = db::FindCalendarConflicts(d, scope, db::FormatCalendarTime(now),
                                             db::FormatCalendarTime(now + std::chrono::days(14)),
                                             4 * actionCapFor("conflict"));
  if (!conflicts) return Fail(conflicts.error());
  all.conflicts = std::move(*conflicts);

  // One check serves both gates, so the second finds its answers in the memo and does not query
  // again.
  VIPCheck vip = worthALookVIPCheck(group_id, DB.get(), own);
  // First pass without mails: it drops most work early by organizer, time and reply state.
  GatedCalendar gated = gateWorthALookCalendar(vip, now, all, nullptr);
  if (gated.events.empty() && gated.invitations.empty() && gated.conflicts.empty()) return none;
  calendar::CalendarCtx ctx = calendar::loadCalendarCtxFor(DB.get(), account_ids, false);
  gated.events = ctx.dropHidden(std::move(gated.events));
  gated.invitations = ctx.dropHidden(std::move(gated.invitations));
  std::vector<db::CalendarConflict> shown;
  for (auto& c : gated.conflicts) {
    // A conflict goes when either side is hidden, since its text would name both events.
    if (!ctx.isHidden(c.A) && !ctx.isHidden(c.B)) shown.push_back(std::move(c));
  }
  gated.conflicts = std::move(shown);
  if (gated.events.empty() && gated.invitations.empty() && gated.conflicts.empty()) return none;
  std::vector<std::string> ids;
  auto add = [&](const db::CalendarEvent& e) {
    if (e.SourceEmailID && !e.SourceEmailID->empty()) ids.push_back(*e.SourceEmailID);
  };
  for (const auto& e : gated.events) add(e);
  for (const auto& e : gated.invitations) add(e);
  for (const auto& c : gated.conflicts) {
    add(c.A);
    add(c.B);
  }
  auto rows = db::ActionBoxEmailsByID(d, ids);
  if (!rows) return Fail(rows.error());
  MessagesByID messages;
  // The same mail may be asked for by several events; emplace keeps one row per ID. The key is
  // copied before the row is moved, because a pair builds its first member first.
  for (auto& r : *rows) messages.emplace(r.ID, std::move(r));
  // The second pass has the mails, so it can now drop invitations whose source mail was not found
  // or is only an update notice.
  return classifyCalendar(now, gateWorthALookCalendar(vip, now, gated, &messages), messages);
}

}  // namespace kestiva::services::actionbox

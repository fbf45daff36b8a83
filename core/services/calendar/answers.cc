/*
 * Builds a keyed JSON record from an answer for the outbox, and turns a pulled record back into
 * the user's own reply and status in the database. The invitation's identity is written twice, in
 * the key and in the payload, and the incoming side drops a record where the two disagree.
 * ApplyAnswerRecord wraps ApplySyncedAnswer and announces the result only when the stored answer
 * changed.
 */
#include "core/services/calendar/answers.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/calendar.h"
#include "core/ical/reply.h"
#include "core/services/calendar/notify.h"

namespace kestiva::services::calendar {

// Named, not anonymous: the package builds in batches of files.
namespace answerrecords {

// A status as the calendar rows keep it: upper-case letters and dashes
// ("NEEDS-ACTION"), or none at all.
bool statusWord(const std::string& s) {
  // The empty string passes, so taking back an answer can restore an invitation that had no
  // status.
  if (s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// A missing member and one that is not a string both read as "".
std::string text(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace answerrecords

std::optional<std::string> AnswerRecordKey(const std::string& address, const std::string& uid,
                                           const std::string& recurrence_id) {
  const std::string a = ToLowerASCII(TrimSpace(address));
  // Readers split at the first "|" and compare the rest whole, so a UID may contain one. A
  // recurrence id may not: UID "u" with "a|b" and UID "u|a" with "b" would give the same key.
  if (a.empty() || a.find('|') != std::string::npos || TrimSpace(uid).empty() ||
      recurrence_id.find('|') != std::string::npos) {
    return std::nullopt;
  }
  return a + "|" + uid + "|" + recurrence_id;
}

std::string AnswerRecordPayload(const AnswerChange& c) {
  OrderedJson p;
  p["uid"] = c.ICalUID;
  p["recurrence_id"] = c.RecurrenceID;
  p["answer"] = c.Answer;
  p["status"] = c.Status;
  p["sequence"] = c.Sequence;
  p["dtstamp"] = c.DTStamp;
  return DumpJSON(p);
}

void PublishAnswer(outbox::RecordOutbox* outbox, db::Database& db, const AnswerChange& c) {
  if (!outbox || !outbox->SyncEnabled()) return;
  auto account = outbox->AccountSyncKey(c.AccountID);
  if (!account) return;
  // With the account's own switch off, CloudMode can still let the answer out; a failed account
  // lookup counts as no.
  if (!account->syncs) {
    auto a = db::GetAccount(db, c.AccountID);
    if (!a || !a->CloudMode) return;
  }
  auto key = AnswerRecordKey(account->address, c.ICalUID, c.RecurrenceID);
  if (!key) {
    Logf("rsvp: the answer to %s cannot travel to the other devices (its key would not read back)",
         Quote(c.ICalUID).c_str());
    return;
  }
  const std::string payload = AnswerRecordPayload(c);
  // Taking back is sent as an ordinary record with an empty answer, because its payload carries
  // the status to restore.
  if (c.Answer.empty()) {
    outbox->EnqueueChangeAfterApplied(kAnswerKind, *key, payload, false);
  } else {
    outbox->EnqueueChange(kAnswerKind, *key, payload, false);
  }
}

Result<AnswerApplied> ApplySyncedAnswer(db::Database* db, const std::string& key, const std::string& payload,
                                        bool deleted) {
  AnswerApplied out;
  // From here each plain return of out means "consumed, nothing changed"; only an unknown account
  // clears the flag.
  out.handled = true;
  const size_t bar = key.find('|');
  if (!db || bar == std::string::npos) return out;
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return out;
  const std::string uid = answerrecords::text(*j, "uid");
  const std::string rid = answerrecords::text(*j, "recurrence_id");
  // The key names the invitation the payload speaks of, or neither counts.
  if (TrimSpace(uid).empty() || key.substr(bar + 1) != uid + "|" + rid) return out;
  db::OwnAnswer a;
  const std::string given = answerrecords::text(*j, "answer");
  // A deleted record and a blank answer both leave a.Answer empty, which takes the own reply back.
  if (!deleted && !TrimSpace(given).empty()) {
    auto [answer, ok] = ical::NormalisePartStat(given);
    if (!ok) return out;
    a.Answer = answer;
    // The payload's own status is ignored when an answer is given.
    a.Status = answer;
    auto stamp = ParseRFC3339(answerrecords::text(*j, "dtstamp"));
    // An unreadable stamp falls back to the database clock.
    a.DTStamp = db::FormatCalendarTime(stamp ? *stamp : db->clock().Now());
    // A missing, non-integer or negative sequence becomes 0.
    if (auto it = j->find("sequence"); it != j->end()) a.Sequence = ExactInteger<int64_t>(*it).value_or(0);
    if (a.Sequence < 0) a.Sequence = 0;
  } else if (auto it = j->find("status"); it != j->end() && it->is_string()) {
    const std::string status = it->get<std::string>();
    if (!answerrecords::statusWord(status)) return out;
    a.Status = status;
  }
  // Two levels: an error is a store failure, an empty value means no such account here.
  auto id = db::AccountIDByEmail(*db, std::string(TrimSpace(key.substr(0, bar))));
  if (!id) return Fail(id.error());
  if (!*id) {
    out.handled = false;
    return out;
  }
  out.account_id = **id;
  auto account = db::GetAccount(*db, out.account_id);
  if (!account) return Fail(account.error());
  // The reply is stored under the account's own address, not the key's spelling of it.
  auto changed = db::SetOwnCalendarAnswer(*db, out.account_id, uid, rid, account->Email, a);
  if (!changed) return Fail(changed.error());
  out.changed = *changed;
  return out;
}

AnswerRecordOutcome ApplyAnswerRecord(db::Database* db, events::Emitter* events, const std::string& key,
                                      const std::string& payload, bool deleted) {
  auto got = ApplySyncedAnswer(db, key, payload, deleted);
  if (!got) {
    Logf("crossdevice: apply %s %s: %s", kAnswerKind, key.c_str(), got.error().Message().c_str());
    return AnswerRecordOutcome::kFailed;
  }
  // Checked before the change: a held record has touched nothing, while an unreadable one ends as
  // applied.
  if (!got->handled) return AnswerRecordOutcome::kHeld;
  if (got->changed) {
    NotifyCalendarDataChanged();
    if (events) events->Emit("calendar:events-changed", {{"accountId", got->account_id}, {"reason", "answer"}});
  }
  return AnswerRecordOutcome::kApplied;
}

}  // namespace kestiva::services::calendar

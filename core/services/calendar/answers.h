// The user's answer to an invitation as every device holds it: each answer
// given here (by mail, through the provider's calendar, from the phone on
// the hub), each one taken back after its reply failed for good and each
// one put back as its reply went after all travels to the user's other
// devices as a "calendar_answer" record, keyed by the account and the
// invitation ("<address>|<UID>|<recurrence id>"). The records' clocks order
// the answers: the latest holds on every device, whichever device gave it
// and whichever road its reply took. An answer taken back is stamped just
// after the answer it takes back, so that an answer given meanwhile on
// another device, which this one has not heard of yet, still holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::calendar {

inline constexpr const char* kAnswerKind = "calendar_answer";

// One change of the answer to the invitation (account, UID, recurrence id).
struct AnswerChange {
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  // "ACCEPTED", "DECLINED" or "TENTATIVE"; empty: taken back.
  std::string Answer;
  // The user's status on the invitation now: the answer, or the status
  // from before the answer taken back.
  std::string Status;
  int64_t Sequence = 0;
  // When the answer was given (RFC 3339 UTC); empty when taken back.
  std::string DTStamp;
};

// "<address>|<UID>|<recurrence id>"; none for an identity the key cannot
// carry (no address, a blank UID, a recurrence id with "|").
std::optional<std::string> AnswerRecordKey(const std::string& address, const std::string& uid,
                                           const std::string& recurrence_id);
std::string AnswerRecordPayload(const AnswerChange& c);

// Queues the change for the user's other devices when cross-device sync
// is on and the account takes part (its own switch, or the hub syncs it).
void PublishAnswer(outbox::RecordOutbox* outbox, db::Database& db, const AnswerChange& c);

struct AnswerApplied {
  int64_t account_id = 0;
  bool handled = false;  // false: the account is not on this device (held)
  bool changed = false;
};
// Applies a pulled record: the own reply row and the user's status as the
// record says. A record whose key or payload does not read is handled and
// changes nothing.
Result<AnswerApplied> ApplySyncedAnswer(db::Database* db, const std::string& key, const std::string& payload,
                                        bool deleted);

enum class AnswerRecordOutcome { kApplied, kHeld, kFailed };
// ApplySyncedAnswer as a desktop's dispatcher runs it: a changed answer is
// told to the calendar's listeners and to the window (its calendar, the
// invitation's card, the action box), a store failure logged.
AnswerRecordOutcome ApplyAnswerRecord(db::Database* db, events::Emitter* events, const std::string& key,
                                      const std::string& payload, bool deleted);

}  // namespace kestiva::services::calendar

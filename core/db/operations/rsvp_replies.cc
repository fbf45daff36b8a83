// Invitation replies and their answers, changed together; see
// rsvp_replies.h.
#include "core/db/operations/rsvp_replies.h"

#include <chrono>
#include <optional>

#include "core/base/text.h"
#include "core/db/operations/internal.h"

namespace kestiva::db {

using namespace ops_internal;

namespace {

// The rows of other replies to the invitation, from a query whose first
// parameters are (?1 account, ?2 UID, ?3 recurrence id, ?4 this reply's id).
constexpr const char* kOtherReplies =
    "FROM operations o WHERE o.kind = 'send' AND o.account_id = ?1 AND o.id <> ?4 AND json_valid(o.payload) "
    "AND json_extract(o.payload, '$.rsvp.account_id') = ?1 AND json_extract(o.payload, '$.rsvp.ical_uid') = ?2 "
    "AND json_extract(o.payload, '$.rsvp.recurrence_id') = ?3";

// The own reply row's key: the address lower-cased, as the store keeps it.
std::string Attendee(const SendRSVPRef& ref) { return ToLowerASCII(TrimSpace(ref.AttendeeEmail)); }

// What the store holds for one invitation: the user's own reply row and the event row. The has_
// flags tell a missing row from one with empty values, and reply_stamp stays unset when the stored
// text is not a valid time.
struct StoredAnswer {
  bool has_reply = false;
  std::string reply_partstat;
  int64_t reply_sequence = 0;
  std::optional<TimePoint> reply_stamp;
  bool has_event = false;
  std::string status;
  int64_t event_sequence = 0;
};

// Runs in the caller's transaction, so the rows it reports cannot change before the caller acts on
// them. A missing row is a normal result; any other read error fails the call.
Result<StoredAnswer> ReadAnswer(Tx& tx, const SendRSVPRef& ref) {
  StoredAnswer a;
  Row reply = tx.QueryRow(
      "SELECT partstat, sequence, dtstamp FROM calendar_event_replies WHERE account_id = ? AND ical_uid = ? AND "
      "recurrence_id = ? AND attendee_email = ?",
      {ref.AccountID, ref.ICalUID, ref.RecurrenceID, Attendee(ref)});
  if (reply.ok()) {
    a.has_reply = true;
    a.reply_partstat = std::string(TrimSpace(reply.Text(0)));
    a.reply_sequence = reply.Int64(1);
    if (auto t = ParseRFC3339(reply.Text(2))) a.reply_stamp = *t;
  } else if (!Is(reply.Err(), kErrNoRows)) {
    return Fail(Wrap("read the own reply", reply.Err()));
  }
  // The event row is not keyed by attendee: it holds the status of the account's own user.
  Row event = tx.QueryRow(
      "SELECT my_partstat, sequence FROM calendar_events WHERE account_id = ? AND ical_uid = ? AND recurrence_id = ?",
      {ref.AccountID, ref.ICalUID, ref.RecurrenceID});
  if (event.ok()) {
    a.has_event = true;
    a.status = std::string(TrimSpace(event.Text(0)));
    a.event_sequence = event.Int64(1);
  } else if (!Is(event.Err(), kErrNoRows)) {
    return Fail(Wrap("read the invitation", event.Err()));
  }
  return a;
}

// When the reply's answer was given: its DTSTAMP, or (for replies queued
// before it was kept) the second the reply was queued in, which is never
// before it.
TimePoint AnsweredAt(const SendRSVPRef& ref, TimePoint queued) {
  if (auto t = ParseRFC3339(ref.DTStamp)) return *t;
  // Rounding down matches the whole seconds used for stamps: a reply queued at 12:00:05.700 counts
  // as given at 12:00:05, so a stored answer of 12:00:06 is later and one of 12:00:05 is not.
  return std::chrono::floor<std::chrono::seconds>(queued);
}

// The stored own reply is a later answer than the one given at `at`.
bool NewerReply(const StoredAnswer& a, const SendRSVPRef& ref, TimePoint at) {
  if (!a.has_reply) return false;
  // The sequence decides before the time does: a stored answer to SEQUENCE 2 is newer than one to
  // SEQUENCE 1 even with an earlier stamp. Stamps count only when the sequences are equal or the
  // reply carries none.
  if (ref.Sequence && a.reply_sequence != *ref.Sequence) return a.reply_sequence > *ref.Sequence;
  return a.reply_stamp && *a.reply_stamp > at;
}

// Ignores case and surrounding spaces, so " accepted" matches "ACCEPTED".
bool Same(const std::string& a, const std::string& b) { return EqualFoldASCII(TrimSpace(a), TrimSpace(b)); }

// Writes the answer as SendCalendarRSVP records it.
Error WriteAnswer(Tx& tx, const SendRSVPRef& ref, int64_t sequence, const std::string& stamp, bool keep_newer,
                  const std::string& now) {
  std::string upsert =
      "INSERT INTO calendar_event_replies (account_id, ical_uid, recurrence_id, attendee_email, attendee_name, "
      "partstat, sequence, dtstamp, is_self, source_email_id, updated_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, 1, NULL, ?) "
      "ON CONFLICT (account_id, ical_uid, recurrence_id, attendee_email) DO UPDATE SET attendee_name = '', "
      "partstat = excluded.partstat, sequence = excluded.sequence, dtstamp = excluded.dtstamp, is_self = 1, "
      "source_email_id = NULL, updated_at = excluded.updated_at";
  if (keep_newer) {
    // A stored row that is newer stays as it is, and that is not an error. The stamps compare as
    // text, which follows time order only while they share one UTC format. The condition guards
    // the reply row alone; the status update below runs either way.
    upsert +=
        " WHERE excluded.sequence > calendar_event_replies.sequence OR (excluded.sequence = "
        "calendar_event_replies.sequence AND excluded.dtstamp >= calendar_event_replies.dtstamp)";
  }
  // The stamp is bound twice, as dtstamp and as the row's updated_at; the event row gets the
  // current time instead.
  auto r = tx.Exec(upsert, {ref.AccountID, ref.ICalUID, ref.RecurrenceID, Attendee(ref), ref.Partstat,
                            sequence, stamp, stamp});
  if (!r) return Wrap("write the own reply", r.error());
  // Matching no row is no failure: a reply can be recorded without its event being stored.
  auto s = tx.Exec(
      "UPDATE calendar_events SET my_partstat = ?, updated_at = ? WHERE account_id = ? AND ical_uid = ? AND "
      "recurrence_id = ?",
      {ref.Partstat, now, ref.AccountID, ref.ICalUID, ref.RecurrenceID});
  if (!s) return Wrap("set the user's status", s.error());
  return {};
}

std::string NowText(Database& db) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now())); }

}  // namespace

// Appends the new reply, removes the pending ones it replaces and records the answer in one
// transaction, so the queue and the calendar never disagree about the latest answer.
Result<QueuedRSVPReply> QueueRSVPReply(Database& db, Operation op, const std::string& raw_ref,
                                       const std::vector<std::string>& recipients, const std::string& sent_folder,
                                       SendRSVPRef ref) {
  if (ref.AccountID == 0 || ref.ICalUID.empty() || TrimSpace(ref.AttendeeEmail).empty()) {
    return Fail(Error::New("queue invitation reply: identity required"));
  }
  QueuedRSVPReply out;
  const int64_t now = NowMillis(db);
  const std::string now_text = NowText(db);
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    out.ReplacedRawRefs.clear();
    // The new reply has no row yet, so ?4 is empty and excludes nothing. Oldest first matters,
    // because front() is used below.
    auto open = ReadOperations(tx.Query(std::string("SELECT ") + kOperationColumns + " " + kOtherReplies +
                                            " AND o.state IN ('pending', 'inflight') ORDER BY o.created_at, o.rowid",
                                        {ref.AccountID, ref.ICalUID, ref.RecurrenceID, ""}));
    if (!open) return Wrap("read the replies on their way", open.error());
    SendRSVPRef stored = ref;
    if (!open->empty()) {
      // Takes over the status from before the oldest open reply. If ACCEPTED was queued over
      // NEEDS-ACTION and DECLINED now replaces it, an undo must lead back to NEEDS-ACTION, not to
      // the replaced ACCEPTED.
      if (auto p = ParseSendPayload(open->front().Payload); p && p->RSVP) stored.PrevPartstat = p->RSVP->PrevPartstat;
    }
    op.Payload = SendRSVPPayloadJSON(raw_ref, recipients, sent_folder, stored);
    if (Error e = appendOperationTx(tx, op, now)) return e;
    for (const auto& o : *open) {
      // An inflight reply may already be on its way, so only pending rows are withdrawn.
      if (o.State != kOpPending) continue;
      auto gone = tx.Exec("DELETE FROM operations WHERE id = ? AND state = 'pending'", {o.ID});
      if (!gone) return Wrap("drop a replaced reply", gone.error());
      // The messages are not deleted here; their references go back to the caller.
      if (auto p = ParseSendPayload(o.Payload); p && !p->RawRef.empty()) out.ReplacedRawRefs.push_back(p->RawRef);
    }
    return WriteAnswer(tx, stored, ref.Sequence.value_or(0), ref.DTStamp, true, now_text);
  });
  if (err) return Fail(err);
  out.Op = std::move(op);
  return out;
}

// Decides at sending time whether a reply still counts. The checks run from later replies to a
// changed invitation, a newer stored answer and a foreign status; only a reply that passes them
// all may write its answer again.
Result<RSVPReplyTurnResult> TakeRSVPReplyTurn(Database& db, const Operation& op) {
  RSVPReplyTurnResult out;
  const std::string now_text = NowText(db);
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    out = RSVPReplyTurnResult{};
    std::string payload_text = op.Payload;
    int64_t created = UnixMillis(op.CreatedAt);
    // The stored row wins over the caller's copy, which serves only when the row is gone.
    Row row = tx.QueryRow("SELECT payload, created_at FROM operations WHERE id = ?", {op.ID});
    if (row.ok()) {
      payload_text = row.Text(0);
      created = row.Int64(1);
    } else if (!Is(row.Err(), kErrNoRows)) {
      return Wrap("read the reply", row.Err());
    }
    auto payload = ParseSendPayload(payload_text);
    if (!payload || !payload->RSVP) return Error();
    const SendRSVPRef& ref = *payload->RSVP;
    out.Ref = ref;
    // Replies in any state count, finished ones too. Two queued in the same millisecond are
    // ordered by rowid.
    Row later = tx.QueryRow(std::string("SELECT COUNT(*) ") + kOtherReplies +
                                " AND (o.created_at > ?5 OR (o.created_at = ?5 AND o.rowid > "
                                "(SELECT rowid FROM operations WHERE id = ?4)))",
                            {ref.AccountID, ref.ICalUID, ref.RecurrenceID, op.ID, created});
    if (!later.ok()) return Wrap("look for later replies", later.Err());
    if (later.Int64(0) > 0) {
      out.Turn = RSVPReplyTurn::kMoot;
      out.Why = "a later answer to the invitation was given";
      return Error();
    }
    auto a = ReadAnswer(tx, ref);
    if (!a) return a.error();
    const TimePoint at = AnsweredAt(ref, FromUnixMillis(created));
    // An answer to SEQUENCE 2 is moot once the event is at 3; a reply without a sequence skips
    // this check.
    if (a->has_event && ref.Sequence && a->event_sequence > *ref.Sequence) {
      out.Turn = RSVPReplyTurn::kMoot;
      out.Why = "the organiser changed the invitation since it was answered";
      return Error();
    }
    if (NewerReply(*a, ref, at)) {
      out.Turn = RSVPReplyTurn::kMoot;
      out.Why = "a later answer (" + a->reply_partstat + ") is stored";
      return Error();
    }
    const bool holds = !a->has_event || Same(a->status, ref.Partstat);
    // Both places already carry the answer, so nothing is written and Turn keeps its default.
    if (a->has_reply && Same(a->reply_partstat, ref.Partstat) && holds) return Error();
    // The status may be this answer or the one before it. With ACCEPTED given over NEEDS-ACTION, a
    // stored TENTATIVE means something else changed it.
    if (!holds && !Same(a->status, ref.PrevPartstat)) {
      out.Turn = RSVPReplyTurn::kMoot;
      out.Why = "the invitation reads " + (a->status.empty() ? std::string("no answer") : a->status) + " now";
      return Error();
    }
    // Unanswered again (its own failure undid it), or never written: the
    // answer goes back exactly as it was first recorded.
    const int64_t sequence = ref.Sequence ? *ref.Sequence : (a->has_event ? a->event_sequence : 0);
    const std::string stamp = ref.DTStamp.empty() ? FormatRFC3339(at) : ref.DTStamp;
    // NewerReply has already ruled out a later answer, so the write needs no condition of its own.
    if (Error e = WriteAnswer(tx, ref, sequence, stamp, false, now_text)) return e;
    out.Turn = RSVPReplyTurn::kApplied;
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

// Takes back a recorded answer unless something later has replaced it. A send without an "rsvp"
// recorded none and counts as undone.
Result<RSVPUndo> UndoRSVPReply(Database& db, const SendPayload& payload) {
  if (!payload.RSVP) return RSVPUndo::kUndone;
  const SendRSVPRef& ref = *payload.RSVP;
  const std::string now_text = NowText(db);
  RSVPUndo out = RSVPUndo::kUndone;
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    out = RSVPUndo::kUndone;
    // The payload carries no operation id, so the row is found by its message reference, the
    // newest if several share it.
    Row self = payload.RawRef.empty()
                   ? Row(kErrNoRows)
                   : tx.QueryRow(
                         "SELECT id, created_at FROM operations WHERE kind = 'send' AND json_valid(payload) AND "
                         "json_extract(payload, '$.raw_ref') = ? ORDER BY created_at DESC LIMIT 1",
                         {payload.RawRef});
    if (!self.ok() && !Is(self.Err(), kErrNoRows)) return Wrap("read the reply", self.Err());
    // With its own row, only replies queued after it count. Without one the order is unknown, so
    // any other open reply is taken as later.
    Row later = self.ok() ? tx.QueryRow(std::string("SELECT COUNT(*) ") + kOtherReplies +
                                            " AND (o.created_at > ?5 OR (o.created_at = ?5 AND o.rowid > "
                                            "(SELECT rowid FROM operations WHERE id = ?4)))",
                                        {ref.AccountID, ref.ICalUID, ref.RecurrenceID, self.Text(0), self.Int64(1)})
                          : tx.QueryRow(std::string("SELECT COUNT(*) ") + kOtherReplies +
                                            " AND o.state IN ('pending', 'inflight')",
                                        {ref.AccountID, ref.ICalUID, ref.RecurrenceID, ""});
    if (!later.ok()) return Wrap("look for later replies", later.Err());
    if (later.Int64(0) > 0) {
      out = RSVPUndo::kSuperseded;
      return Error();
    }
    auto a = ReadAnswer(tx, ref);
    if (!a) return a.error();
    // With neither a stamp nor a row, the latest possible time keeps the stored stamp from
    // counting as newer; only a sequence still can.
    const TimePoint at = AnsweredAt(ref, self.ok() ? FromUnixMillis(self.Int64(1)) : TimePoint::max());
    if (NewerReply(*a, ref, at)) {
      out = RSVPUndo::kSuperseded;
      return Error();
    }
    // A missing row does not contradict the answer, so it counts as holding.
    const bool reply_holds = !a->has_reply || Same(a->reply_partstat, ref.Partstat);
    const bool status_holds = !a->has_event || Same(a->status, ref.Partstat);
    if (!reply_holds || !status_holds) {
      // Already unanswered again (an earlier undo) leaves nothing to do;
      // any other answer is not this reply's to take away.
      const bool unanswered = a->has_event && Same(a->status, ref.PrevPartstat) &&
                              (!a->has_reply || Same(a->reply_partstat, ref.PrevPartstat));
      out = unanswered ? RSVPUndo::kUndone : RSVPUndo::kSuperseded;
      return Error();
    }
    auto del = tx.Exec(
        "DELETE FROM calendar_event_replies WHERE account_id = ? AND ical_uid = ? AND recurrence_id = ? AND "
        "attendee_email = ?",
        {ref.AccountID, ref.ICalUID, ref.RecurrenceID, Attendee(ref)});
    if (!del) return Wrap("delete the own reply", del.error());
    // The status returns to the earlier one while the reply row is gone, a state from which
    // TakeRSVPReplyTurn can apply the answer again.
    auto set = tx.Exec(
        "UPDATE calendar_events SET my_partstat = ?, updated_at = ? WHERE account_id = ? AND ical_uid = ? AND "
        "recurrence_id = ?",
        {ref.PrevPartstat, now_text, ref.AccountID, ref.ICalUID, ref.RecurrenceID});
    if (!set) return Wrap("put back the user's status", set.error());
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace kestiva::db

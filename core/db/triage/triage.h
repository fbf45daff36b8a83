// Per-message triage state that the user sets on this device: the manual
// tab choice, the set-aside stack and snoozes (with the follow-up
// reminders set while sending). Each lives in a table of its own keyed by
// the message id and cascades away with the message; the list queries of
// the message store join all three into every row.
//
// Reads that find nothing return an empty result and no error; database
// errors come back unwrapped, because the mailbox actions add their own
// prefixes. Times written here are RFC 3339 UTC text with whole seconds and
// "Z" (the handle's clock), except the manual choice's set_at, which is the
// database's own datetime('now') text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// ---- Manual tab choice.

// A non-empty tab inserts the choice or replaces its tab and set_at; none
// or "" deletes it. The message's own split_inbox_id is not touched: the
// caller files the message itself.
Error UpdateEmailManualSplitInbox(Database& db, const std::string& email_id, const std::optional<std::string>& tab);
Error UpdateEmailManualSplitInboxTx(Tx& tx, const std::string& email_id, const std::optional<std::string>& tab);
// The chosen tab, nullopt when there is no choice.
Result<std::optional<std::string>> GetEmailManualSplitInbox(Database& db, const std::string& email_id);
// Drops every choice that names the tab, so that no message is held in a
// tab that no longer exists; the number of choices deleted.
Result<int64_t> DeleteManualSplitInboxChoices(Database& db, const std::string& tab_id);
// The account groups in which the tab is used: a group row names it, a
// live message of the group is filed in it, or a manual choice of one of
// the group's messages names it. Ascending ids.
Result<std::vector<int64_t>> GroupsUsingSplitInbox(Database& db, const std::string& tab_id);

// ---- Set aside.

// On: pins the message at `at`, or now when `at` is blank; re-pinning
// replaces the time. Off: unpins (no error when it was not pinned).
Error SetEmailSetAsideAt(Database& db, const std::string& email_id, bool on, const std::string& at);
// The same inside the caller's transaction; `db` gives the time.
Error SetEmailSetAsideAtTx(Tx& tx, Database& db, const std::string& email_id, bool on, const std::string& at);
// SetEmailSetAsideAt with a blank time, as a foreground write.
Error SetEmailSetAside(Database& db, const std::string& email_id, bool on);
// The group's pinned live messages outside Trash and Spam, as list rows
// without body text, the most recently pinned first.
Result<std::vector<Email>> ListSetAsideByGroup(Database& db, int64_t group_id);

// ---- Snooze and reminders.

struct EmailSnoozeRow {
  std::string EmailID;
  std::string SnoozeUntil;
  std::string Condition;
  std::string Kind;
  std::string CreatedAt;
  std::string FiredAt;  // "" while pending
};

struct DueSnooze {
  std::string EmailID;
  std::string ThreadID;  // "" when the message has none
  int64_t GroupID = 0;
  std::string Condition;
  std::string CreatedAt;
  std::string Kind;
};

// Writes the snooze (condition "always" and kind "snooze" when empty),
// created now; an existing row is replaced and re-armed (fired_at NULL).
// A foreground write.
Error SetEmailSnooze(Database& db, const std::string& email_id, const std::string& until, const std::string& condition,
                     const std::string& kind);
// SnoozeThreadAt created now.
Result<int64_t> SnoozeThread(Database& db, const std::string& thread_id, int64_t group_id, const std::string& until,
                             const std::string& condition, bool archived_too = false);
// In one statement snoozes every live member of the conversation in the
// group's accounts outside Trash, Spam, Sent, Drafts and Archive (and in
// Archive too with `archived_too`: the snooze of a conversation that lies
// there). New rows take kind "snooze"; existing rows get the new time,
// condition and created_at, are re-armed and keep their kind. Rows
// written; an empty thread id writes nothing.
Result<int64_t> SnoozeThreadAt(Database& db, const std::string& thread_id, int64_t group_id, const std::string& until,
                               const std::string& condition, const std::string& created_at,
                               bool archived_too = false);
// Merges a snooze that another device recorded (the newest record per
// message was already chosen by the sync clock):
//   fired_at: an incoming wake keeps a stored one, else is taken; no
//     incoming wake keeps the stored one only for the same wake time
//     (a new wake time re-arms the snooze);
//   created_at: for the same wake time the earlier text survives;
//   snooze_until, condition and kind: the record's.
// Then a fired reminder whose message has no tab (NULL, not "") is filed
// in "imbox". The two statements are not one transaction.
Error ApplySyncedEmailSnooze(Database& db, const std::string& email_id, const std::string& until,
                             const std::string& condition, const std::string& kind, const std::string& created_at,
                             const std::string& fired_at);
// The same inside the caller's transaction (the two statements are then
// one); `db` gives the time.
Error ApplySyncedEmailSnoozeTx(Tx& tx, Database& db, const std::string& email_id, const std::string& until,
                               const std::string& condition, const std::string& kind, const std::string& created_at,
                               const std::string& fired_at);
// found is false (and the row empty) when the message has no snooze.
struct SnoozeLookup {
  EmailSnoozeRow row;
  bool found = false;
};
Result<SnoozeLookup> GetEmailSnoozeRow(Database& db, const std::string& email_id);
Error ClearEmailSnooze(Database& db, const std::string& email_id);
Error ClearEmailSnoozeTx(Tx& tx, const std::string& email_id);
// Sets fired_at only on a pending row: a fired row keeps its first time.
Error MarkSnoozeFired(Database& db, const std::string& email_id, const std::string& fired_at);
// Deletes fired snoozes (never reminders) that fired before `before`,
// comparing instants; rows deleted.
Result<int64_t> ReapFiredSnoozes(Database& db, const std::string& before);
// Pending rows due at or before `now` (as instants) whose message and
// account exist, earliest wake first.
Result<std::vector<DueSnooze>> ListDueSnoozes(Database& db, const std::string& now);
// Whether someone other than the user wrote in the conversation after
// `since`: a live message of the group's accounts with that thread id,
// later than since (as instants), whose sender is none of the group's own
// addresses (account addresses, aliases, alias domains and learned
// send-as addresses, plus-tags ignored). An empty thread id is false
// without a query.
Result<bool> ThreadHasInboundReplySince(Database& db, const std::string& thread_id, int64_t group_id,
                                        const std::string& since);
// The "snoozed" view of a group: live messages outside Trash and Spam with
// a pending snooze, or with no snooze row in a Snoozed folder; one row per
// conversation (its newest member by instant, then uid); snoozed ones first
// by wake time, then the folder-only ones newest first. List rows without
// body text.
Result<std::vector<Email>> ListSnoozedByGroup(Database& db, int64_t group_id);

}  // namespace kestiva::db

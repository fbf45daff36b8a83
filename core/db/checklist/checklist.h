// The to-do checklist of an account group (checklist_items): items the user
// adds by hand, items the assistant extracts from mail, and items other
// devices send as synced records. Items are planned into a week, can be
// scheduled onto a calendar event and back, and are listed per week, per
// email and for the phone companion.
//
// The group isolates: every read and write but the open items of one email
// is scoped to one group. An item's uid is its identity on every device;
// its row id is local. Times are RFC 3339 in UTC with whole seconds; week
// and due days are YYYY-MM-DD keys compared as text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

inline constexpr const char* kChecklistOpen = "open";
inline constexpr const char* kChecklistDone = "done";
inline constexpr const char* kChecklistDismissed = "dismissed";
inline constexpr const char* kChecklistScheduled = "scheduled";

struct ChecklistItem {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t ListID = 0;  // 0: the default list; else a topic_lists row
  std::string SourceEmailID;  // device-local, never synced
  std::string Sender;
  std::string Subject;
  std::string Text;
  std::string Due;  // the free-text hint; DueAt holds the resolved day
  std::string Amount;
  std::string State;
  std::string UID;
  std::string Source;  // "ai" or "manual"
  std::string MessageID;
  std::string WeekOf;
  std::string DueAt;
  std::string SchedAccount;
  std::string SchedCalendar;
  std::string SchedEvent;
  std::string SchedSource;
  std::string SchedStart;
  std::string UpdatedAt;
  bool Rolled = false;  // set by the week list: open and planned before the week
};

// 16 random bytes as hex; "m" and the time in hex nanoseconds when the
// random source fails.
std::string NewChecklistUID();
// The cross-device identity of a task taken from a message: the same task
// from the same message has the same uid on every device (Message-ID and
// text compared without case; the local email id stands in when the
// message has no Message-ID).
std::string ChecklistUID(std::string_view message_id, std::string_view email_id, std::string_view text);
// The trimmed Message-ID of a stored email; "" on any failure.
std::string emailMessageID(Database& db, const std::string& email_id);

// ---- Reads and writes of single items. A missing row is none, not an error.

Result<std::optional<ChecklistItem>> GetChecklistItem(Database& db, int64_t group_id, int64_t id);
Result<std::optional<ChecklistItem>> GetChecklistItemByUID(Database& db, int64_t group_id, const std::string& uid);
// Inserts a manual item (or, with state "dismissed", the mark that keeps a
// to-do suggestion dismissed on every device). Adding a uid the group
// already holds returns that item unchanged; none when another row holds
// the dedupe key.
Result<std::optional<ChecklistItem>> AddManualChecklistTask(Database& db, int64_t group_id, const ChecklistItem& item);
Result<std::optional<ChecklistItem>> AddChecklistTask(Database& db, int64_t group_id, const std::string& uid,
                                                      const std::string& text, const std::string& week_of);
// Applies an item received from another device (the incoming item wins;
// ordering between devices is settled by the sync engine's clocks). One
// write transaction, so a local edit between the read and the write is
// never lost under an older copy. Reports whether anything changed.
Result<bool> ApplyChecklistItem(Database& db, int64_t group_id, const ChecklistItem& item);

// ---- Email links.

// The newest open item tied to the email (by local id or Message-ID).
Result<std::optional<ChecklistItem>> FindOpenChecklistForEmail(Database& db, int64_t group_id,
                                                               const std::string& email_id,
                                                               const std::string& message_id);
// Whether a to-do for that email was already handled (false on errors).
bool ChecklistEmailAnswered(Database& db, int64_t group_id, const std::string& email_id, const std::string& message_id,
                            const std::string& uid);
// The first live email of the group with that Message-ID; "" when none.
std::string EmailIDForMessageIDInGroup(Database& db, int64_t group_id, const std::string& message_id);

// ---- Lists.

// The week view: a past week shows its done items; the current or a future
// week its open and done items, and the current week also the open items
// rolled over from earlier weeks (marked Rolled). Open first, then by week,
// then by id; at most 200.
Result<std::vector<ChecklistItem>> ListChecklistWeek(Database& db, int64_t group_id, const std::string& first_day,
                                                     const std::string& last_day, const std::string& today);
Result<std::vector<ChecklistItem>> ListScheduledChecklist(Database& db, int64_t group_id);
// Open items and items done on or after `done_since`, by week then id; at
// most 300.
Result<std::vector<ChecklistItem>> ListChecklistForLumbet(Database& db, int64_t group_id,
                                                          const std::string& done_since);

// ---- Scheduling onto a calendar event and back.

Error SetChecklistSchedule(Database& db, int64_t group_id, int64_t id, const std::string& account,
                           const std::string& calendar, const std::string& event, const std::string& source,
                           const std::string& start);
Result<bool> ClearChecklistSchedule(Database& db, int64_t group_id, int64_t id);

// Gives every row without a uid its uid (the row id stands in for the
// email when another row of the group holds the uid). Runs at every open;
// logs and never fails.
void BackfillChecklistUIDs(Database& db);

// ---- The assistant's items. (Its directives are in core/db/assistant.)

// The dedupe key of an extracted task: per device, from the local email id
// and the text, without case.
std::string checklistDedupe(std::string_view source_email_id, std::string_view text);
// Stores extracted tasks once: a task extracted again from the same email,
// or one already received from another device, is skipped whatever state
// the first copy reached. Returns how many were inserted.
Result<int64_t> UpsertChecklistItems(Database& db, int64_t group_id, const std::vector<ChecklistItem>& items);
// Newest first; a limit outside 1..200 means 50.
Result<std::vector<ChecklistItem>> ListOpenChecklist(Database& db, int64_t group_id, int limit);
Result<std::vector<ChecklistItem>> OpenChecklistBySourceEmail(Database& db, const std::string& email_id);
// A blank state changes nothing.
Error SetChecklistItemState(Database& db, int64_t group_id, int64_t id, const std::string& state);
// The user's reaction score per sender, from the agent signals.
Result<std::map<std::string, int64_t>> SenderSignalScores(Database& db, int64_t group_id);

}  // namespace kestiva::db

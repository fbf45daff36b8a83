// Plain message lists (one row per message, newest first), the counters of
// the side bar and the tab badges, tab statistics, fired-reminder tab
// membership and a few bulk reads.
//
// Every list here selects the list column set (the message column list of
// emails.h with the display sender resolved through the user's own
// addresses and the sender profile, and never a body) and returns Email
// records ordered by effective_ts, then uid, both descending.
//
// Scope conditions: lists and head queries take a condition text written by
// the calling code over `emails` and the state aliases md, sa, sz, msi and
// nsd, with "?" placeholders; its values are always bound. The builders
// below give the conditions that the views use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// "SELECT" with the list column set over `emails` with its state, account,
// sender-profile and own-address joins; a WHERE follows (after a space
// already in place). Readers scan it with scanEmailDB.
const std::string& ListRowSelectSQL();

// A condition over `emails` and the state aliases with its bound values.
struct SqlCond {
  std::string sql;
  Args args;
};

// ---- Conditions the views scope their lists with.

// The message is not snoozed, or its snooze has fired.
const std::string& AwakeCondition();
// The message's folder is not one of the non-tab types (spam, trash, sent,
// drafts, archive, blocked), or the message is a fired reminder.
const std::string& TabFolderRule();
// A tab of the inbox: awake, in the tab, tab folder rule; unread_only adds
// is_read = 0.
SqlCond TabScope(const std::string& tab_id, bool unread_only = false);

// ---- Plain lists. Empty account ids: every account; limit/offset <= 0: none.
// A read error part-way fails the call; a list is never silently short.

Result<std::vector<Email>> ListEmails(Database& db, const std::vector<int64_t>& account_ids, int64_t limit,
                                      int64_t offset);
Result<std::vector<Email>> ListEmailsByCategory(Database& db, const std::string& tab_id,
                                                const std::vector<int64_t>& account_ids, int64_t limit,
                                                int64_t offset);
Result<std::vector<Email>> ListUnreadEmailsByCategory(Database& db, const std::string& tab_id,
                                                      const std::vector<int64_t>& account_ids, int64_t limit,
                                                      int64_t offset);
// Snoozed done messages are listed too.
Result<std::vector<Email>> ListDoneEmails(Database& db, const std::vector<int64_t>& account_ids, int64_t limit,
                                          int64_t offset);
Result<std::vector<Email>> ListEmailsWithNotes(Database& db, const std::vector<int64_t>& account_ids, int64_t limit,
                                               int64_t offset);
Result<std::vector<Email>> ListEmailsWithAttachments(Database& db, const std::vector<int64_t>& account_ids,
                                                     int64_t limit, int64_t offset);
// "archive" also lists "all_mail" folders; with account ids the folder must
// belong to one of them. Snoozed messages are listed too.
Result<std::vector<Email>> ListEmailsByFolderType(Database& db, const std::string& folder_type,
                                                  const std::vector<int64_t>& account_ids, int64_t limit,
                                                  int64_t offset);
// One folder's messages, newest first; with account ids the folder must
// belong to one of them (none otherwise). Snoozed messages are listed too.
Result<std::vector<Email>> ListEmailsByFolderID(Database& db, int64_t folder_id,
                                                const std::vector<int64_t>& account_ids, int64_t limit,
                                                int64_t offset);

// ---- Counts. A NULL is_deleted counts as live in the group counts.

Result<int64_t> CountDoneByGroup(Database& db, int64_t group_id);
Result<int64_t> CountSnoozedByGroup(Database& db, int64_t group_id);
Result<int64_t> CountBlockedByGroup(Database& db, int64_t group_id);
Result<int64_t> CountUnreadCalendarByGroup(Database& db, int64_t group_id);
Result<int64_t> GetAttachmentEmailCount(Database& db, const std::vector<int64_t>& account_ids);
// Done messages are counted; snoozed ones that have not fired are not.
Result<int64_t> GetEmailCountByCategory(Database& db, const std::string& tab_id,
                                        const std::vector<int64_t>& account_ids);
// Unread, not done, awake tab mail per account; accounts without any are
// absent from the map.
Result<std::map<int64_t, int64_t>> UnreadCountsByAccount(Database& db);

struct TabStat {
  int64_t Threads = 0;
  bool HasUnread = false;
  int64_t UnreadThreads = 0;
};
// Per tab with at least one visible message: distinct threads, and whether
// (and in how many threads) an unread message is not done.
Result<std::map<std::string, TabStat>> TabStats(Database& db, const std::vector<int64_t>& account_ids);

// Read flags of the given rows; an empty list runs no query; unknown ids
// are absent.
Result<std::map<std::string, bool>> ReadStatesByIDs(Database& db, const std::vector<std::string>& ids);

// ---- Fired reminders and bulk reads.

// Puts a fired reminder that has no tab yet into "imbox".
Error SurfaceFiredReminder(Database& db, const std::string& email_id);
Result<bool> IsFiredReminderInNonTabFolder(Database& db, const std::string& email_id);
// Drops the reminder; a message in a non-tab folder then leaves its tab.
Error DismissFiredReminder(Database& db, const std::string& email_id);
// Marks the group's unread calendar-tab mail read and returns the ids found
// unread just before (two statements: a message that changes in between may
// be updated without being listed or listed without being updated).
Result<std::vector<std::string>> MarkCalendarReadByGroup(Database& db, int64_t group_id);

// ---- The mailbox views' list request. The store reads none of it; the
// mailbox service picks a list operation from it and pages with Limit/Offset.
// Its JSON form, which the page sends, is read and written by core/wire.
struct EmailFilter {
  std::optional<std::string> SplitInboxID;
  std::string Conditions = "[]";  // JSON array of tab-rule conditions, kept as sent
  std::vector<std::string> Labels;
  std::optional<bool> IsImportant;
  std::optional<bool> IsRead;
  std::optional<bool> IsDone;
  std::optional<bool> NeedsSenderDecision;
  std::optional<std::string> FromSender;
  std::optional<std::string> DateFrom;
  std::optional<std::string> DateTo;
  std::optional<std::string> SearchQuery;
  std::optional<bool> HasAttachment;
  std::optional<bool> HasNote;
  std::optional<int64_t> GroupID;
  std::optional<int64_t> AccountID;
  std::vector<int64_t> ExcludeAccountIDs;
  std::optional<std::string> FolderType;
  bool Threaded = false;
  std::optional<std::string> BundleSender;
  std::optional<std::string> BundleSubjectKey;
  std::optional<bool> SortUnreadFirst;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;
  bool LazyBundleTotals = false;
};

}  // namespace kestiva::db

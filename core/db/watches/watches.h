// The watches store: the user's standing instructions applied to new mail
// of one account group (watch_prompts), what a watch found on a thread
// (watch_hits, one finding per watch and thread), which message was
// already checked against which watch (watch_scans, misses included), the
// user's verdicts on findings (watch_feedback), and the findings the user
// dismissed, so a copy the hub still lists does not bring them back
// (watch_dismissals).
//
// A watch's text is what the user wrote: it is only trimmed, never
// rewritten, and a retired watch stays so it can be revived. Watches are
// matched across devices by a hash of their text (WatchPromptContentHash).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct WatchPrompt {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Scope, ScopeKey, Prompt;
  bool IsActive = false;
  std::string CreatedAt, RetiredAt;  // RetiredAt empty while active
};

struct WatchHit {
  int64_t PromptID = 0;
  std::string ThreadKey;
  std::string EmailID;  // may be empty for a finding taken from the hub
  std::string Said;
  std::string CreatedAt;
};

struct WatchCandidate {
  std::string ID;
  std::string ThreadKey;    // the thread id, or the message id without one
  std::string SenderEmail;  // lower-cased
  std::string SplitInboxID;
  std::string Subject;
  std::string Preview;
  std::string Timestamp;  // the message time as stored, for merging reads
};

// Trimmed, lower-cased (Unicode), SHA-1 as 40 lower-case hex digits.
std::string WatchPromptContentHash(std::string_view text);

// "tab", "group", "sender", "thread" or "sender_note" (exact); a "group"
// key is stored empty, a "sender" key lower-cased.
Result<int64_t> AddWatchPrompt(Database& db, int64_t group_id, const std::string& scope,
                               const std::string& scope_key, const std::string& prompt);
// Newest created_at first.
Result<std::vector<WatchPrompt>> ListWatchPrompts(Database& db, int64_t group_id, bool active_only);
Result<std::optional<WatchPrompt>> GetWatchPrompt(Database& db, int64_t id);
Error SetWatchPromptActive(Database& db, int64_t id, bool active);
// Its hits, scan marks, verdicts and dismissals go with it. A missing id
// deletes nothing and is no error.
Error DeleteWatchPrompt(Database& db, int64_t id);
// Retires every active "thread" watch on the key, in any group.
Result<int64_t> RetireThreadWatchesFor(Database& db, const std::string& thread_key);

// Keeps an existing (watch, thread) row; an empty created_at means now.
Error RecordWatchHit(Database& db, int64_t prompt_id, const std::string& thread_key, const std::string& email_id,
                     const std::string& said, const std::string& created_at);
// Hits of the group's active watches, newest first; a limit outside 1 to
// 200 means 50.
Result<std::vector<WatchHit>> WatchHitsForGroup(Database& db, int64_t group_id, int limit);
Result<bool> HasWatchHit(Database& db, int64_t prompt_id, const std::string& thread_key);
Error DeleteWatchHit(Database& db, int64_t prompt_id, const std::string& thread_key);
// Every hit of every watch of the group, active or retired.
Error DeleteWatchHitsForGroup(Database& db, int64_t group_id);

Error MarkWatchScanned(Database& db, const std::string& email_id, int64_t prompt_id);
Result<std::set<int64_t>> WatchScannedPrompts(Database& db, const std::string& email_id);

// The newest live messages of one account (0: the whole database); a limit
// outside 1 to 2000 means 300.
Result<std::vector<WatchCandidate>> RecentEmailsForWatch(Database& db, int64_t account_id, int limit);
// The same over these accounts only (each read through its own time
// index, then merged newest first); no accounts gives none.
Result<std::vector<WatchCandidate>> RecentEmailsForWatchInAccounts(Database& db, const std::vector<int64_t>& account_ids,
                                                                   int limit);
// Subject and sender of the thread's newest live message.
struct ThreadHead {
  std::string Subject, Sender;
  bool Found = false;
};
Result<ThreadHead> ThreadHeadFor(Database& db, const std::string& thread_key);

Error RecordWatchFeedback(Database& db, int64_t prompt_id, bool helpful);
// Per watch of the group (retired included): (helpful, any other verdict).
Result<std::map<int64_t, std::pair<int, int>>> WatchFeedbackCounts(Database& db, int64_t group_id);

// One transaction: the sender's note watches become exactly these texts
// (blank ones skipped, duplicates kept).
Error ReplaceSenderNoteWatches(Database& db, int64_t group_id, const std::string& sender,
                               const std::vector<std::string>& texts);
// Ordered by id; a group id of 0 or below or an empty address gives none.
Result<std::vector<WatchPrompt>> ListSenderNoteWatches(Database& db, int64_t group_id, const std::string& sender);

// Matched by (group, scope, key) exactly and the text's content hash.
Error UpsertWatchPromptByContent(Database& db, int64_t group_id, const std::string& scope,
                                 const std::string& scope_key, const std::string& prompt, bool active,
                                 const std::string& created_at, const std::string& retired_at);
Error DeleteWatchPromptByContent(Database& db, int64_t group_id, const std::string& scope,
                                 const std::string& scope_key, const std::string& prompt);
Result<int64_t> WatchPromptIDByContent(Database& db, int64_t group_id, const std::string& scope,
                                       const std::string& scope_key, const std::string& prompt);
Result<std::vector<int64_t>> matchWatchByContent(Database& db, int64_t group_id, const std::string& scope,
                                                 const std::string& scope_key, const std::string& hash);

// The user's dismissal of a finding, kept so a copy of it that the hub
// still lists is not recorded again. Dismissing again moves the time.
Error RecordWatchDismissal(Database& db, int64_t prompt_id, const std::string& thread_key);
Error RecordWatchDismissalsForGroup(Database& db, int64_t group_id);
// The dismissal time ("" when none).
Result<std::string> WatchDismissedAt(Database& db, int64_t prompt_id, const std::string& thread_key);
Error ClearWatchDismissal(Database& db, int64_t prompt_id, const std::string& thread_key);

}  // namespace kestiva::db

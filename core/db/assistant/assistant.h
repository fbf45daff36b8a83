// The assistant's stores: what the assistant and the action box's ask list
// must remember, in four tables, and the two fixed tables of the ask
// features.
//
//  - ask_turns: the assistant's conversation history per mailbox (account
//    group) and conversation; local to the device, never synced.
//  - thread_ask_state: the user's answer to an ask per account and
//    conversation ("done", "dismissed", "aside"); the mail is untouched.
//  - ask_feedback: the user's verdict that an ask rule was wrong ("bad"),
//    per rule and rule version.
//  - agent_learnings: standing guidance that goes in front of the mailbox's
//    model requests.
//
// A thread key is a message's thread id, or its own id when it has none;
// keeping it as text lets a state or verdict outlive the message on screen.
// Plain reads and writes: arguments that fail their checks do nothing and
// return no error unless a text is given below; a missing row is never an
// error. Times filled in here are RFC 3339 UTC text of the handle's clock;
// given times are stored as given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// ---- Fixed tables.

// Ask group → the current version of its rule; a verdict names the
// version it was given for.
const std::map<std::string, int>& AskRuleVersions();
// The 53 words dropped from a question's search terms.
const std::set<std::string>& AskStopWords();

// ---- Conversation history.

struct AskTurnRow {
  std::string Question;
  std::string Answer;
  int64_t ReadCount = 0;
  int64_t ThreadCount = 0;
  bool Partial = false;
  std::string Model;
  std::string CreatedAt;  // ignored by AddAskTurn
  std::string FocusEmailID;
  std::string FocusMessageID;
  std::string FocusSubject;
};

// Stored with the current time.
Error AddAskTurn(Database& db, int64_t group_id, const std::string& thread_key, const AskTurnRow& turn);
// Oldest first.
Result<std::vector<AskTurnRow>> GetAskTurns(Database& db, int64_t group_id, const std::string& thread_key);
Error ClearAskTurns(Database& db, int64_t group_id, const std::string& thread_key);

// ---- Ask states.

struct ThreadAskState {
  int64_t AccountID = 0;
  std::string ThreadKey;
  std::string State;  // "done", "dismissed", "aside"
  std::string DecidedAt;
};

// State exactly "done", "dismissed" or "aside"; replaces a stored state.
// A blank decided_at is now.
Error SetThreadAskState(Database& db, int64_t account_id, const std::string& thread_key, const std::string& state,
                        const std::string& decided_at);
Error ClearThreadAskState(Database& db, int64_t account_id, const std::string& thread_key);
// Deletes only a row holding that state; whether one went.
Result<bool> ClearThreadAskStateIf(Database& db, int64_t account_id, const std::string& thread_key,
                                   const std::string& state);
Result<std::optional<ThreadAskState>> GetThreadAskState(Database& db, int64_t account_id,
                                                        const std::string& thread_key);
// account → thread key → state, every row of the accounts.
Result<std::map<int64_t, std::map<std::string, ThreadAskState>>> ThreadAskStates(Database& db,
                                                                                 const std::vector<int64_t>& accounts);
Result<std::vector<ThreadAskState>> AllThreadAskStates(Database& db);

struct EmailThreadKeyResult {
  int64_t AccountID = 0;
  std::string ThreadKey;
};
// The message's account and thread key; nullopt for an unknown message.
Result<std::optional<EmailThreadKeyResult>> EmailThreadKey(Database& db, const std::string& email_id);

// ---- Verdicts.

struct AskFeedback {
  int64_t AccountID = 0;
  std::string ThreadKey;
  std::string AskGroup;
  int RuleVersion = 0;
  std::string Verdict;
  std::string CreatedAt;
  std::string Threshold;  // "personal", "default" or ""
};

// Verdict exactly "bad", version 0 or more; replaces verdict, time and
// threshold of the row with that four-part key. A blank time is now.
Error SetAskFeedback(Database& db, int64_t account_id, const std::string& thread_key, const std::string& ask_group,
                     int rule_version, const std::string& verdict, const std::string& created_at,
                     const std::string& threshold);
// Whether a row went.
Result<bool> ClearAskFeedback(Database& db, int64_t account_id, const std::string& thread_key,
                              const std::string& ask_group, int rule_version);
Result<std::optional<AskFeedback>> GetAskFeedback(Database& db, int64_t account_id, const std::string& thread_key,
                                                  const std::string& ask_group, int rule_version);
// Without the threshold, which stays on the device.
Result<std::vector<AskFeedback>> AllAskFeedback(Database& db);
// Thread keys with a "bad" verdict in any of the accounts.
Result<std::set<std::string>> BadAskThreadKeys(Database& db, const std::vector<int64_t>& accounts);

// ---- Learnings.

struct Learning {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Text;
  std::string Source;  // "user" or "agent"
  std::string Status;  // "proposed", "active", "dismissed"
  std::string Action;  // JSON, or ""
};

// SHA-1 of the trimmed, lower-cased text, 40 lower-case hex digits: a
// learning's name across devices.
std::string LearningContentHash(const std::string& text);

// "learnings: no group", "learnings: text is required". Source "user" and
// status "active" when blank. The new id.
Result<int64_t> AddLearning(Database& db, int64_t group_id, const std::string& text, const std::string& source,
                            const std::string& status, const std::string& action);
// Active first, then newest first; with a status, only that one.
Result<std::vector<Learning>> ListLearnings(Database& db, int64_t group_id, const std::string& status);
// Oldest first: the order in which they reach model prompts.
Result<std::vector<Learning>> ListActiveLearnings(Database& db, int64_t group_id);
Result<std::optional<Learning>> GetLearning(Database& db, int64_t group_id, int64_t learning_id);
// "learnings: group, id and status are required".
Error SetLearningStatus(Database& db, int64_t group_id, int64_t learning_id, const std::string& status);
// "learnings: group and id are required", "learnings: text is required".
Error UpdateLearningText(Database& db, int64_t group_id, int64_t learning_id, const std::string& text);
// "learnings: group and id are required".
Error DeleteLearning(Database& db, int64_t group_id, int64_t learning_id);
// Updates source, status and action of the first learning with the same
// content hash (its text stays), or inserts one.
Error UpsertLearningByContent(Database& db, int64_t group_id, const std::string& text, const std::string& source,
                              const std::string& status, const std::string& action);
// Deletes the first learning with the text's content hash.
Error DeleteLearningByText(Database& db, int64_t group_id, const std::string& text);

}  // namespace kestiva::db

// The durable priority list of an account group (highlight_items): one row
// per thread that the inbox ranking picked, open until the user (here, on
// another device or on the phone) marks it done or dismisses it. Closed rows
// stay, so the same thread is not picked again until newer mail arrives in
// it. Runs unchanged on the desktop and in each of the hub's user databases.
//
// Times written here are UTC RFC 3339 with whole seconds; times read back go
// through parseHighlightTime, which also takes the zone-less forms that
// older writers left.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

inline constexpr const char* kHighlightOpen = "open";
inline constexpr const char* kHighlightDone = "done";
inline constexpr const char* kHighlightDismissed = "dismissed";

struct HighlightItem {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string ThreadKey;
  std::string EmailID;  // the message picked last; '' for a placeholder row
  std::string Sender;   // as shown: display name, else address
  std::string Subject;
  std::string Why;
  bool VIP = false;
  std::string State;
  std::string MailAt;  // the picked message's own time; upsert input only
};

// The group's closed rows: thread key -> close time, and their message ids.
struct HighlightClosedIndex {
  std::map<std::string, std::string> ByThread;
  std::set<std::string> ByEmail;
  // Whether a closed row hides a candidate message: its id was closed, or
  // its thread was closed and the message is not newer than the decision.
  bool Hides(std::string_view thread_key, std::string_view email_id, std::string_view mail_at) const;
};

// A change flag with the error that may have stopped the work after part
// of it was done.
struct HighlightChange {
  bool changed = false;
  Error err;
};

// RFC 3339 with or without a fraction, then a date and time joined by "T"
// or a space without zone (read as UTC); none for empty or other text.
std::optional<TimePoint> parseHighlightTime(std::string_view text);
// True only when both parse and the mail time is strictly after the close.
bool HighlightMailAfter(std::string_view mail_at, std::string_view closed_at);

// On a read error the index holds what was read so far and `err` (when
// given) gets the error.
HighlightClosedIndex ClosedHighlightIndex(Database& db, int64_t group_id, Error* err = nullptr);
Result<std::set<std::string>> ClosedHighlightEmailIDs(Database& db, int64_t group_id);

// Stores ranker picks in one transaction (nothing stays on an error). The
// caller passes the least important pick first, so the most important one
// gets the highest id. A closed thread reopens only for a different message
// newer than the decision; a message closed under another key is skipped;
// a message open under another key moves that row to the new key.
Error UpsertHighlights(Database& db, int64_t group_id, const std::vector<HighlightItem>& items);

// Open rows, newest first; a limit outside 1..200 becomes 50.
Result<std::vector<HighlightItem>> ListOpenHighlights(Database& db, int64_t group_id, int limit);
Result<std::optional<HighlightItem>> HighlightByID(Database& db, int64_t group_id, int64_t id);
// The first open row of any group that names this message.
Result<std::optional<HighlightItem>> OpenHighlightByEmail(Database& db, const std::string& email_id);

// The user's decision: `at` when it parses, else now. A blank state does
// nothing; a missing row is no error.
Error SetHighlightStateAt(Database& db, int64_t group_id, int64_t id, const std::string& state, const std::string& at);
Error SetHighlightState(Database& db, int64_t group_id, int64_t id, const std::string& state);

// A done or dismiss decision made elsewhere, with its own time. An unknown
// thread gets a closed placeholder row; a thread that newer mail reopened
// stays open when the decision is older than that mail; of two decisions
// on a closed row the later time wins.
HighlightChange SetHighlightStateByThread(Database& db, int64_t group_id, const std::string& thread_key,
                                          const std::string& state, const std::string& decided_at);
// Withdraws such a decision: the placeholder goes, a closed row of that
// state opens.
HighlightChange ReopenHighlightByThreadIf(Database& db, int64_t group_id, const std::string& thread_key,
                                          const std::string& state);

}  // namespace kestiva::db

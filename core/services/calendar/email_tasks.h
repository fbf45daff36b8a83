// To-dos made from mail: the suggestion the reader's card shows for one
// message (a title, and a due day from the model's stored facts or from the
// deadline words of the message), adding the to-do linked to its message,
// and dismissing the suggestion for good. A dismissal is a to-do row in
// state "dismissed" under a uid derived from the Message-ID, so every
// device that receives its "checklist_task" record keeps the suggestion
// answered.
//
// Also the helpers other areas share: the user's now in the working-hours
// zone, a placement's week and due day, due labels, titles from subjects,
// a message's sent time, the best deadline in a text, and the due days of
// to-dos the model extracted from mail.
//
// Every day ("today", "this week") is read in the zone of the now the
// caller gives. Day keys are YYYY-MM-DD texts, compared as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/checklist/checklist.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/dates/dates.h"

namespace kestiva::services::calendar {

struct EmailTaskSuggestion {
  std::string EmailID;
  int64_t GroupID = 0;
  std::string Title;
  std::string DueDate;  // a day key or ""
  std::string DueLabel;
  std::string DueText;  // the words that gave the due day
  bool AlreadyAdded = false;
  int64_t TaskID = 0;
  bool Dismissed = false;
  std::string Ask;
  std::string Source = "rules";  // "ai" when the model's facts exist
  std::string DueSource;         // "ai", "rules" or ""

  // A due day, no open to-do for the message, and not answered.
  bool ShowsSuggestion() const { return !DueDate.empty() && !AlreadyAdded && !Dismissed; }
};

// The instant `at` shown in the user's working-hours zone (the saved zone,
// else `zone_name`, else this computer's).
dates::ZonedTime TaskNow(db::Database* db, const std::string& zone_name, TimePoint at);

struct TaskPlacement {
  std::string WeekOf;  // a day inside the to-do's week
  std::string DueAt;   // "" without a due day
};
// "this_week" (or ""), "next_week", "due_date" or "date"; `when` is the due
// day (required by the last two). A due day before today puts the to-do
// into this week.
Result<TaskPlacement> TaskWeekFor(std::string_view placement, std::string_view when, const dates::ZonedTime& now);
// "Thu, Dec 17" in now's year, "Fri, Jan 1, 2027" in another; "" for a
// text that is no day key.
std::string DueLabel(std::string_view day, const dates::ZonedTime& now);
// Reply and forward prefixes and a leading tag stripped, then normalised
// as a to-do text.
std::string TaskTitleFromSubject(std::string_view subject);
// The message's stored date in the fallback's zone; the fallback when there
// is no message or its date does not read.
dates::ZonedTime emailSentAt(const db::EmailDB* msg, const dates::ZonedTime& fallback);
// The earliest deadline of the text (relative words read from `sent`) that
// falls between 00:00 of now's day and 183 days later, both ends included;
// an equal time goes to the higher confidence, then the first seen. Its time
// is shown in now's zone.
std::optional<dates::DateHit> emailDeadline(std::string_view text, const dates::ZonedTime& sent,
                                            const dates::ZonedTime& now);
// A due phrase of the model's facts ("Friday", "end of month"): the phrase,
// then "by " and the phrase.
std::optional<dates::DateHit> emailDueFromPhrase(std::string_view phrase, const dates::ZonedTime& sent,
                                                 const dates::ZonedTime& now);

struct TaskEmail {
  db::EmailDB Msg;
  int64_t GroupID = 0;
};
Result<TaskEmail> taskEmail(db::Database* db, const std::string& email_id);

// SHA-1 of "suggest-dismiss|<message-id, lower case>" (or, without one,
// "suggest-dismiss-local|<local id>"), its first 16 bytes as hex: the same
// on every device for a message with a Message-ID.
std::string TaskSuggestDismissUID(std::string_view message_id, std::string_view local_id);

Result<EmailTaskSuggestion> SuggestTaskForEmailDB(db::Database* db, const std::string& email_id,
                                                  const dates::ZonedTime& now);
// The dismissal row (the one already stored when dismissed before).
Result<db::ChecklistItem> DismissTaskSuggestionDB(db::Database* db, const std::string& email_id,
                                                  const dates::ZonedTime& now);
// The to-do added, or the open to-do of the message with the same text.
// `source` "ai" marks the model's; anything else is stored as "manual".
Result<db::ChecklistItem> AddTaskFromEmailDBSource(db::Database* db, const std::string& email_id,
                                                   const std::string& title, const std::string& placement,
                                                   const std::string& when, const dates::ZonedTime& now,
                                                   const std::string& source);

// The day key a due phrase names, read from `reference` (a day key stays
// as it is); "" when it names none.
std::string resolveTaskDue(std::string_view phrase, const dates::ZonedTime& reference);
// Gives the model's extracted to-dos their due and week days: the due
// phrase read from the message's sent time (else now), kept only when it
// falls at most 183 days after today. To-dos without one stay as they are.
void placeExtractedTasks(db::Database* db, std::vector<db::ChecklistItem>& items, const dates::ZonedTime& now);

}  // namespace kestiva::services::calendar

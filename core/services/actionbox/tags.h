// Tags the action box writes and the readers of tags: the "ask" and
// "outcome" tags of the listed asks, up to four chips above a message in
// the reader, due marks ("Overdue", "Due today", ...) for lists and the
// phone, and the tag listing the assistant can ask for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/senders/classifications.h"
#include "core/db/sqlite/database.h"
#include "core/services/actionbox/records.h"
#include "core/services/actionbox/service.h"

namespace kestiva::services::agenttools {
struct ToolEnv;
class ToolRegistry;
}

namespace kestiva::services::actionbox {

struct TagChip {
  std::string Kind;  // "due", "kind" or "also"
  std::string Label;
  std::string Query;  // the search the chip runs when clicked
  std::string Source;
};

struct DueMark {
  std::string Date;  // YYYY-MM-DD
  std::string Label;
  std::string State;  // "overdue", "today", "soon" or "later"
  std::string Source;
};

using TaskNowFunc = std::function<ZonedNow(db::Database* db, TimePoint now)>;

// "reply"/"waiting" -> "outcome:ask", and so on; "" for a group without one.
std::string outcomeTagFor(std::string_view group);
std::map<std::string, std::vector<db::Classification>> ClassifyAsks(const std::vector<ActionAsk>& asks);

// Marks a date within a week past to half a year ahead of today.
std::optional<DueMark> DueMarkFor(std::string_view date, const ZonedNow& today);
// The due mark of each message that carries a due tag, is not done and has
// no open to-do (or handled to-do suggestion) in its group.
std::map<std::string, DueMark> DueMarksForEmails(db::Database* db, const std::vector<std::string>& ids,
                                                 const ZonedNow& now);
std::map<std::string, std::string> tabDisplayNames(db::Database* db, int64_t group_id);
Result<std::vector<TagChip>> ReaderTagChips(db::Database* db, const std::string& email_id, const ZonedNow& now);

// "ai", "due" and "outcome" tags, and "also <tab tag>" for tab tags below
// full confidence, joined with ", ".
std::string tagLine(const std::vector<db::Classification>& tags);
std::string focusTagLine(db::Database* db, const std::string& email_id);
// The assistant's "emails_with_tag" tool: {"tag", "limit"}.
Result<std::string> toolEmailsWithTag(const Context& ctx, agenttools::ToolEnv& env, std::string_view args);
// Files that tool's row in the assistant's tool table.
void RegisterTagTool(agenttools::ToolRegistry& registry);

// The reader's chips and the lists' due marks, bound under the handle
// service's name.
class TagReader {
 public:
  std::shared_ptr<db::Database> DB;
  Clock* clock = nullptr;  // null: the real clock
  TaskNowFunc TaskNow;     // unset: the working-hours zone, else UTC

  Result<std::vector<TagChip>> TagChipsForEmail(const std::string& email_id);
  Result<std::map<std::string, DueMark>> DueMarksForGroup(int64_t group_id);

 private:
  ZonedNow today();
};

}  // namespace kestiva::services::actionbox

// The work items store: background analysis jobs that the user hands to
// the assistant, durable across restarts. A job is "queued" until a worker
// claims it, "running" while it runs, then "done" or "failed" for good.
// Each claim counts a start, so a job that keeps stopping the program is
// failed at start instead of being run again forever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct WorkItem {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Title;
  std::string Prompt;
  std::string SourceEmailID;
  std::string Status;  // "queued", "running", "done", "failed"
  std::string Report;
  std::string Error;
  std::string ActionsJSON;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// A job that was started this many times without finishing is failed.
inline constexpr int kMaxWorkStarts = 3;

// The three texts trimmed; status "queued".
Result<int64_t> CreateWorkItem(Database& db, int64_t group_id, const std::string& title, const std::string& prompt,
                               const std::string& source_email_id);
// Newest id first; a limit outside 1 to 200 means 50.
Result<std::vector<WorkItem>> ListWorkItems(Database& db, int64_t group_id, int limit);
// Queued and running items, newest id first.
Result<std::vector<WorkItem>> ListActiveWorkItems(Database& db, int64_t group_id);
Result<std::optional<WorkItem>> GetWorkItem(Database& db, int64_t group_id, int64_t id);
Result<std::optional<WorkItem>> GetWorkItemByID(Database& db, int64_t id);
Error SetWorkItemStatus(Database& db, int64_t id, const std::string& status, const std::string& report,
                        const std::string& error);
Error SetWorkItemActions(Database& db, int64_t id, const std::string& actions_json);
Error DeleteWorkItem(Database& db, int64_t group_id, int64_t id);
// Running items go back to "queued" (or to "failed" once they have been
// started kMaxWorkStarts times); the ids of the queued items, in id order.
Result<std::vector<int64_t>> RecoverWorkItems(Database& db);
// The oldest queued item, now "running" with one more start; none when
// nothing waits.
Result<std::optional<WorkItem>> ClaimWorkItem(Database& db);

}  // namespace kestiva::db

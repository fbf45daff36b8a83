// The assistant's service over an account group's mail: the bound methods
// of the highlights panel's topic lists (user-named checklists that group
// the group's to-dos), with the questions, highlights and summaries of the
// inbox to follow on the same service.
//
// The bound methods are the page's contract (their names and the JSON keys
// of their records); errors are the texts the page shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/db/topics/topics.h"

namespace kestiva::services::assistant {

class EmailAskService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;

  // ---- Bound methods. Without a database they do nothing and answer a
  // zero id, an empty list or no error.
  // Lists made here are the user's ("user"); a name the group already
  // uses gives that list's id.
  Result<int64_t> CreateTopicList(int64_t group_id, const std::string& name, const std::string& description);
  Result<std::vector<db::TopicList>> ListTopicLists(int64_t group_id);
  Error RenameTopicList(int64_t group_id, int64_t list_id, const std::string& name, const std::string& description);
  Error SetTopicListActive(int64_t group_id, int64_t list_id, bool active);
  Error DeleteTopicList(int64_t group_id, int64_t list_id);
};

}  // namespace kestiva::services::assistant

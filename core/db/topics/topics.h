// Topic lists of an account group (topic_lists): user-named checklists that
// group to-dos through each to-do's list id (0: unfiled), with a one-line
// description of what belongs in them. Kept in each database on its own;
// never sent to other devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct TopicList {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Name;
  std::string Description;
  std::string Source;  // "user" or "agent"
  bool IsActive = true;
};

// "topic list: name is required"
extern const Error kErrTopicListName;

// A name the group already uses (compared exactly) gives that list's id and
// leaves the list as it was.
Result<int64_t> CreateTopicList(Database& db, int64_t group_id, const std::string& name,
                                const std::string& description, const std::string& source);
// Active lists first, then by name in byte order.
Result<std::vector<TopicList>> ListTopicLists(Database& db, int64_t group_id);
// A name another list of the group holds fails with the uniqueness error;
// a missing list is no error.
Error RenameTopicList(Database& db, int64_t group_id, int64_t list_id, const std::string& name,
                      const std::string& description);
Error SetTopicListActive(Database& db, int64_t group_id, int64_t list_id, bool active);
// Its to-dos become unfiled and stay.
Error DeleteTopicList(Database& db, int64_t group_id, int64_t list_id);

}  // namespace kestiva::db

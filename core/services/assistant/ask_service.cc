// The assistant's service; see ask_service.h.
#include "core/services/assistant/ask_service.h"

namespace kestiva::services::assistant {

// Passes the panel's topic list calls on to the db layer, each behind a check for a missing
// database, and hands the store's result or error back unchanged. Lists created here carry the
// origin "user".
Result<int64_t> EmailAskService::CreateTopicList(int64_t group_id, const std::string& name,
                                                 const std::string& description) {
  if (!DB) return int64_t{0};
  return db::CreateTopicList(*DB, group_id, name, description, "user");
}

Result<std::vector<db::TopicList>> EmailAskService::ListTopicLists(int64_t group_id) {
  // An empty list rather than an error, so without a database the caller sees the same result as
  // for a group with no lists.
  if (!DB) return std::vector<db::TopicList>();
  return db::ListTopicLists(*DB, group_id);
}

Error EmailAskService::RenameTopicList(int64_t group_id, int64_t list_id, const std::string& name,
                                       const std::string& description) {
  if (!DB) return {};
  return db::RenameTopicList(*DB, group_id, list_id, name, description);
}

Error EmailAskService::SetTopicListActive(int64_t group_id, int64_t list_id, bool active) {
  if (!DB) return {};
  return db::SetTopicListActive(*DB, group_id, list_id, active);
}

Error EmailAskService::DeleteTopicList(int64_t group_id, int64_t list_id) {
  if (!DB) return {};
  return db::DeleteTopicList(*DB, group_id, list_id);
}

}  // namespace kestiva::services::assistant

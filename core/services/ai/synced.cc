// The AI settings' records from other devices; see synced.h.
#include "core/services/ai/synced.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/assistant/directives.h"
#include "core/services/ai/ai_service.h"

namespace kestiva::services::ai {

namespace {

// Text that does not parse and valid JSON of another type, such as [] or null, fail alike; the
// kind in the message tells which record was refused.
Result<Json> Object(const std::string& payload, const char* kind) {
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return Fail(Errorf("%s: the payload is not a JSON object", kind));
  return *j;
}

// A missing key, a null or a number all read as "", so a wrongly typed field is no error; the type
// test comes before get, which would throw.
std::string TextField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : "";
}

}  // namespace

Error ApplySyncedAIConfig(db::Database& db, const std::string& payload, bool deleted) {
  // Deletion is handled before the payload is looked at, here and in the functions below, because
  // a settings deletion carries none.
  if (deleted) return db::DeleteAppSetting(db, "ai.configs");
  // Stored exactly as received, without the object check the other records get.
  return db::SetAppSetting(db, "ai.configs", payload, false);
}

Error ApplySyncedAIAssignment(db::Database& db, int64_t group_id, const std::string& payload, bool deleted) {
  if (deleted) return db::DeleteAppSetting(db, AssignSetting(group_id));
  auto j = Object(payload, "ai_assignment");
  if (!j) return j.error();
  const std::string id = TextField(*j, "config_id");
  // A missing or non-string id lands here too: {"config_id": 7} unassigns the group.
  if (id.empty()) return db::DeleteAppSetting(db, AssignSetting(group_id));
  return db::SetAppSetting(db, AssignSetting(group_id), id, false);
}

Error ApplySyncedPersona(db::Database& db, int64_t group_id, const std::string& payload, bool deleted) {
  if (deleted) return db::DeleteAppSetting(db, PersonaSetting(group_id));
  auto j = Object(payload, "ai_persona");
  if (!j) return j.error();
  // Unlike a blank assignment, a blank text is stored as an empty setting and not deleted.
  return db::SetAppSetting(db, PersonaSetting(group_id), TextField(*j, "text"), false);
}

Error ApplySyncedDirectives(db::Database& db, int64_t group_id, const std::string& payload, bool deleted) {
  if (deleted || TrimSpace(payload).empty()) return db::ReplaceDirectives(db, group_id, {});
  auto j = Object(payload, "ai_directives");
  if (!j) return j.error();
  std::vector<db::Directive> list;
  // An object without a "directives" array leaves the list empty, so {} clears the group just as a
  // deletion does.
  if (auto it = j->find("directives"); it != j->end() && it->is_array()) {
    for (const Json& d : *it) {
      // Entries that are not objects are dropped one by one; objects with missing fields are kept
      // with blanks.
      if (!d.is_object()) continue;
      db::Directive dir;
      dir.Kind = TextField(d, "kind");
      dir.Title = TextField(d, "title");
      dir.Matcher = TextField(d, "matcher");
      dir.Spec = TextField(d, "spec");
      list.push_back(std::move(dir));
    }
  }
  return db::ReplaceDirectives(db, group_id, list);
}

}  // namespace kestiva::services::ai

// The AI settings service; see ai_service.h.
#include "core/services/ai/ai_service.h"

#include <chrono>

#include "core/agent/readers.h"
#include "core/base/json.h"
#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/assistant/assistant.h"
#include "core/services/ai/persona.h"
#include "core/services/detached/detached.h"
#include "core/services/outbox/resend.h"

namespace kestiva::services::ai {

namespace llm = agent::llm;

namespace {

// App-setting keys. The provider list is one JSON text under the first. The second is a prefix
// completed by a configuration id, and holds the model names last listed for it. The third holds
// "1" or "0" for the whole app, not per group.
constexpr char kConfigsSetting[] = "ai.configs";
constexpr char kModelsPrefix[] = "ai.cfgmodels.";
constexpr char kRankSetting[] = "ai.rank_enabled";
// Upper bounds on the network waits made on the caller's thread: a test completion, a model
// listing, and the address check done before a key is accepted.
constexpr auto kTestLimit = std::chrono::seconds(30);
constexpr auto kListLimit = std::chrono::seconds(20);
constexpr auto kResolveLimit = std::chrono::seconds(5);

// The JSON names in this prompt are the ones DeriveDirectives looks up ("directives", "kind",
// "title", "matcher", "spec"), so change both together: a renamed field would simply be read as
// absent and left empty.
constexpr char kDirectivePrompt[] =
    "Turn the user's standing instruction to their private e-mail chief of staff into a few explicit directives. "
    "Answer with JSON only, in exactly this shape: "
    "{\"directives\":[{\"kind\":\"watch|extract|digest\",\"title\":\"...\",\"matcher\":\"...\",\"spec\":\"...\"}]}\n"
    "- kind: \"watch\" (never miss mail about this), \"extract\" (pull a checklist of tasks, dates and amounts out "
    "of it) or \"digest\" (summarise it).\n"
    "- title: a label of 2 to 4 words.\n"
    "- matcher: comma-separated keywords or names to spot in a sender or a subject; concrete words, never a "
    "sentence, because it is the cheap test applied before any body is read.\n"
    "- spec: one sentence on what to do or what to pull out.\n"
    "At most 5 directives, only what the instruction clearly implies; an empty list when it implies nothing "
    "actionable.";

std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }

// Strips the prefix only at the very start: "llm: timeout" becomes "timeout", while "bad llm: x"
// is returned as it is. The 5 is the length of "llm: ".
std::string WithoutLLMPrefix(const std::string& message) {
  return message.rfind("llm: ", 0) == 0 ? message.substr(5) : message;
}

// Flattens a failed read to an empty string, so callers can't tell it from an empty value.
// GetPersona reads the setting directly because it has to report the failure.
std::string SettingValue(db::Database& db, const std::string& key) {
  auto v = db::GetAppSetting(db, key);
  return v ? v->value : "";
}

// The key went over http to a public address: refused for the user with
// the next step.
const Error& KeyInClear() {
  static const Error kErr = Error::New(
      "This endpoint is plain http:// at a public address, so the API key would travel unencrypted — use https.");
  return kErr;
}

}  // namespace

// The same name serves as the local setting and as the name of the secret in Hub, so changing the
// format would orphan keys already stored in either place.
std::string ConfigKeySetting(const std::string& id) { return "ai.cfgkey." + id; }
std::string AssignSetting(int64_t group_id) { return "ai.assign." + std::to_string(group_id); }
std::string PersonaSetting(int64_t group_id) { return "ai.persona." + std::to_string(group_id); }

// Reads the stored provider list. Field names match regardless of ASCII case, unknown fields are
// skipped and a null leaves the field empty. For example [{"ID":"a","model":null,"x":"1"}] gives
// one configuration with ID "a" and an empty model.
std::vector<StoredConfig> DecodeConfigs(const std::string& text) {
  std::vector<StoredConfig> out;
  if (TrimSpace(text).empty()) return out;
  auto list = ParseJSONObjectList(text);
  if (!list) return {};
  for (const JsonFlatObject& o : *list) {
    StoredConfig c;
    for (const auto& [k, v] : o.members) {
      std::string* field = EqualFoldASCII(k, "id")         ? &c.ID
                           : EqualFoldASCII(k, "name")     ? &c.Name
                           : EqualFoldASCII(k, "provider") ? &c.Provider
                           : EqualFoldASCII(k, "baseUrl")  ? &c.BaseURL
                           : EqualFoldASCII(k, "model")    ? &c.Model
                                                           : nullptr;
      // Unknown fields have to be skipped before the type check below, so that an extra field
      // holding, say, a number doesn't cost the whole list.
      if (!field || v.kind == JsonKind::kNull) continue;
      // A value of another type makes the whole list unreadable.
      if (v.kind != JsonKind::kText) return {};
      *field = v.text;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the field names DecodeConfigs reads. The API key is deliberately no part of this: the
// text is also the sync payload of enqueueAIConfigSync, while keys go through Hub.
std::string EncodeConfigs(const std::vector<StoredConfig>& list) {
  std::vector<JsonFlatObject> objects;
  for (const auto& c : list) {
    JsonFlatObject o;
    o.Add("id", JsonScalar::Text(c.ID));
    o.Add("name", JsonScalar::Text(c.Name));
    o.Add("provider", JsonScalar::Text(c.Provider));
    o.Add("baseUrl", JsonScalar::Text(c.BaseURL));
    o.Add("model", JsonScalar::Text(c.Model));
    objects.push_back(std::move(o));
  }
  return DumpJSONObjects(objects);
}

// ---- Plumbing.

bool AIService::SyncEnabled() {
  // Only the exact value "1" switches sync on; no database, a failed read or any other text counts
  // as off. Code that has seen true here may rely on DB being set.
  if (!DB) return false;
  auto v = db::GetUserSetting(*DB, "global", "crossdevice_sync.enabled");
  return v && v->value == "1";
}

// Runs fn through the Background hook when one is set, otherwise as a detached job. Callers must
// capture what fn needs by value, as it may run after they have returned.
void AIService::RunInBackground(std::function<void()> fn) {
  if (Background) {
    Background(std::move(fn));
    return;
  }
  services::GoDetached("global", "ai key sync", [fn = std::move(fn)](const Context&) { fn(); });
}

// Looks for the key locally first and asks Hub only when sync is on and nothing is stored here.
// The fetch happens on the calling thread, so a caller may wait on it. An empty result means that
// no key was found or that it could not be fetched.
std::string AIService::readConfigKey(const std::string& id) {
  if (!DB || TrimSpace(id).empty()) return "";
  const std::string name = ConfigKeySetting(id);
  if (std::string stored = Trim(SettingValue(*DB, name)); !stored.empty()) return stored;
  if (!SyncEnabled() || !Hub) return "";
  auto fetched = Hub->Fetch(name);
  // Two separate misses: the fetch itself failed, or it succeeded and there was no value.
  if (!fetched || !*fetched) return "";
  std::string value = Trim(**fetched);
  if (value.empty()) return "";
  // Keeps the fetched key so the next call is answered locally. If the write fails the key is
  // still returned, and the next call fetches again. The last argument is true for keys and false
  // for every other setting written here.
  Ignore(db::SetAppSetting(*DB, name, value, true));
  return value;
}

// A typed key wins over the stored one. Typing only spaces counts as typing nothing, so the stored
// key for id is used.
std::string AIService::KeyFor(const std::string& id, const std::string& typed) {
  std::string key = Trim(typed);
  if (key.empty() && !id.empty() && DB) key = readConfigKey(id);
  return key;
}

std::vector<StoredConfig> AIService::rawConfigs() {
  if (!DB) return {};
  return DecodeConfigs(SettingValue(*DB, kConfigsSetting));
}

// Needs DB to be set, which callers check first. The list must be stored before the sync call,
// because enqueueAIConfigSync reads it back from the setting.
Error AIService::writeConfigs(const std::vector<StoredConfig>& list) {
  if (Error e = db::SetAppSetting(*DB, kConfigsSetting, EncodeConfigs(list), false)) return e;
  enqueueAIConfigSync();
  return {};
}

std::optional<StoredConfig> AIService::configForGroup(int64_t group_id) {
  if (!DB || group_id <= 0) return std::nullopt;
  const std::string id = SettingValue(*DB, AssignSetting(group_id));
  if (TrimSpace(id).empty()) return std::nullopt;
  for (const auto& c : rawConfigs()) {
    if (c.ID == id) return c;
  }
  // Reached when the assigned id no longer names a listed configuration; the group is then treated
  // as having none.
  return std::nullopt;
}

// ---- Records.

void enqueueConfigChange(RecordOutbox* out, const std::string& kind, const std::string& key,
                         const std::string& payload, bool deleted) {
  // The common gate for outgoing records: without an outbox or with sync off, nothing is queued.
  // BackfillSync exists to queue what was saved in the meantime.
  if (!out || !out->SyncEnabled()) return;
  out->EnqueueChange(kind, key, payload, deleted);
}

// Adds a second condition to enqueueConfigChange: the group's own settings must travel too.
void enqueueGroupScopedChange(RecordOutbox* out, int64_t group_id, const std::string& kind, const std::string& key,
                              const std::string& payload, bool deleted) {
  if (!out || !out->GroupConfigSyncs(group_id)) return;
  enqueueConfigChange(out, kind, key, payload, deleted);
}

void AIService::enqueueAIConfigSync() {
  if (!Metasync || !DB) return;
  const std::string text = SettingValue(*DB, kConfigsSetting);
  const bool any = !TrimSpace(text).empty() && !DecodeConfigs(text).empty();
  // Sends the stored text as it stands, or a deletion with an empty payload when it holds no
  // configurations, as with "[]".
  enqueueConfigChange(Metasync.get(), "ai_config", "configs", any ? text : "", !any);
}

// Queues the current state of the setting, so call it after the write or delete. The record is
// keyed by the group's UUID instead of its local number, and a group without one is skipped.
// Assigning "ab12" sends {"config_id":"ab12"}; a cleared assignment sends a deletion.
void AIService::enqueueAIAssignmentSync(int64_t group_id) {
  if (!Metasync || !DB) return;
  auto uuid = Metasync->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return;
  const std::string id = SettingValue(*DB, AssignSetting(group_id));
  const bool gone = TrimSpace(id).empty();
  OrderedJson payload = {{"config_id", id}};
  enqueueGroupScopedChange(Metasync.get(), group_id, "ai_assignment", *uuid, gone ? "" : DumpJSON(payload), gone);
}

void AIService::enqueuePersonaSync(int64_t group_id) {
  if (!Metasync || !DB) return;
  auto uuid = Metasync->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return;
  const std::string text = SettingValue(*DB, PersonaSetting(group_id));
  const bool gone = TrimSpace(text).empty();
  OrderedJson payload = {{"text", text}};
  enqueueGroupScopedChange(Metasync.get(), group_id, "ai_persona", *uuid, gone ? "" : DumpJSON(payload), gone);
}

void AIService::enqueueDirectiveSync(int64_t group_id) {
  if (!Metasync || !DB) return;
  auto uuid = Metasync->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return;
  OrderedJson list = OrderedJson::array();
  if (auto all = db::ListDirectives(*DB, group_id)) {
    for (const auto& d : *all) {
      // Only directives derived from the persona travel; those from other sources stay out of the
      // record.
      if (d.Source != "persona") continue;
      list.push_back({{"kind", d.Kind}, {"title", d.Title}, {"matcher", d.Matcher}, {"spec", d.Spec}});
    }
  }
  OrderedJson payload = {{"directives", list}};
  // The whole set goes as one record, so each send replaces the previous set instead of merging
  // with it. An empty set is sent as a deletion.
  enqueueGroupScopedChange(Metasync.get(), group_id, "ai_directives", *uuid + "|persona",
                           list.empty() ? "" : DumpJSON(payload), list.empty());
}

Error AIService::BackfillSync() {
  if (!Metasync || !DB) return {};
  enqueueAIConfigSync();
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    // Every group whose settings travel, a group that travels because it
    // holds a cloud-mode account included: the model chosen here before
    // sync was switched on is what the sync server's phone companion asks
    // with, and the server has no other way to learn it.
    if (!Metasync->GroupConfigSyncs(g.ID)) continue;
    // The checks here and on the next two lines matter: called for a group with nothing set, the
    // enqueue methods would queue a deletion.
    if (!TrimSpace(SettingValue(*DB, AssignSetting(g.ID))).empty()) enqueueAIAssignmentSync(g.ID);
    if (hasPersonaDirectives(g.ID)) enqueueDirectiveSync(g.ID);
    if (!TrimSpace(SettingValue(*DB, PersonaSetting(g.ID))).empty()) enqueuePersonaSync(g.ID);
  }
  uploadStoredKeys();
  return {};
}

void AIService::uploadStoredKeys() {
  if (!SyncEnabled() || !Hub) return;
  // Keys saved while sync was off never went to the server's secret store.
  for (const auto& c : rawConfigs()) {
    // Reads the local setting directly and not through readConfigKey, which would fetch missing
    // keys from Hub only to upload them again.
    const std::string setting = ConfigKeySetting(c.ID);
    const std::string key = Trim(SettingValue(*DB, setting));
    if (key.empty()) continue;
    // Captures copies and not this, so the job touches no member of the service. A failed upload
    // is only logged, by setting name and without the key.
    RunInBackground([hub = Hub, setting, key] {
      if (Error e = hub->Upload(setting, key)) {
        Logf("ai: upload key for config %s failed: %s", setting.c_str(), e.Message().c_str());
      }
    });
  }
}

bool AIService::hasPersonaDirectives(int64_t group_id) {
  auto all = db::ListDirectives(*DB, group_id);
  // A failed read counts as having none, so callers skip the group and don't queue an empty set.
  if (!all) return false;
  for (const auto& d : *all) {
    if (d.Source == "persona") return true;
  }
  return false;
}

Result<bool> AIService::ResendDirectivesOnce() {
  if (!DB || !Metasync) return false;
  return outbox::ResendOnce(DB.get(), Metasync->SyncEnabled(), kDirectivesResendSetting, [this]() -> Error {
    auto groups = db::ListAccountGroups(*DB);
    if (!groups) return groups.error();
    for (const auto& g : *groups) {
      // GroupMarkerOn is checked here and GroupConfigSyncs again inside enqueueDirectiveSync, so a
      // group's directives are queued only when both hold.
      if (Metasync->GroupMarkerOn(g.ID) && hasPersonaDirectives(g.ID)) enqueueDirectiveSync(g.ID);
    }
    return {};
  });
}

// ---- Configurations.

Result<std::vector<AIConfig>> AIService::ListAIConfigs() {
  std::vector<AIConfig> out;
  if (!DB) return out;
  for (const auto& c : rawConfigs()) {
    AIConfig a;
    a.Config = c;
    // Callers learn whether a key exists, never its value. With sync on, this may fetch a missing
    // key from Hub for each configuration in turn.
    a.HasKey = !readConfigKey(c.ID).empty();
    if (std::string models = SettingValue(*DB, kModelsPrefix + c.ID); !models.empty()) {
      // A cached list that doesn't parse leaves Models empty and doesn't fail the listing.
      // ListAIModels fills the cache.
      if (auto list = ParseJSONTexts(models)) a.Models = std::move(*list);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Creates a configuration when id is empty, otherwise replaces the one with that id, and returns
// the id. All checks on the input come before the first write, so a refused save leaves the stored
// list as it was.
Result<std::string> AIService::SaveAIConfig(const std::string& id, const std::string& name,
                                            const std::string& provider, const std::string& base_url,
                                            const std::string& model, const std::string& api_key) {
  if (!DB) return Fail(Error::New("ai: no database"));
  StoredConfig c{id, Trim(name), Trim(provider), Trim(base_url), Trim(model)};
  const std::string key = Trim(api_key);
  if (c.Provider.empty() || c.BaseURL.empty() || c.Model.empty()) {
    return Fail(Error::New("a provider, an endpoint and a model are all required"));
  }
  if (c.Name.empty()) c.Name = c.Provider;
  // The key this endpoint would be sent: the one typed, else the stored one.
  const bool has_key = !key.empty() || (!id.empty() && !readConfigKey(id).empty());
  // Without a key there is nothing to expose, so a keyless endpoint skips the address check. A
  // stored key counts too: otherwise changing only the endpoint of a saved configuration would get
  // round the refusal.
  if (has_key) {
    auto [ctx, cancel] = WithTimeout(Context(), kResolveLimit);
    const bool clear = llm::KeyWouldTravelInClear(ctx, c.BaseURL);
    cancel();
    if (clear) return Fail(KeyInClear());
  }
  std::vector<StoredConfig> list = rawConfigs();
  if (id.empty()) {
    c.ID = RandomHex(8);
    list.push_back(c);
  } else {
    bool replaced = false;
    for (auto& existing : list) {
      if (existing.ID == id) {
        existing = c;
        replaced = true;
        break;
      }
    }
    // An id that isn't in the list is added under the id the caller gave, not under a new one.
    if (!replaced) list.push_back(c);
  }
  if (Error e = writeConfigs(list)) return Fail(e);
  // A blank key field means "unchanged": the stored key stays, so the name or model can be edited
  // without typing the key again.
  if (!key.empty()) {
    const std::string setting = ConfigKeySetting(c.ID);
    if (Error e = db::SetAppSetting(*DB, setting, key, true)) return Fail(e);
    if (SyncEnabled() && Hub) {
      RunInBackground([hub = Hub, setting, key] {
        if (Error e = hub->Upload(setting, key)) {
          Logf("ai: upload key for config %s failed: %s", setting.c_str(), e.Message().c_str());
        }
      });
    }
  }
  return c.ID;
}

// Removes the list entry first and stops if that fails, leaving key, model cache and assignments
// intact. What follows is best effort and doesn't change the result. No database or an empty id is
// a quiet success.
Error AIService::DeleteAIConfig(const std::string& id) {
  if (!DB || id.empty()) return {};
  std::vector<StoredConfig> kept;
  for (auto& c : rawConfigs()) {
    if (c.ID != id) kept.push_back(std::move(c));
  }
  if (Error e = writeConfigs(kept)) return e;
  const std::string setting = ConfigKeySetting(id);
  Ignore(db::DeleteAppSetting(*DB, setting));
  Ignore(db::DeleteAppSetting(*DB, kModelsPrefix + id));
  if (SyncEnabled() && Hub) RunInBackground([hub = Hub, setting] { hub->DeleteBestEffort(setting); });
  if (auto groups = db::ListAccountGroups(*DB)) {
    for (const auto& g : *groups) {
      if (SettingValue(*DB, AssignSetting(g.ID)) != id) continue;
      Ignore(db::DeleteAppSetting(*DB, AssignSetting(g.ID)));
      // The setting has just been deleted, so this queues a deletion for the group.
      enqueueAIAssignmentSync(g.ID);
    }
  }
  return {};
}

Result<std::vector<AIGroupAssignment>> AIService::ListGroupAssignments() {
  std::vector<AIGroupAssignment> out;
  if (!DB) return out;
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return Fail(groups.error());
  const auto configs = rawConfigs();
  for (const auto& g : *groups) {
    AIGroupAssignment a;
    a.GroupID = g.ID;
    a.GroupName = g.Name;
    a.ConfigID = SettingValue(*DB, AssignSetting(g.ID));
    for (const auto& c : configs) {
      // An assignment to a configuration that is gone keeps its ConfigID but gets an empty
      // ConfigName.
      if (!a.ConfigID.empty() && c.ID == a.ConfigID) a.ConfigName = c.Name;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// A blank config_id clears the assignment. Any other value must match a stored configuration
// exactly, spaces included.
Error AIService::AssignGroup(int64_t group_id, const std::string& config_id) {
  if (!DB || group_id <= 0) return Error::New("ai: no group");
  Error e;
  if (TrimSpace(config_id).empty()) {
    e = db::DeleteAppSetting(*DB, AssignSetting(group_id));
  } else {
    bool known = false;
    for (const auto& c : rawConfigs()) known = known || c.ID == config_id;
    if (!known) return Error::New("no such provider configuration");
    e = db::SetAppSetting(*DB, AssignSetting(group_id), config_id, false);
  }
  if (e) return e;
  enqueueAIAssignmentSync(group_id);
  return {};
}

// ---- Personas and directives.

Result<std::string> AIService::GetPersona(int64_t group_id) {
  if (!DB || group_id <= 0) return std::string();
  auto v = db::GetAppSetting(*DB, PersonaSetting(group_id));
  if (!v) return Fail(v.error());
  return v->value;
}

// Saves the trimmed text. Blank text is stored as an empty value, which enqueuePersonaSync sends
// as a deletion, and the directives derived from the old persona are then cleared. New text
// doesn't touch the directives; that is the work of DeriveDirectives.
Error AIService::SetPersona(int64_t group_id, const std::string& text) {
  if (!DB || group_id <= 0) return Error::New("ai: no group");
  const std::string persona = Trim(text);
  if (Error e = db::SetAppSetting(*DB, PersonaSetting(group_id), persona, false)) return e;
  enqueuePersonaSync(group_id);
  if (!persona.empty()) return {};
  auto all = db::ListDirectives(*DB, group_id);
  // The persona is already saved at this point, so a failed read of the directives isn't reported
  // as a failed save.
  if (!all) return {};
  bool derived = false;
  for (const auto& d : *all) derived = derived || d.Source == "persona";
  if (!derived) return {};
  if (Error e = db::ReplaceDirectives(*DB, group_id, {})) return e;
  enqueueDirectiveSync(group_id);
  return {};
}

// Asks the group's model to turn the persona into directives and stores them as a new set. With no
// persona, no model, a failed call or an unusable reply it returns success and leaves the stored
// set alone; only a failed store is returned as an error.
Error AIService::DeriveDirectives(const Context& ctx, int64_t group_id) {
  if (!DB || group_id <= 0) return {};
  auto persona = db::GetAppSetting(*DB, PersonaSetting(group_id));
  if (!persona || TrimSpace(persona->value).empty()) return {};
  auto model = Completer(group_id);
  if (!model) return {};
  llm::CompletionReq req;
  req.SystemPrompt = kDirectivePrompt;
  req.Messages = {{"user", "THE USER'S STANDING INSTRUCTION:\n\n" + Trim(persona->value)}};
  req.MaxTokens = 500;
  req.Temperature = 0.2;
  auto resp = model->Complete(ctx, req);
  if (!resp) {
    Logf("directives: derive failed (group %lld): %s", static_cast<long long>(group_id),
         resp.error().Message().c_str());
    return {};
  }
  auto parsed = ParseJSON(agent::extractJSON(resp->Content));
  if (!parsed || !parsed->is_object()) return {};
  std::vector<db::Directive> list;
  auto arr = parsed->find("directives");
  // A missing or null "directives" counts as an empty list and so clears the stored set, just as
  // {"directives":[]} does.
  if (arr != parsed->end() && !arr->is_null()) {
    if (!arr->is_array()) return {};
    for (const Json& d : *arr) {
      // One malformed entry discards the whole reply. Given [{"kind":"watch"},5], nothing is
      // stored and the previous set remains, since the replacement happens only after every entry
      // has been read.
      if (!d.is_object()) return {};
      db::Directive dir;
      // The first entry spells out the pair type so that the braced entries after it can take it.
      for (auto [field, dst] : {std::pair<const char*, std::string*>{"kind", &dir.Kind},
                                {"title", &dir.Title},
                                {"matcher", &dir.Matcher},
                                {"spec", &dir.Spec}}) {
        auto it = d.find(field);
        if (it == d.end() || it->is_null()) continue;
        if (!it->is_string()) return {};
        *dst = Trim(it->get<std::string>());
      }
      list.push_back(std::move(dir));
    }
  }
  if (Error e = db::ReplaceDirectives(*DB, group_id, list)) return e;
  enqueueDirectiveSync(group_id);
  return {};
}

Result<std::vector<db::Directive>> AIService::ListDirectives(int64_t group_id) {
  if (!DB || group_id <= 0) return std::vector<db::Directive>{};
  return db::ListDirectives(*DB, group_id);
}

// ---- Model clients.

std::shared_ptr<const llm::Completer> AIService::Completer(int64_t group_id) {
  // When set, Override answers for every group, with or without an assigned configuration.
  if (Override) return Override;
  auto config = configForGroup(group_id);
  // Callers must handle null, which means the group has no usable configuration. A missing key
  // doesn't stop the client from being built. Past this line DB is known to be set, because
  // configForGroup finds nothing without it.
  if (!config) return nullptr;
  const std::string key = readConfigKey(config->ID);
  std::string persona;
  if (auto p = db::GetAppSetting(*DB, PersonaSetting(group_id))) persona = p->value;
  std::vector<std::string> learnings;
  if (auto active = db::ListActiveLearnings(*DB, group_id)) {
    for (const auto& l : *active) learnings.push_back(Trim(l.Text));
  }
  return NewModelCompleter(config->BaseURL, config->Model, key, persona, learnings);
}

// Tries the values given, which need not be saved; id only serves to find the stored key when none
// is typed. Failures come back as OK false with a Message for the user, not as a failed Result.
Result<AITestResult> AIService::TestAIConfig(const std::string& id, const std::string& base_url,
                                             const std::string& model, const std::string& api_key) {
  AITestResult out;
  const std::string base = Trim(base_url), name = Trim(model);
  if (base.empty() || name.empty()) {
    out.Message = "An endpoint and a model are both required.";
    return out;
  }
  const std::string key = KeyFor(id, api_key);
  // Logs only whether there is a key, and passes the endpoint through RedactedBase before it is
  // written.
  Logf("ai: test base=%s model=%s hasKey=%s", llm::RedactedBase(base).c_str(), name.c_str(),
       key.empty() ? "false" : "true");
  llm::OpenAICompatible client;
  client.BaseURL = base;
  client.Model = name;
  client.APIKey = key;
  llm::CompletionReq req;
  req.Messages = {{"user", "Reply with the single word: ready"}};
  req.MaxTokens = 16;
  req.Temperature = 0;
  auto [ctx, cancel] = WithTimeout(Context(), kTestLimit);
  // A steady clock, so that a change of the system time during the call can't distort the latency.
  // The latency is filled in for failed calls too.
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Complete(ctx, req);
  out.LatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  cancel();
  if (!resp) {
    Logf("ai: test failed: %s", resp.error().Message().c_str());
    out.Message = WithoutLLMPrefix(resp.error().Message());
    // Covers an error with no text of its own: "llm: " alone is empty once the prefix is gone.
    if (TrimSpace(out.Message).empty()) out.Message = "the provider did not accept the request";
    return out;
  }
  out.OK = true;
  out.Message = "Connected.";
  out.Model = resp->Model;
  return out;
}

Result<std::vector<std::string>> AIService::ListAIModels(const std::string& id, const std::string& base_url,
                                                         const std::string& api_key) {
  const std::string base = Trim(base_url);
  if (base.empty()) return Fail(Error::New("an endpoint is required"));
  const std::string key = KeyFor(id, api_key);
  auto [ctx, cancel] = WithTimeout(Context(), kListLimit);
  auto models = llm::ListModels(ctx, base, key);
  cancel();
  if (!models) return Fail(Error::New(WithoutLLMPrefix(models.error().Message())));
  // Caches only for a saved configuration and a non-empty answer, so an empty reply doesn't wipe
  // the names ListAIConfigs shows. A failed cache write doesn't affect the returned list.
  if (!id.empty() && DB && !models->empty()) {
    Ignore(db::SetAppSetting(*DB, kModelsPrefix + id, DumpJSONTexts(*models), false));
  }
  return models;
}

// ---- Ranking.

Result<AIRankStatus> AIService::GetAIRankStatus(int64_t group_id, const std::vector<int64_t>& account_ids) {
  AIRankStatus out;
  if (!DB) return out;
  // The switch is shared by all groups, while the score below is worked out for the given group
  // and accounts.
  out.Applied = Trim(SettingValue(*DB, kRankSetting)) == "1";
  auto score = ScoreAskRanking(DB.get(), Asks.get(), group_id, account_ids);
  if (!score) return Fail(score.error());
  out.Score = std::move(*score);
  return out;
}

// Stores "0" when switched off and leaves the setting in place. The choice isn't queued for sync.
Error AIService::SetAIRankApplied(bool applied) {
  if (!DB) return Error::New("ai: no database");
  return db::SetAppSetting(*DB, kRankSetting, applied ? "1" : "0", false);
}

}  // namespace kestiva::services::ai

// A group's AI settings as the user's devices synced them: the assignment
// of a configuration to the group, the configurations, the persona and the
// active learnings, each found through the devices' UUID of the group, and
// the API key from the vault.
#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/keys/keys.h"
#include "core/netguard/netguard.h"
#include "core/services/ai/persona.h"
#include "server/internal/hubai/hubai.h"

namespace kestiva::server::hubai {

namespace {

void wipe(std::vector<uint8_t>& k) { std::fill(k.begin(), k.end(), uint8_t{0}); }

std::string_view keyView(const std::vector<uint8_t>& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

std::string jsonText(const Json& j, const char* member) {
  if (!j.is_object()) return "";
  auto it = j.find(member);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<const HubAI::nsCache> HubAI::openedRecords(const std::string& user, std::string_view key,
                                                           const std::string& ns) {
  auto head = host_->RecordsHead(user, ns);
  if (!head) return nullptr;
  const std::string ck = user + "|" + ns;
  {
    std::lock_guard lk(cacheMu_);
    auto it = cache_.find(ck);
    if (it != cache_.end() && it->second->head == *head) return it->second;
  }
  auto list = host_->Records(user, ns);
  if (!list) return nullptr;
  auto fresh = std::make_shared<nsCache>();
  fresh->head = *head;
  fresh->records.reserve(list->size());
  for (const auto& r : *list) {
    opened o;
    o.key = r.LogicalKey;
    o.deleted = r.Deleted;
    if (!r.Deleted && !r.Payload.empty()) {
      if (auto plain = keys::DecryptString(key, r.Payload)) {
        if (auto j = ParseJSON(*plain)) o.json = std::move(*j);
        o.plain = std::move(*plain);
      }
    }
    fresh->records.push_back(std::move(o));
  }
  // A write between the head and the read leaves the head behind the
  // records: the next call reads again, never the other way round.
  std::lock_guard lk(cacheMu_);
  cache_[ck] = fresh;
  return fresh;
}

std::optional<std::string> HubAI::recordPayload(const std::string& user, std::string_view key, const std::string& ns,
                                                const std::string& logical_key) {
  auto c = openedRecords(user, key, ns);
  if (!c) return std::nullopt;
  for (const auto& r : c->records) {
    if (r.key != logical_key) continue;
    if (r.deleted || !r.plain) return std::nullopt;
    return r.plain;
  }
  return std::nullopt;
}

std::vector<std::string> HubAI::learnings(const std::string& user, std::string_view key, const std::string& uuid) {
  std::vector<std::string> out;
  if (uuid.empty()) return out;
  auto c = openedRecords(user, key, "ai_learning");
  if (!c) return out;
  const std::string prefix = uuid + "|";
  for (const auto& r : c->records) {
    if (r.deleted || !r.json || !r.key.starts_with(prefix)) continue;
    if (jsonText(*r.json, "status") != "active") continue;
    std::string text(TrimSpace(jsonText(*r.json, "text")));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string HubAI::deviceGroupUUID(const AIUser& us, std::string_view key, int64_t group_id) {
  if (!us.db) return "";
  auto accounts = db::ListAccountsInGroup(*us.db, group_id);
  if (!accounts || accounts->empty()) return "";
  std::set<std::string> addresses;
  for (const auto& a : *accounts) addresses.insert(ToLowerASCII(TrimSpace(a.Email)));
  auto c = openedRecords(us.id, key, "cloud_account");
  if (!c) return "";
  for (const auto& r : c->records) {
    if (r.deleted || !r.json || !r.json->is_object()) continue;
    std::string email = ToLowerASCII(TrimSpace(jsonText(*r.json, "email")));
    if (email.empty()) email = ToLowerASCII(TrimSpace(r.key));
    if (!addresses.count(email)) continue;
    const std::string uuid = jsonText(*r.json, "group_uuid");
    if (!TrimSpace(uuid).empty()) return uuid;
  }
  return "";
}

std::string HubAI::openUserSecret(const std::string& user, const std::string& name) {
  return host_->OpenUserSecret(user, name);
}

namespace {

// What the user reads when the hub holds no model for the group: the
// records that name it come from Kestiva on the user's computer.
constexpr std::string_view kNoChoice =
    "No AI model has reached your sync server for these accounts yet. Choose one in Kestiva on your computer "
    "(Settings \xE2\x80\xBA AI) while sync is on; it comes here by itself.";
constexpr std::string_view kNoKey = "Your sync server cannot read your AI settings yet: it holds no data key for you.";

// The host of a model's base URL as written ("" when there is none).
std::string urlHost(std::string_view url) {
  url = TrimSpace(url);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.rfind(':') == std::string_view::npos ? url.size() : url.rfind(':')));
}

// A model's address the hub never dials: on the user's own computer or
// their local network, by its number or by a name kept for such places. A
// name that only resolves there is found out when the hub dials it.
bool localOnlyHost(const std::string& host) {
  const std::string h = ToLowerASCII(host);
  if (h.empty()) return false;
  if (const std::vector<uint8_t> ip = netguard::ParseIP(h); !ip.empty()) return !netguard::IsPublicIP(ip);
  for (std::string_view end : {".localhost", ".local", ".lan", ".home.arpa", ".internal"}) {
    if (h.ends_with(end)) return true;
  }
  return h == "localhost";
}

}  // namespace

std::string HubAI::noModelReason(const std::string& user, int64_t group_id) {
  std::string why;
  auto [cfg, found] = resolveAgentConfig(user, group_id, &why);
  if (!found) return why;
  if (const std::string host = urlHost(cfg.BaseURL); localOnlyHost(host)) {
    return "The AI model chosen in Kestiva runs at " + host +
           ", on your computer or your local network; your sync server uses only models at public addresses. "
           "Choose a model with a public address in Kestiva on your computer to ask from your phone.";
  }
  return "";
}

std::pair<ResolvedConfig, bool> HubAI::resolveAgentConfig(const std::string& user, int64_t group_id,
                                                          std::string* why) {
  ResolvedConfig out;
  if (why) *why = std::string(kNoChoice);
  if (user.empty() || group_id <= 0) return {out, false};
  auto us = host_->LoadedUser(user);
  if (!us || !us->dek) {
    if (why) *why = std::string(kNoKey);
    return {out, false};
  }
  std::vector<uint8_t> dek = us->dek();
  struct Wipe {
    std::vector<uint8_t>& k;
    ~Wipe() { wipe(k); }
  } w{dek};
  if (dek.size() != 32) {
    if (why) *why = std::string(kNoKey);
    return {out, false};
  }
  const std::string_view key = keyView(dek);
  const std::string uuid = deviceGroupUUID(*us, key, group_id);
  if (uuid.empty()) return {out, false};
  auto assignment = recordPayload(user, key, "ai_assignment", uuid);
  if (!assignment) return {out, false};
  auto aj = ParseJSON(*assignment);
  if (!aj) return {out, false};
  const std::string config_id = jsonText(*aj, "config_id");
  if (TrimSpace(config_id).empty()) return {out, false};
  auto configs = recordPayload(user, key, "ai_config", "configs");
  if (!configs) return {out, false};
  auto cj = ParseJSON(*configs);
  if (!cj || !cj->is_array()) return {out, false};
  const Json* chosen = nullptr;
  for (const Json& c : *cj) {
    if (!c.is_object()) return {out, false};
    if (!chosen && jsonText(c, "id") == config_id) chosen = &c;
  }
  if (!chosen) return {out, false};
  out.BaseURL = jsonText(*chosen, "baseUrl");
  out.Model = jsonText(*chosen, "model");
  if (TrimSpace(out.BaseURL).empty() || TrimSpace(out.Model).empty()) return {ResolvedConfig{}, false};
  out.APIKey = openUserSecret(user, "ai.cfgkey." + config_id);
  if (auto persona = recordPayload(user, key, "ai_persona", uuid)) {
    if (auto pj = ParseJSON(*persona)) out.Persona = jsonText(*pj, "text");
  }
  out.Learnings = learnings(user, key, uuid);
  if (why) why->clear();
  return {std::move(out), true};
}

CompleterPtr HubAI::makeCompleter(const ResolvedConfig& c) {
  if (completerFactory) return completerFactory(c);
  return services::ai::NewModelCompleter(c.BaseURL, c.Model, c.APIKey, c.Persona, c.Learnings);
}

CompleterPtr HubAI::groupCompleter(const std::string& user, int64_t group_id) {
  auto [cfg, found] = resolveAgentConfig(user, group_id);
  if (!found) return nullptr;
  return makeCompleter(cfg);
}

Result<HubAI::accountAI> HubAI::agentAccountCompleter(const std::string& user, const std::string& address) {
  if (!AgentEnabled()) return Fail(ErrAgentDisabled);
  auto us = host_->User(user);
  if (!us) return Fail(us.error());
  if (!*us || !(*us)->db) return Fail(Error::New("agent: no mail database for this user"));
  const std::string quoted = Quote(address);
  auto account = db::GetAccountByEmail(*(*us)->db, address);
  if (!account) return Fail(Wrap(std::string("agent: account ") + quoted, account.error()));
  auto [cfg, found] = resolveAgentConfig(user, account->GroupID);
  if (!found) return Fail(Error::New(std::string("agent: no AI config for account ") + quoted));
  CompleterPtr completer = makeCompleter(cfg);
  if (!completer) return Fail(Error::New(std::string("agent: AI off for account ") + quoted));
  return accountAI{*us, *account, std::move(completer)};
}

}  // namespace kestiva::server::hubai

#include "server/internal/hubai/lumbet_ai.h"

namespace kestiva::server::hubai {

namespace {

wire::LumbetSummary ToLumbet(const services::hubagent::InboxSummary& s) {
  return {s.Summary, s.Considered, s.Total, s.Scope};
}

}  // namespace

cloudsync::LumbetHubAI LumbetAI(const std::shared_ptr<HubAI>& ai, std::shared_ptr<AIHost> host) {
  std::weak_ptr<HubAI> weak = ai;
  cloudsync::LumbetHubAI out;
  out.HasModel = [weak](const std::string& user, int64_t group) {
    auto a = weak.lock();
    // A model at an address the hub never dials answers nothing here.
    return a && a->groupCompleter(user, group) != nullptr && a->noModelReason(user, group).empty();
  };
  out.NoModelReason = [weak](const std::string& user, int64_t group) {
    auto a = weak.lock();
    return a ? a->noModelReason(user, group) : std::string();
  };
  out.CachedSummary = [weak](const std::string& user,
                             int64_t group) -> std::optional<std::pair<std::string, wire::LumbetSummary>> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    auto hit = a->cachedSummary(user, group);
    if (!hit) return std::nullopt;
    return std::make_pair(hit->first, ToLumbet(hit->second));
  };
  out.CachedHighlights = [weak](const std::string& user, int64_t group) {
    auto a = weak.lock();
    return a ? a->cachedHighlights(user, group) : std::nullopt;
  };
  out.InboxSig = [weak, host](const std::string& user, int64_t group) {
    auto a = weak.lock();
    auto us = host->LoadedUser(user);
    return a && us ? a->inboxSig(*us, group) : std::string();
  };
  out.DirectiveSig = [weak, host](const std::string& user, int64_t group) {
    auto a = weak.lock();
    auto us = host->LoadedUser(user);
    return a && us ? a->directiveSig(*us, group) : std::string();
  };
  out.ProactiveAllowed = [weak](const std::string& user, const std::string& key) {
    auto a = weak.lock();
    return a && a->proactiveAllowed(user, key);
  };
  out.RefreshSummary = [weak, host](const Context& ctx, const std::string& user, int64_t group) -> Error {
    auto a = weak.lock();
    auto us = host->LoadedUser(user);
    if (!a || !us) return ErrProactiveBudget;
    auto got = a->hubSummary(ctx, us, user, group, a->groupCompleter(user, group), runTrigger::triggerProactive);
    return got ? Error() : got.error();
  };
  out.RefreshHighlights = [weak, host](const Context& ctx, const std::string& user, int64_t group) -> Error {
    auto a = weak.lock();
    auto us = host->LoadedUser(user);
    if (!a || !us) return ErrProactiveBudget;
    auto got = a->hubHighlights(ctx, us, user, group, a->groupCompleter(user, group), runTrigger::triggerProactive);
    return got ? Error() : got.error();
  };
  out.Caught = [weak, host](const std::string& user, int64_t group, TimePoint now) {
    std::vector<wire::LumbetCaught> caught;
    auto a = weak.lock();
    auto us = host->LoadedUser(user);
    if (!a || !us) return caught;
    for (const auto& c : a->lumbetCaught(*us, group, now)) {
      caught.push_back({c.PromptID, c.ThreadKey, c.EmailID, c.Watch, c.Said, c.Sender, c.Subject});
    }
    return caught;
  };
  out.MemoryWaiting = [weak, host](const std::string& user, int64_t group) -> int64_t {
    auto a = weak.lock();
    auto us = host->LoadedUser(user);
    if (!a || !us || !us->dek) return 0;
    std::vector<uint8_t> key = us->dek();
    if (key.empty()) return 0;
    const int64_t n = a->memoryWaiting(*us, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                       group);
    std::fill(key.begin(), key.end(), 0);
    return n;
  };
  return out;
}

}  // namespace kestiva::server::hubai

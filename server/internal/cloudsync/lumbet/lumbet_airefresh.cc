// The glance's AI text on the hub: a build reads the hub AI's caches only
// and notes when they are stale; a background refresh then runs the models
// within the proactive budget and, when it produced anything, asks for one
// more build.
#include "core/db/accounts/accounts.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"

namespace kestiva::server::cloudsync {

// ---- The AI refresh

void LumbetSnapshots::lumbetCachedAIHooks(const std::string& user_id, services::lumbet::LumbetSources& src,
                                          std::shared_ptr<std::atomic<bool>> wanted) {
  // The hooks below capture this copy, so a SetAI during a build cannot mix two sets of functions
  // within it.
  LumbetHubAI ai = currentAI();
  src.AIEnabled = [ai, user_id](int64_t group) { return ai.HasModel && ai.HasModel(user_id, group); };
  src.AIOff = [ai, user_id](int64_t group) { return ai.NoModelReason ? ai.NoModelReason(user_id, group) : std::string(); };
  // Raises the flag and never lowers it, so one stale text in any group is enough for the whole
  // build. The budget is asked only for a text that is not fresh, under a key such as "sum|u1|3"
  // for user u1 and group 3.
  auto stale = [ai, user_id, wanted](const std::string& prefix, const std::string& key, bool fresh) {
    if (!fresh && ai.ProactiveAllowed && ai.ProactiveAllowed(user_id, prefix + key)) wanted->store(true);
  };
  src.Summary = [ai, user_id, stale](const Context&, int64_t group) -> Result<wire::LumbetSummary> {
    const std::string key = user_id + "|" + std::to_string(group);
    const std::string sig = ai.InboxSig ? ai.InboxSig(user_id, group) : "";
    auto hit = ai.CachedSummary ? ai.CachedSummary(user_id, group) : std::nullopt;
    stale("sum|", key, hit && hit->first == sig);
    // A stale hit is still answered: a recap cached under "2|m8" while the inbox is at "3|m9" is
    // shown, and only the flag tells that it is old.
    if (hit) return hit->second;
    return Fail(Error::New(kProactiveBudgetUsed));
  };
  src.Highlights = [ai, user_id, stale](const Context&, int64_t group) -> Result<services::triage::InboxHighlightsResult> {
    const std::string key = user_id + "|" + std::to_string(group);
    // Highlights depend on the directives too: "3|m9" and "d1" give "3|m9|d1", so changed
    // directives alone make the cached ones stale.
    const std::string sig = (ai.InboxSig ? ai.InboxSig(user_id, group) : "") + "|" +
                            (ai.DirectiveSig ? ai.DirectiveSig(user_id, group) : "");
    auto hit = ai.CachedHighlights ? ai.CachedHighlights(user_id, group) : std::nullopt;
    stale("hl|", key, hit && hit->first == sig);
    if (hit) return hit->second;
    return Fail(Error::New(kProactiveBudgetUsed));
  };
}

void LumbetSnapshots::SetAI(LumbetHubAI ai) {
  std::lock_guard lock(aiMu_);
  AI = std::move(ai);
}

LumbetHubAI LumbetSnapshots::currentAI() {
  std::lock_guard lock(aiMu_);
  return AI;
}

void LumbetSnapshots::startLumbetAIRefresh(const std::string& user_id) {
  {
    std::lock_guard lock(lumbetMu);
    auto s = schedLocked(user_id);
    // Checked and claimed under one lock, so two starts cannot both pass. A default aiFailed means
    // no failure is on record.
    if (s->aiRunning) return;
    if (s->aiFailed != TimePoint{} && lumbet_.clock().Now() - s->aiFailed < kLumbetAIBackoff) return;
    s->aiRunning = true;
  }
  tasks_.Go("AI refresh", [this, user_id] {
    auto [refreshed, had_error] = refreshLumbetAI(user_id);
    {
      std::lock_guard lock(lumbetMu);
      auto s = schedLocked(user_id);
      s->aiRunning = false;
      // A run that failed in part but produced something sets no quiet period.
      if (had_error && !refreshed) s->aiFailed = lumbet_.clock().Now();
    }
    // aiRunning is already false here, so a refresh started as a result of this kick is not turned
    // away.
    if (refreshed) kickLumbetSnapshot(user_id);
  });
}

std::pair<bool, bool> LumbetSnapshots::refreshLumbetAI(const std::string& user_id) {
  // Does not load the user: one that is not loaded counts as neither refreshed nor failed, so no
  // quiet period starts.
  auto user = lumbet_.users()->User(user_id, false);
  if (!user || !user->DB) return {false, false};
  auto groups = db::ListAccountGroups(*user->DB);
  if (!groups) return {false, true};
  const LumbetHubAI ai = currentAI();
  bool refreshed = false, had_error = false;
  // A budget refusal is recognised by its message and leaves both flags alone. One success and one
  // real error set both.
  auto count = [&](const Error& e) {
    if (!e) {
      refreshed = true;
    } else if (e.Message() != kProactiveBudgetUsed) {
      had_error = true;
    }
  };
  for (const auto& g : *groups) {
    if (!ai.HasModel || !ai.HasModel(user_id, g.ID)) continue;
    // Each group gets its own deadline, shared by its two runs, so a slow group does not use up
    // the time of the next. The context derives from life_, so ending that ends the run as well.
    auto [ctx, cancel] = WithTimeout(life_, kLumbetAIDeadline);
    if (ai.RefreshSummary) count(ai.RefreshSummary(ctx, user_id, g.ID));
    if (ai.RefreshHighlights) count(ai.RefreshHighlights(ctx, user_id, g.ID));
    cancel();
  }
  if (had_error) lumbet_.snapshotLogf("lumbet: background AI refresh for %s had an error", user_id.c_str());
  return {refreshed, had_error};
}

}  // namespace kestiva::server::cloudsync

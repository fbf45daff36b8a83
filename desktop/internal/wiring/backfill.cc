/*
 * Turns the services present in SyncedFeatures into named backfillers for the cross-device engine,
 * and hands their resends to background tasks. InstallBackfillers sorts them into two lists, and
 * StartResends gives each resend a task of its own through the start callback. Both leave out a
 * service whose pointer is null. The stored functions hold plain pointers, so the services must
 * outlive the engine's lists and the tasks.
 */
#include "desktop/internal/wiring/backfill.h"

#include <memory>

#include "core/base/log.h"
#include "core/services/accounts/account_service.h"
#include "core/services/actionbox/service.h"
#include "core/services/ai/ai_service.h"
#include "core/services/ai/ask_score.h"
#include "core/services/crossdevice/service.h"
#include "core/services/email/clip_service.h"
#include "core/services/learning/learning.h"
#include "core/services/mcp/mcp_service.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/profile.h"
#include "core/services/tabs/bundles/bundles.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "core/services/tabs/manage/synced.h"
#include "core/services/watch/watch_service.h"

namespace kestiva::wiring {

namespace cd = services::crossdevice;

namespace {

using List = std::vector<std::shared_ptr<cd::SyncBackfiller>>;

// S is named at each call because it can't be deduced from a lambda passed as a std::function;
// naming it lets the lambda convert.
template <class S>
void Add(List& list, const char* name, S* service, std::function<Error(S&)> fn) {
  if (!service) return;
  list.push_back(std::make_shared<cd::FuncBackfiller>(name, [service, fn] { return fn(*service); }));
}

}  // namespace

void InstallBackfillers(cd::CrossDeviceSyncService& engine, const SyncedFeatures& f) {
  List head, tail;
  Add<services::accounts::AccountService>(head, "accounts", f.accounts, [](auto& s) { return s.BackfillSync(); });
  Add<services::tabs::SplitInboxService>(head, "tabs", f.tabs, [](auto& s) -> Error {
    // A tab service without a database is skipped with an empty Error, which counts as success.
    if (!s.DB) return {};
    return services::tabs::backfillSync(*s.DB, s.Metasync.get());
  });
  Add<services::senders::SenderPreferenceService>(head, "sender decisions", f.sender_prefs,
                                                  [](auto& s) { return s.BackfillSync(); });
  Add<services::ai::AIService>(head, "ai", f.ai, [](auto& s) { return s.BackfillSync(); });
  Add<services::learning::LearningService>(head, "learnings", f.learning, [](auto& s) { return s.BackfillSync(); });
  Add<services::mcp::MCPService>(head, "connectors", f.connectors, [](auto& s) { return s.BackfillSync(); });
  Add<services::watch::WatchService>(head, "watches", f.watches, [](auto& s) { return s.BackfillSync(); });
  Add<services::email::ClipService>(head, "clips", f.clips, [](auto& s) { return s.BackfillSync(); });

  Add<services::operations::SyncedChanges>(tail, "message state", f.messages,
                                           [](auto& s) { return s.backfillSync(); });
  // f is copied in, since the function may run after this call's reference is gone.
  Add<services::actionbox::ActionBoxService>(tail, "ask answers", f.action_box, [f](auto& s) -> Error {
    // Both steps run even if the first fails; when both fail, the error of the first is returned.
    Error states = s.BackfillSync();
    Error verdicts = f.db ? services::ai::BackfillAskFeedback(*f.db, f.out) : Error();
    return states ? states : verdicts;
  });
  Add<services::senders::SenderProfileService>(tail, "sender profiles", f.sender_profiles,
                                               [](auto& s) { return s.BackfillSync(); });
  Add<services::tabs::BundlesService>(tail, "bundle rules", f.bundles, [](auto& s) { return s.BackfillSync(); });
  // Assigned, not appended, so a second call replaces both lists.
  engine.Backfillers = std::move(head);
  engine.TailBackfillers = std::move(tail);
}

void StartResends(const SyncedFeatures& f, const BackgroundStart& start) {
  auto run = [&start](const char* name, std::function<Result<bool>()> fn) {
    // The task may run after this function returns, so it owns fn; name is kept as a pointer and
    // must point to a string that lasts, as the literals below do.
    start(std::string("resend ") + name, [name, fn = std::move(fn)](const Context&) {
      auto r = fn();
      // A failure is only logged and the bool is not looked at, so one failed resend doesn't stop
      // the others.
      if (!r) Logf("crossdevice: resend of %s: %s", name, r.error().Message().c_str());
    });
  };
  if (auto* t = f.tabs) run("the tab setup", [t] { return t->ResendSplitInboxSetupOnce(); });
  if (auto* a = f.accounts) {
    run("account aliases", [a] { return a->ResendAccountAliasesOnce(); });
    run("compose settings", [a] { return a->ResendComposeSettingsOnce(); });
  }
  if (auto* ai = f.ai) run("persona directives", [ai] { return ai->ResendDirectivesOnce(); });
  if (auto* b = f.bundles) run("bundle rules", [b] { return b->ResendBundleRulesOnce(); });
}

}  // namespace kestiva::wiring

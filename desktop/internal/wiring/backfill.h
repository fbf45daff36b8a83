// What the program re-publishes for the user's other devices when
// cross-device sync is switched on (and after this device joined a hub):
// the feature services' backfills in the engine's two ordered lists, and
// the resend-once routines each start runs in the background.
#pragma once

#include <functional>
#include <string>

#include "core/base/context.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::services {
namespace accounts {
class AccountService;
}
namespace actionbox {
class ActionBoxService;
}
namespace ai {
class AIService;
}
namespace crossdevice {
class CrossDeviceSyncService;
}
namespace email {
class ClipService;
}
namespace learning {
class LearningService;
}
namespace mcp {
class MCPService;
}
namespace operations {
class SyncedChanges;
}
namespace outbox {
class RecordOutbox;
}
namespace senders {
class SenderPreferenceService;
class SenderProfileService;
}
namespace tabs {
class BundlesService;
class SplitInboxService;
}
namespace watch {
class WatchService;
}
}  // namespace kestiva::services

namespace kestiva::wiring {

// The services that own synced settings; an absent one is left out.
struct SyncedFeatures {
  db::Database* db = nullptr;
  services::outbox::RecordOutbox* out = nullptr;  // the ask verdicts' outbox
  services::accounts::AccountService* accounts = nullptr;
  services::tabs::SplitInboxService* tabs = nullptr;
  services::senders::SenderPreferenceService* sender_prefs = nullptr;
  services::ai::AIService* ai = nullptr;
  services::learning::LearningService* learning = nullptr;
  services::mcp::MCPService* connectors = nullptr;
  services::watch::WatchService* watches = nullptr;
  services::email::ClipService* clips = nullptr;
  services::operations::SyncedChanges* messages = nullptr;
  services::actionbox::ActionBoxService* action_box = nullptr;
  services::senders::SenderProfileService* sender_profiles = nullptr;
  services::tabs::BundlesService* bundles = nullptr;
};

// Fills the engine's Backfillers (accounts, tabs, sender decisions, AI
// settings, learnings, connectors, watches, clips) and TailBackfillers
// (per-message state, ask answers, sender profiles, bundle rules), in that
// order, replacing what they held.
void InstallBackfillers(services::crossdevice::CrossDeviceSyncService& engine, const SyncedFeatures& f);

using BackgroundStart = std::function<void(const std::string& name, std::function<void(const Context&)> fn)>;
// Starts each resend-once routine (tab setup, aliases, compose settings,
// persona directives, bundle rules) in a task of its own; a failure is
// logged and the routine runs again at the next start.
void StartResends(const SyncedFeatures& f, const BackgroundStart& start);

}  // namespace kestiva::wiring

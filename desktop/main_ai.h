// The AI and connectors area of the program (main_ai.cc): the AI engine
// and every service over it. main.cc holds the area for the whole run and
// binds its services.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/services/actionbox/service.h"
#include "core/services/actionbox/suggestions.h"
#include "core/services/actionbox/tags.h"
#include "core/services/agentactions/actions.h"
#include "core/services/agentactions/tools.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/export/export.h"
#include "core/services/intent/intent.h"
#include "core/services/mcp/mcp_service.h"
#include "core/services/replydraft/replydraft.h"
#include "core/services/work/work_service.h"
#include "desktop/internal/agentctl/wiring.h"
#include "desktop/main_wiring.h"

namespace kestiva {
namespace services::calendar {
class CalendarService;
class RSVPService;
}  // namespace services::calendar
namespace services::content {
class ContentService;
}
namespace services::edition {
class EditionService;
}
namespace services::email {
class EmailService;
}
namespace services::hubclient {
class HubSession;
}
namespace services::senders {
class SenderProfileService;
}
namespace services::tabs {
class SplitInboxService;
}
namespace services::watch {
class WatchService;
}
}  // namespace kestiva

namespace kestiva::desktop {

// The area's services, in the order they are made (and go in reverse).
struct AIArea {
  // The action box ("needs you") and the tags it reads.
  std::shared_ptr<services::actionbox::ActionBoxService> action_box;
  services::actionbox::TagReader tag_reader;
  // The AI engine: settings, learnings, their distiller and the control.
  agentctl::AIWiring wiring;
  std::shared_ptr<services::senders::SenderProfileService> sender_profiles;
  services::actionbox::InboxSuggestions inbox_suggestions;
  // Started with the window.
  std::jthread learning_distiller;
  services::exports::ExportService exporter;
  services::mcp::MCPService connectors;
  services::assistant::EmailAskService assistant;
  std::shared_ptr<services::work::WorkService> work_items;
  std::shared_ptr<services::agentactions::AgentActionService> agent_actions;
  services::replydraft::ReplyDraftService reply_drafts;
  services::intent::CommandIntentService intent;
};

struct AIDeps {
  std::shared_ptr<db::Database> database;
  std::string data_dir;
  std::shared_ptr<services::content::ContentService> content;
  std::shared_ptr<services::tabs::SplitInboxService> tabs;
  std::shared_ptr<services::crossdevice::MetasyncService> metasync;
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice;
  std::shared_ptr<events::Emitter> events;
  services::edition::EditionService* edition;
  services::email::EmailService* email;
  std::shared_ptr<services::watch::WatchService> watches;
  std::shared_ptr<services::hubclient::HubSession> calendar_session;
  std::shared_ptr<services::calendar::CalendarService> calendar;
  std::shared_ptr<services::calendar::RSVPService> rsvp;
  const std::atomic<shell::App*>* app;
};

// Makes the area's services in `a` (which stays where it is: their hooks
// point into it) and hooks them to the rest of the program: the edition's
// AI, the watches' model, the watch prompts from other devices, the
// assistant's calendar and to-do tools.
void WireAI(AIArea& a, const AIDeps& d);

}  // namespace kestiva::desktop

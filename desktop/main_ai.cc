// The AI and connectors area of the program: no model until the user saves
// and assigns an endpoint in Settings › AI.
#include "desktop/main_ai.h"

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/agentactions/calendar_tools.h"
#include "core/services/agentactions/tool_host.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/wire.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/content/content_service.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"
#include "core/services/edition/ai.h"
#include "core/services/edition/service.h"
#include "core/services/email/email_service.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/hubclient/requester.h"
#include "core/services/senders/features.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "core/services/watch/watch_service.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/wiring/senders.h"

namespace kestiva::desktop {

void WireAI(AIArea& a, const AIDeps& d) {
  // The area's services under their own names.
  auto& action_box = a.action_box;
  auto& tag_reader = a.tag_reader;
  auto& ai = a.wiring;
  auto& sender_profiles = a.sender_profiles;
  auto& inbox_suggestions = a.inbox_suggestions;
  auto& exporter = a.exporter;
  auto& connectors = a.connectors;
  auto& assistant = a.assistant;
  auto& work_items = a.work_items;
  auto& agent_actions = a.agent_actions;
  auto& reply_drafts = a.reply_drafts;
  auto& intent = a.intent;

  // The action box ("needs you"): its answers travel through the outbox, and
  // a listing refreshes stale sender features in the background.
  action_box = std::make_shared<services::actionbox::ActionBoxService>();
  action_box->DB = d.database;
  action_box->Metasync = d.metasync;
  action_box->Features = std::make_shared<services::senders::SenderFeatureService>();
  action_box->Features->DB = d.database;
  tag_reader.DB = d.database;
  agentctl::AIWiringDeps ai_deps;
  ai_deps.db = d.database;
  ai_deps.bodies = [content = d.content](const Context& ctx, const std::vector<std::string>& ids) {
    auto r = content->EnsureBodies(ctx, ids);
    return agent::BodyResult{r.Requested, r.AlreadyHad, r.Fetched, r.Failed, r.Skipped};
  };
  ai_deps.recategorize = d.tabs->LearningHook();
  ai_deps.sender_context = wiring::SenderContextBlocks();
  ai_deps.metasync = d.metasync;
  ai_deps.asks = action_box;
  ai = agentctl::WireAI(ai_deps);
  // AI keys (and below, connector tokens) reach the user's other devices
  // through the hub's secret store.
  ai.ai->Hub = services::crossdevice::HubSecretsOf(d.crossdevice);
  // The edition AI: the hub's outputs applied to every edition when the
  // group has a model, asked for over the hub's agent route.
  d.edition->EditionAIEnabled = [ai_service = ai.ai](int64_t group) {
    return ai_service && ai_service->Completer(group) != nullptr;
  };
  d.edition->EditionAI = services::edition::DeviceEditionAIHook(d.edition->EditionAIEnabled, d.database);
  d.edition->Hub = std::make_shared<services::edition::HubAgent>(
      std::make_shared<services::hubclient::HubRequester>(d.calendar_session));
  // Sender profiles, the reader's sender panel and its tidy-up offers.
  sender_profiles =
      wiring::SenderProfiles({d.database, d.data_dir, ai.ai, [app_ptr = d.app](const std::string& url) -> Error {
                                shell::App* a = app_ptr->load();
                                return a ? a->OpenURL(url) : Error::New("open url: the window is not running");
                              }});
  sender_profiles->Metasync = d.metasync;
  inbox_suggestions.DB = d.database;
  inbox_suggestions.Profiles = sender_profiles.get();
  inbox_suggestions.Features = action_box->Features;

  exporter.DB = d.database;
  exporter.FileStore = &*d.content->Files;
  exporter.EnsureBodies = [content = d.content](const Context& ctx, const std::vector<std::string>& ids) {
    return content->EnsureBodies(ctx, ids);
  };

  // The user's MCP connectors.
  connectors.DB = d.database;
  connectors.Metasync = d.metasync;
  connectors.CrossDevice = ai.ai->Hub;
  connectors.Root = [] { return services::BackgroundContext(); };
  connectors.OpenBrowser = [app_ptr = d.app](const std::string& url) -> Error {
    shell::App* a = app_ptr->load();
    return a ? a->OpenURL(url) : Error::New("open url: the window is not running");
  };

  // The assistant over each group's mail: the group's model through the AI
  // settings, the hub's agent routes for a group whose mail the hub syncs,
  // and decisions to the user's other devices.
  assistant.DB = d.database;
  assistant.Metasync = d.metasync;
  assistant.CompleterFor = [ai_service = ai.ai](int64_t group_id) -> std::shared_ptr<const agent::llm::Completer> {
    return ai_service ? ai_service->Completer(group_id) : nullptr;
  };
  {
    // One client for every hub AI call: through the router (sealed to a
    // remote hub), each answer awaited up to 60 s.
    auto agent_requester = std::make_shared<services::hubclient::HubRequester>(d.crossdevice);
    agent_requester->SetRequestLimit(std::chrono::seconds(60));
    assistant.Cross = std::make_shared<services::hubagent::HubAgent>(std::move(agent_requester));
  }
  if (ai.control)
    ai.control->Cross = std::make_shared<services::hubagent::HubThreadSummary>(d.database, assistant.Cross);
  assistant.MCP = &connectors;
  assistant.Learning = ai.learning.get();
  assistant.EnsureBodies = [content = d.content](const Context& ctx, const std::vector<std::string>& ids) {
    content->EnsureBodies(ctx, ids);
  };
  assistant.NudgeLearning = [distiller = ai.distiller](int64_t group_id) {
    if (distiller) distiller->nudge(group_id);
  };
  d.watches->CompleterFor = assistant.CompleterFor;
  d.watches->Persona = [ai_service = ai.ai](int64_t group_id) -> Result<std::string> {
    if (!ai_service) return std::string();
    return ai_service->GetPersona(group_id);
  };
  d.watches->Metasync = d.metasync;
  d.watches->NudgeDistiller = assistant.NudgeLearning;
  d.watches->Cross = assistant.Cross;
  {
    using Outcome = services::crossdevice::CrossDeviceSyncService::ApplyOutcome;
    d.crossdevice->InstallApplier("watch_prompt", [db = d.database](const metasync::SyncRecord& r) {
      // The key is the group's identifier, the scope, the key and the
      // text's hash; the group must be known here.
      std::string uuid = r.LogicalKey.substr(0, r.LogicalKey.find('|'));
      auto group = db::GroupIDByUUID(*db, uuid);
      if (!group) return Outcome::kFailed;
      if (!*group) return Outcome::kHeld;
      Error e = services::watch::ApplySyncedWatchPrompt(db.get(), **group, r.Payload, r.Deleted);
      if (e) {
        Logf("crossdevice: apply watch_prompt %s: %s", r.LogicalKey.c_str(), e.Message().c_str());
        return Outcome::kFailed;
      }
      return Outcome::kApplied;
    });
  }
  // The assistant's calendar and to-do tools, and other people's free/busy
  // through the hub, for questions and work items alike.
  {
    services::agentactions::ActionToolDeps deps;
    deps.Invitation = [email = d.email](const std::string& id) { return email->GetEmailInvitation(id); };
    deps.Zones = [cal = d.calendar] { return cal->zones(); };
    services::agentactions::RegisterActionTools(services::agenttools::ToolRegistry::Default(), std::move(deps));
    auto host = std::make_shared<services::agentactions::CalendarToolHost>();
    host->Calendar = d.calendar;
    host->HubURL = [cal = d.calendar] { return cal->Hub ? cal->Hub->session().BaseURL() : std::string(); };
    assistant.ToolHost = host;
  }
  // Background work items over the same model, tools, connectors and hub;
  // their workers stop before the database closes.
  work_items = std::make_shared<services::work::WorkService>();
  work_items->DB = d.database;
  work_items->CompleterFor = assistant.CompleterFor;
  work_items->MCP = &connectors;
  work_items->Emit = [events = d.events](const std::string& name, const nlohmann::json& payload) {
    events->Emit(name, payload);
  };
  work_items->ToolHost = assistant.ToolHost;
  work_items->Cross = assistant.Cross;
  work_items->ToolDeps.working_zone = [](db::Database& db, int64_t, const std::string& hint) {
    return services::calendar::LoadWorkingHours(&db, hint, RealClock().Now()).first.EffectiveTimeZone;
  };
  // Approved proposals are carried out through the calendar's services and
  // recorded as the assistant's feedback.
  agent_actions = std::make_shared<services::agentactions::AgentActionService>();
  {
    auto tools = std::make_shared<services::agentactions::CalendarServiceTools>();
    tools->Service = d.calendar;
    tools->RSVP = [email = d.email, rsvp = d.rsvp](const std::string& email_id,
                                                   const std::string& answer) -> Result<nlohmann::ordered_json> {
      auto inv = email->GetEmailInvitation(email_id);
      if (!inv) return Fail(Error::New("this email carries no invitation"));
      if (!inv->Answerable) {
        std::string why = inv->UnanswerableReason.empty() ? "cancelled or over" : inv->UnanswerableReason;
        return Fail(Error::New("Kestiva cannot answer this invitation (" + why + ")"));
      }
      if (!rsvp) return Fail(Error::New("calendar service not ready"));
      services::calendar::SendCalendarRSVPRequest req{inv->AccountID, inv->ICalUID, inv->RecurrenceID, answer};
      auto sent = rsvp->SendCalendarRSVP(&req);
      if (!sent) return Fail(sent.error());
      return services::calendar::RSVPResultJSON(*sent);
    };
    agent_actions->DB = d.database;
    agent_actions->Calendar = tools;
    agent_actions->RecordFeedback = [&assistant](int64_t group_id, const std::string& sender,
                                                 const std::string& email_id, const std::string& action,
                                                 const std::string& detail) {
      return assistant.RecordFeedback(group_id, sender, email_id, action, detail);
    };
  }
  // Reply drafts from the open message, with the same model and hub.
  reply_drafts.DB = d.database;
  reply_drafts.CompleterFor = assistant.CompleterFor;
  reply_drafts.Cross = assistant.Cross;
  reply_drafts.EnsureBodies = [content = d.content](const Context& ctx, const std::vector<std::string>& ids) -> Error {
    content->EnsureBodies(ctx, ids);  // a body that could not be fetched is left out of the prompt
    return Error();
  };
  // The plain-language command palette of the open message.
  intent.CompleterFor = assistant.CompleterFor;
  intent.DB = d.database;
  intent.Cross = assistant.Cross;
  // An opened edition issue shown with AI help is the assistant's feedback.
  d.edition->RecordFeedback = [&assistant](int64_t group_id, const std::string& sender, const std::string& email_id,
                                           const std::string& action, const std::string& detail) {
    Ignore(assistant.RecordFeedback(group_id, sender, email_id, action, detail));
  };
}

}  // namespace kestiva::desktop

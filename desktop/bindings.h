// The services bound to the frontend, in one list that both the program and
// the client generator use, so the page's client always matches.
#pragma once

#include "core/base/error.h"

namespace kestiva::shell {
class App;
class Registry;
}  // namespace kestiva::shell

namespace kestiva::uiloop {
class UILiveness;
}  // namespace kestiva::uiloop

namespace kestiva::services::accounts {
class AccountService;
}  // namespace kestiva::services::accounts
namespace kestiva::services::autoconfig {
class AutoconfigService;
class IMAPService;
}  // namespace kestiva::services::autoconfig
namespace kestiva::services::sync {
class SyncService;
}  // namespace kestiva::services::sync
namespace kestiva::services::allowlist {
class AllowList;
}  // namespace kestiva::services::allowlist
namespace kestiva::services::sync::history {
class HistoryService;
}  // namespace kestiva::services::sync::history
namespace kestiva::services::tabs {
class SplitInboxService;
class BundlesService;
}  // namespace kestiva::services::tabs

namespace kestiva::services::email {
class EmailService;
class ClipService;
}  // namespace kestiva::services::email
namespace kestiva::services::mailbox {
class MailboxActions;
class ActionService;
}  // namespace kestiva::services::mailbox
namespace kestiva::services::send {
class SendService;
class DraftService;
}  // namespace kestiva::services::send
namespace kestiva::services::search {
class SearchService;
}  // namespace kestiva::services::search
namespace kestiva::services::content {
class ContentService;
}  // namespace kestiva::services::content
namespace kestiva::services::exports {
class ExportService;
}  // namespace kestiva::services::exports
namespace kestiva::tray {
class TrayService;
}  // namespace kestiva::tray
namespace kestiva::services::monitoring {
class MonitoringService;
}  // namespace kestiva::services::monitoring
namespace kestiva::views {
class Service;
}  // namespace kestiva::views
namespace kestiva::services::mcp {
class MCPService;
}  // namespace kestiva::services::mcp
namespace kestiva::appservices {
class SettingsService;
class TasksService;
class LocalPushService;
class DebugLogger;
}  // namespace kestiva::appservices

namespace kestiva::services::ai {
class AIService;
}  // namespace kestiva::services::ai
namespace kestiva::services::learning {
class LearningService;
}  // namespace kestiva::services::learning
namespace kestiva::agentctl {
class Service;
}  // namespace kestiva::agentctl
namespace kestiva::services::assistant {
class EmailAskService;
}  // namespace kestiva::services::assistant
namespace kestiva::services::replydraft {
class ReplyDraftService;
}  // namespace kestiva::services::replydraft
namespace kestiva::services::intent {
class CommandIntentService;
}  // namespace kestiva::services::intent
namespace kestiva::services::calendar {
class AgendaService;
class CalendarService;
class EventReminderService;
class RSVPService;
}  // namespace kestiva::services::calendar
namespace kestiva::services::edition {
class EditionService;
}  // namespace kestiva::services::edition
namespace kestiva::services::hubimages {
class ImagePrivacyService;
}  // namespace kestiva::services::hubimages
namespace kestiva::services::receipts {
class ReceiptsService;
}  // namespace kestiva::services::receipts
namespace kestiva::services::senders {
class SenderPreferenceService;
class SenderProfileService;
class VIPNotifier;
}  // namespace kestiva::services::senders
namespace kestiva::services::crossdevice {
class CrossDeviceSyncService;
}  // namespace kestiva::services::crossdevice
namespace kestiva::services::actionbox {
class ActionBoxService;
class InboxSuggestions;
class TagReader;
}  // namespace kestiva::services::actionbox

namespace kestiva::services::watch {
class WatchService;
}  // namespace kestiva::services::watch
namespace kestiva::services::agentactions {
class AgentActionService;
}  // namespace kestiva::services::agentactions
namespace kestiva::services::work {
class WorkService;
}  // namespace kestiva::services::work

namespace kestiva::services::update {
class UpdateService;
}  // namespace kestiva::services::update
namespace kestiva::services::shellaudit {
class LumbetShellAuditService;
}  // namespace kestiva::services::shellaudit
namespace kestiva::services::lumbet {
class LumbetService;
}  // namespace kestiva::services::lumbet

namespace kestiva::desktop {

// The services that the program made; a null one is still bound, and its
// methods answer that it is not running, so the page's client always lists
// every method.
struct BoundServices {
  services::accounts::AccountService* accounts = nullptr;
  services::autoconfig::AutoconfigService* autoconfig = nullptr;
  services::autoconfig::IMAPService* imap = nullptr;
  services::sync::SyncService* sync = nullptr;
  // The sync service's allow-list operations are this service's.
  services::allowlist::AllowList* allowlist = nullptr;
  services::tabs::SplitInboxService* tabs = nullptr;
  services::tabs::BundlesService* bundles = nullptr;
  // The mail service's methods come from three classes: the read side,
  // the mailbox actions and the message content.
  services::email::EmailService* email = nullptr;
  services::mailbox::MailboxActions* mailbox = nullptr;
  services::content::ContentService* content = nullptr;
  services::email::ClipService* clips = nullptr;
  services::mailbox::ActionService* actions = nullptr;
  services::search::SearchService* search = nullptr;
  tray::TrayService* tray = nullptr;
  appservices::SettingsService* settings = nullptr;
  appservices::TasksService* tasks = nullptr;
  appservices::LocalPushService* local_push = nullptr;
  services::monitoring::MonitoringService* monitoring = nullptr;
  views::Service* views = nullptr;
  appservices::DebugLogger* debug_log = nullptr;
  services::sync::history::HistoryService* history = nullptr;
  services::send::SendService* send = nullptr;
  services::send::DraftService* drafts = nullptr;
  services::exports::ExportService* exports = nullptr;
  services::ai::AIService* ai = nullptr;
  services::learning::LearningService* learning = nullptr;
  agentctl::Service* agentctl = nullptr;
  services::mcp::MCPService* mcp = nullptr;
  services::calendar::AgendaService* agenda = nullptr;
  services::calendar::CalendarService* calendar = nullptr;
  services::calendar::EventReminderService* reminders = nullptr;
  // Bound as the mail service's SendCalendarRSVP.
  services::calendar::RSVPService* rsvp = nullptr;
  services::update::UpdateService* update = nullptr;
  // Bound as the phone companion's LumbetShellAudit.
  services::shellaudit::LumbetShellAuditService* shell_audit = nullptr;
  // The phone companion's switch, status, responder and pairing.
  services::lumbet::LumbetService* lumbet = nullptr;
  services::assistant::EmailAskService* ask = nullptr;
  services::replydraft::ReplyDraftService* reply_drafts = nullptr;
  services::intent::CommandIntentService* intent = nullptr;
  // Bound as the mail service's edition and receipts methods.
  services::edition::EditionService* edition = nullptr;
  services::receipts::ReceiptsService* receipts = nullptr;
  // Bound as the mail service's image privacy methods.
  services::hubimages::ImagePrivacyService* image_privacy = nullptr;
  services::senders::SenderPreferenceService* senders = nullptr;
  services::senders::VIPNotifier* vip = nullptr;
  services::senders::SenderProfileService* sender_profiles = nullptr;
  services::crossdevice::CrossDeviceSyncService* crossdevice = nullptr;
  services::actionbox::ActionBoxService* actionbox = nullptr;
  // Bound as the handle service's tag chips and due marks.
  services::actionbox::TagReader* tag_reader = nullptr;
  services::watch::WatchService* watches = nullptr;
  services::work::WorkService* work = nullptr;
  services::agentactions::AgentActionService* agent_actions = nullptr;
  // Bound as the sender profiles' inbox suggestions.
  services::actionbox::InboxSuggestions* inbox_suggestions = nullptr;
};

// app is null when only the method list is wanted.
// Registers every bound service. `liveness` may be null (the client
// generator binds without a running program).
Error BindServices(shell::Registry& registry, shell::App* app, uiloop::UILiveness* liveness,
                   const BoundServices& services = {});

}  // namespace kestiva::desktop

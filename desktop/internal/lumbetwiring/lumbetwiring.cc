/*
 * Assembles the phone companion service and the shell audit by filling their fields and callbacks
 * from the desktop's services. A command goes through a callback to the service behind it, and the
 * answer is copied into the companion's own types, with errors passed on unchanged. Callbacks are
 * set only for services that are present. Those given as shared pointers are kept alive by their
 * callbacks, while the assistant, email and send services are captured as raw pointers and must
 * outlive the result.
 */
#include "desktop/internal/lumbetwiring/lumbetwiring.h"

#include "core/services/assistant/ask_service.h"
#include "core/services/content/content_service.h"
#include "core/services/crossdevice/service.h"
#include "core/services/email/email_service.h"
#include "core/services/lumbet/crossdevice_link.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/send/send.h"

namespace kestiva::desktop::lumbetwiring {

using services::lumbet::LumbetAskAnswer;
using services::lumbet::LumbetBody;

namespace {

// The audit's schedule is a background task that may end after the
// program's own services went: it never keeps the cross-device service.
class CrossDeviceShellTarget final : public services::shellaudit::ShellAuditTarget {
 public:
  explicit CrossDeviceShellTarget(std::weak_ptr<services::crossdevice::CrossDeviceSyncService> cross)
      : cross_(std::move(cross)) {}
  // Locks the weak pointer for the length of one call, so the service cannot go away between
  // reading its mode and its relay address. Once it is gone the answer is nullopt.
  std::optional<services::shellaudit::DeviceSync> DeviceSyncMode() override {
    auto cross = cross_.lock();
    if (!cross) return std::nullopt;
    const auto m = cross->DeviceSyncMode();
    return services::shellaudit::DeviceSync{m.mode, m.hub_id, cross->RelayURL, m.url.empty()};
  }

 private:
  std::weak_ptr<services::crossdevice::CrossDeviceSyncService> cross_;
};

}  // namespace

std::shared_ptr<services::shellaudit::LumbetShellAuditService> MakeShellAudit(
    std::shared_ptr<db::Database> db, std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice,
    std::shared_ptr<events::Emitter> events) {
  auto svc = std::make_shared<services::shellaudit::LumbetShellAuditService>();
  svc->DB = std::move(db);
  // The target stores only a weak reference; without a service, Target stays unset.
  if (crossdevice) svc->Target = std::make_shared<CrossDeviceShellTarget>(crossdevice);
  svc->Events = std::move(events);
  return svc;
}

std::shared_ptr<services::lumbet::LumbetService> MakeLumbetService(const Deps& d) {
  auto svc = std::make_shared<services::lumbet::LumbetService>();
  svc->DB = d.db;
  if (d.crossdevice) svc->Link = services::lumbet::CrossDeviceHubLink(d.crossdevice);
  svc->Builder = std::make_shared<services::lumbet::LumbetBuilder>();
  // The builder reads the same database as the service itself.
  svc->Builder->DB = d.db;
  services::lumbet::LumbetSources& src = svc->Builder->Sources;
  src.DueMarks = services::lumbet::DueMarksFromTags;
  src.ActionBox = d.action_box;
  if (auto* ask = d.assistant) {
    // CompleterFor is looked up at each call, so a completer that appears or goes later changes
    // the answer without rebuilding the service. An unset CompleterFor counts as no AI.
    src.AIEnabled = [ask](int64_t group_id) { return ask->CompleterFor && ask->CompleterFor(group_id) != nullptr; };
    src.AskSummary = [ask](const Context& ctx, int64_t group_id, bool refresh) -> Result<wire::LumbetSummary> {
      auto got = ask->SummarizeInbox(ctx, group_id, refresh);
      if (!got) return Fail(got.error());
      return wire::LumbetSummary{got->Summary, got->Considered, got->Total, got->Scope};
    };
    src.AskHighlights = [ask](const Context& ctx, int64_t group_id, bool refresh) {
      return ask->InboxHighlights(ctx, group_id, refresh);
    };
  }
  services::lumbet::LumbetCommandHost& h = svc->Commands;
  if (auto* ask = d.assistant) {
    h.AskEmail = [ask](const Context& ctx, const std::string& id, const std::string& q) -> Result<LumbetAskAnswer> {
      auto got = ask->Ask(ctx, id, q);
      if (!got) return Fail(got.error());
      // The last field tells whether a download is pending. Only the inbox question below can
      // report one; an answer about a single email sets it to false.
      return LumbetAskAnswer{got->Answer, got->Model, false};
    };
    h.AskInbox = [ask](const Context& ctx, int64_t group, const std::string& q,
                       const std::string& focus) -> Result<LumbetAskAnswer> {
      auto got = ask->AskInboxFocused(ctx, group, q, focus, {});
      if (!got) return Fail(got.error());
      return LumbetAskAnswer{got->Answer, got->Model, got->PendingDownload.has_value()};
    };
  }
  if (auto content = d.content) {
    h.FetchFullBody = [content](const std::string& id) -> Result<LumbetBody> {
      auto got = content->FetchFullBody(id);
      if (!got) return Fail(got.error());
      return LumbetBody{got->Plain, got->HTML};
    };
  }
  if (auto* email = d.email) {
    // Begin and end are set together, so a host that finds one also finds the other.
    h.BeginForeground = [email] { email->BeginUserForeground(); };
    h.EndForeground = [email] { email->EndUserForeground(); };
  }
  if (auto mailbox = d.mailbox) {
    h.MarkRead = [mailbox](const std::string& id) { return mailbox->MarkEmailRead(id); };
  }
  if (auto* send = d.send) {
    // The send service receives a pointer to the caller's request, which is valid only during the
    // call.
    h.SendReply = [send](const services::send::SendReplyRequest& r) { return send->SendReply(&r); };
    h.SendCompose = [send](const services::send::SendComposeRequest& r) { return send->SendCompose(&r); };
  }
  return svc;
}

}  // namespace kestiva::desktop::lumbetwiring

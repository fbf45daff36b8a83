#include "desktop/internal/wiring/senders.h"

#include "desktop/internal/shell/notifier.h"

namespace kestiva::wiring {

namespace {

class ShellNotices final : public services::senders::NativeNotifier, public services::senders::notificationRemover {
 public:
  explicit ShellNotices(std::function<shell::NotificationService*()> service) : service_(std::move(service)) {}
  Result<bool> IsAuthorized() override { return shell::ShellNotifier(service_()).IsAuthorized(); }
  Result<bool> RequestAuthorization() override { return shell::ShellNotifier(service_()).RequestAuthorization(); }
  Error Send(const std::string& id, const std::string& title, const std::string& subtitle,
             const std::string& body) override {
    return shell::ShellNotifier(service_()).Send(id, title, subtitle, body);
  }
  Error Remove(const std::string& id) override { return shell::ShellNotifier(service_()).Remove(id); }

 private:
  std::function<shell::NotificationService*()> service_;
};

}  // namespace

std::shared_ptr<services::senders::NativeNotifier> ShellNativeNotifier(
    std::function<shell::NotificationService*()> service) {
  return std::make_shared<ShellNotices>(std::move(service));
}

std::optional<std::string> MailNoticeEmailID(const std::string& notice_id) {
  if (notice_id.empty() || notice_id == services::senders::kSummaryNoticeID ||
      notice_id == services::senders::kTestNoticeID) {
    return std::nullopt;
  }
  return notice_id;
}

}  // namespace kestiva::wiring

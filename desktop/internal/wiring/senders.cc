/*
 * Builds the objects and callbacks that connect the sender features to the shell, the database and
 * the AI service. Unread mail rows become notices in TabNotices(), ShellNotices hands notices to
 * the desktop, and MailNoticeEmailID() turns the id of a clicked notice back into a message id.
 * That round trip works because a tab notice carries the id of its message unchanged.
 */
#include "desktop/internal/wiring/senders.h"

#include "core/base/text.h"
#include "core/db/tabs/tabs.h"
#include "core/services/content/avatars.h"
#include "core/services/senders/ai_tabs.h"
#include "core/services/senders/context.h"
#include "desktop/internal/shell/notifier.h"

namespace kestiva::wiring {

namespace {

// The service is wrapped in a short-lived ShellNotifier for one call, so no pointer to it is kept
// between calls. Send and Remove pass the id on as given, so a notice is removed under the id it
// was sent with.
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

std::function<std::vector<services::senders::MailNotice>(const std::vector<db::EmailDB>& rows)> TabNotices(
    std::shared_ptr<db::Database> db) {
  // The callback holds the database weakly and so doesn't keep it open; once the database is gone,
  // a batch gives no notices.
  std::weak_ptr<db::Database> weak = db;
  return [weak](const std::vector<db::EmailDB>& rows) {
    std::vector<services::senders::MailNotice> out;
    auto d = weak.lock();
    if (!d) return out;
    // The tabs' switches, as the tab list shows them: the main and VIP
    // tabs notify unless switched off, the others only when switched on.
    std::map<std::string, bool> overrides;
    // A failed read leaves overrides empty, and the defaults then decide: imbox and vip notify,
    // other tabs stay quiet.
    if (auto o = db::GetSplitInboxNotifyOverrides(*d)) overrides = std::move(*o);
    auto notifies = [&](const std::string& tab) {
      auto it = overrides.find(tab);
      if (it != overrides.end()) return it->second;
      return tab == "imbox" || tab == "vip";
    };
    for (const auto& e : rows) {
      const std::string tab = e.SplitInboxID.value_or("");
      if (e.IsRead || tab.empty() || !notifies(tab)) continue;
      std::string name(TrimSpace(e.SenderName)), address(TrimSpace(e.SenderEmail)), subject(TrimSpace(e.Subject));
      services::senders::MailNotice n;
      n.id = e.ID;
      // Trimming makes a name of blanks count as missing: the name "  " gives the address as the
      // title, and if the address is blank too, the title is "New message".
      n.title = !name.empty() ? name : !address.empty() ? address : "New message";
      n.body = subject.empty() ? "(no subject)" : subject;
      n.kind = "tab";
      out.push_back(std::move(n));
    }
    return out;
  };
}

std::optional<std::string> MailNoticeEmailID(const std::string& notice_id) {
  if (notice_id.empty() || notice_id == services::senders::kSummaryNoticeID ||
      notice_id == services::senders::kTestNoticeID) {
    return std::nullopt;
  }
  return notice_id;
}

std::shared_ptr<services::senders::SenderProfileService> SenderProfiles(const SenderProfileDeps& deps) {
  auto p = std::make_shared<services::senders::SenderProfileService>();
  p->DB = deps.db;
  p->AvatarsEnabled = true;
  // Without an AI service, p->AI stays as the constructor left it and no model question is wired
  // up.
  if (deps.ai) {
    auto ask = std::make_shared<services::senders::EmailAskService>();
    ask->AI = deps.ai;
    p->AI = ask;
  }
  services::content::AvatarOptions avatars;
  avatars.CacheDir = deps.data_dir + "/avatars";
  avatars.Client = services::content::NewAvatarClient();
  // The lambda copies the options, cache directory and client included, because the local avatars
  // ends with this function while the profile service goes on fetching.
  p->FetchAvatar = [avatars](const Context& ctx, const std::string& address) {
    services::content::AvatarResult got = services::content::fetchSenderAvatar(ctx, address, avatars);
    return services::senders::AvatarFetch{got.Source, got.Path};
  };
  p->OpenURL = deps.open_url;
  return p;
}

std::function<std::string(db::Database& db, int64_t group_id, const std::vector<std::string>& addresses)>
SenderContextBlocks() {
  return [](db::Database& db, int64_t group_id, const std::vector<std::string>& addresses) {
    return services::senders::SenderContextBlock(&db, group_id, addresses);
  };
}

}  // namespace kestiva::wiring

// The sender features' hooks into the program: the VIP notifier's notices
// through the shell's notification service, which clicked notices stand for
// a message, the sender profiles as the program runs them, and the sender
// block of the AI prompts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/services/senders/notifier.h"
#include "core/services/senders/profile.h"

namespace kestiva::db {
class Database;
}  // namespace kestiva::db
namespace kestiva::services::ai {
class AIService;
}  // namespace kestiva::services::ai
namespace kestiva::shell {
class NotificationService;
}  // namespace kestiva::shell

namespace kestiva::wiring {

// The notifier over the shell's notification service, asked for at each
// call (the window exists only once the program has started; before, and
// after it has gone, notices are dropped).
std::shared_ptr<services::senders::NativeNotifier> ShellNativeNotifier(
    std::function<shell::NotificationService*()> service);

// The new-mail notices of the tabs whose "notify on new" switch is on
// (by default the main and VIP tabs): one per unread row, the sender as
// the title and the subject as the text. They join the VIP notifier's own,
// so one batch has one burst cap and a message one notice.
std::function<std::vector<services::senders::MailNotice>(const std::vector<db::EmailDB>& rows)> TabNotices(
    std::shared_ptr<db::Database> db);

// The message a clicked notice is about: its id, unless the notice stands
// for none (the test notice, the count of further new mail).
std::optional<std::string> MailNoticeEmailID(const std::string& notice_id);

// The sender profiles, panel and tidy-up suggestions as the program runs
// them: avatars fetched through the public-address guard into
// "<data dir>/avatars", the suggestions' model questions through the
// group's AI settings (rule-only while none answers), links opened by the
// window.
struct SenderProfileDeps {
  std::shared_ptr<db::Database> db;
  std::string data_dir;
  std::shared_ptr<services::ai::AIService> ai;
  std::function<Error(const std::string& url)> open_url;
};
std::shared_ptr<services::senders::SenderProfileService> SenderProfiles(const SenderProfileDeps& deps);

// The block about a thread's senders that the AI engine's prompts carry.
std::function<std::string(db::Database& db, int64_t group_id, const std::vector<std::string>& addresses)>
SenderContextBlocks();

}  // namespace kestiva::wiring

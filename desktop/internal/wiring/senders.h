// The sender features' hooks into the window shell: the VIP notifier's
// notices through the shell's notification service, and which clicked
// notices stand for a message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/services/senders/notifier.h"

namespace kestiva::db {
class Database;
}  // namespace kestiva::db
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

}  // namespace kestiva::wiring

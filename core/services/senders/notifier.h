// Desktop notifications for new mail that matters while the window is in
// the background: each new message filed in the "vip" tab, and each new
// message that carries a one-time security code whatever its tab. Both
// kinds can be switched off separately; muted senders and the user's own
// mail never notify; mail in trash, junk, spam, deleted, archive, draft,
// sent, snoozed or blocked folders (by name) is left alone. A notice is
// withdrawn when its message is read or the notice is clicked.
//
// A batch shows at most three notices, then one that counts the rest, and
// mail older than a day shows none: the first sync of a mailbox with
// hundreds of VIP messages must not bury the desktop. Security codes come
// first, since they go stale in minutes.
//
// Other features that notify about new mail (tabs whose "notify on new" is
// on) add their notices through MoreNotices, so one batch passes one focus
// test, one permission and one burst cap, and a message never shows two
// notices.
//
// The operating system's notification service is reached only through
// NativeNotifier, which the window shell implements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"

namespace kestiva::services::senders {

class NativeNotifier {
 public:
  virtual ~NativeNotifier() = default;
  virtual Result<bool> IsAuthorized() = 0;
  // May ask the user.
  virtual Result<bool> RequestAuthorization() = 0;
  // Shows one notification; the id is its handle for Remove.
  virtual Error Send(const std::string& id, const std::string& title, const std::string& subtitle,
                     const std::string& body) = 0;
};

// Optional: found by a type test on the notifier.
class notificationRemover {
 public:
  virtual ~notificationRemover() = default;
  virtual Error Remove(const std::string& id) = 0;
};

// One notice about one message (its id is the notification's).
struct MailNotice {
  std::string id, title, subtitle, body;
  std::string kind;  // "security", "vip", or the adding feature's own
};

inline constexpr char kVIPSettingKey[] = "notifications.vip_native_enabled";
inline constexpr char kSecuritySettingKey[] = "notifications.security_native_enabled";
// Notices that stand for no message: a click on them opens none.
inline constexpr char kSummaryNoticeID[] = "kestiva:new-mail";
inline constexpr char kTestNoticeID[] = "kestiva-test-notification";

class VIPNotifier {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;
  // Asked whether the window has the focus; may be absent.
  std::shared_ptr<events::Emitter> Events;
  // Absent: nothing is ever shown.
  std::shared_ptr<NativeNotifier> Sender;
  Clock* clock = nullptr;  // null: the real clock
  // Further notices for the same batch, by other features, asked with the
  // rows that may notify at all (recent, not muted, not the user's own,
  // outside the suppressed folders); a message that already has a notice
  // here keeps this one.
  std::function<std::vector<MailNotice>(const std::vector<db::EmailDB>& rows)> MoreNotices;
  size_t BurstCap = 3;
  Duration MaxAge = std::chrono::hours(24);

  // ---- For ingest and the mail service.
  void NotifyNewMail(const std::vector<db::EmailDB>& rows);
  void DismissFor(const std::vector<std::string>& email_ids);

  // ---- Bound.
  bool GetNativeEnabled();
  Result<bool> SetNativeEnabled(bool enabled);
  bool GetSecurityNativeEnabled();
  Result<bool> SetSecurityNativeEnabled(bool enabled);
  Error SendTestNotification();

  // ---- Steps.
  // The rows that may notify at all: recent, from a sender neither muted
  // nor the user's own, outside the suppressed folders.
  std::vector<db::EmailDB> eligibleRows(const std::vector<db::EmailDB>& rows);
  // This notifier's own notices of eligible rows, in row order, uncapped.
  std::vector<MailNotice> NoticesFor(const std::vector<db::EmailDB>& eligible);
  // Asks the platform once per process (a refusal included); the event
  // reminders share the answer.
  bool ensureAuthorized();

 private:
  TimePoint now() const;
  Result<bool> setSetting(const char* key, bool enabled);

  std::mutex authMu;  // guards authorized, authChecked; held while the platform is asked
  bool authorized = false;
  bool authChecked = false;
};

// The texts of the two notices, for a row.
std::string VIPNoticeTitle(const db::EmailDB& e);
std::string NoticeBody(std::string_view preview, const char* fallback);

}  // namespace kestiva::services::senders

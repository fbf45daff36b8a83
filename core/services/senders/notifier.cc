/*
 * Turns a batch of new mail rows into a few desktop notices. NotifyNewMail runs the stages in
 * order: early exits on settings and focus, eligibleRows to drop rows, NoticesFor to word its own
 * notices, MoreNotices to add others, then the permission and the capped sends. The two switches
 * are read from the database for each batch, so a change takes effect with the next one. The
 * permission answer is the only state the notifier itself keeps between calls, and authMu guards
 * it.
 */
#include "core/services/senders/notifier.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/accounts/settings.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/preferences.h"
#include "core/services/tabs/resolve/security.h"

namespace kestiva::services::senders {

namespace {

// Counts bytes, not characters, and leaves out the ellipsis that NoticeBody adds after a cut.
constexpr size_t kPreviewBytes = 140;

// Looks for the words anywhere in the lowered name, so "Archive/2023" and "Sent Items" both match.
// An empty name, which also stands for an unknown folder, is not held back.
bool SuppressedFolder(const std::string& name) {
  if (name.empty()) return false;
  std::string n = ToLowerASCII(name);
  for (const char* w : {"trash", "junk", "spam", "deleted", "archive", "draft", "sent", "snoozed", "blocked"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// A name that only repeats the address, in whatever case, counts as no name. NoticesFor compares
// the result with the last fallback text, so that text must stay the same in both places.
std::string VIPNoticeTitle(const db::EmailDB& e) {
  std::string name(TrimSpace(e.SenderName));
  std::string address(TrimSpace(e.SenderEmail));
  if (!name.empty() && !EqualFoldASCII(name, address)) return name;
  if (!address.empty()) return address;
  return "VIP mail";
}

std::string NoticeBody(std::string_view preview, const char* fallback) {
  std::string_view p = TrimSpace(preview);
  if (p.empty()) return fallback;
  if (p.size() <= kPreviewBytes) return std::string(p);
  // With 139 letters and a two-byte "é" the text has 141 bytes. Byte 140 falls inside the "é", so
  // the cut keeps 139 bytes and no half character is shown.
  return std::string(CutUTF8(p, kPreviewBytes)) + "…";
}

TimePoint VIPNotifier::now() const { return clock ? clock->Now() : RealClock().Now(); }

// Off unless the stored text is "true", whatever its case or outer blanks.
bool VIPNotifier::GetNativeEnabled() {
  if (!DB) return false;
  auto v = db::GetAppSetting(*DB, kVIPSettingKey);
  return v && EqualFoldASCII(TrimSpace(v->value), "true");
}

// The default is the reverse of the VIP switch: no stored value, or any text but "false", means
// on. Without a database it is off.
bool VIPNotifier::GetSecurityNativeEnabled() {
  if (!DB) return false;
  auto v = db::GetAppSetting(*DB, kSecuritySettingKey);
  return !v || !EqualFoldASCII(TrimSpace(v->value), "false");
}

// Saves first and asks for permission second, so after a refusal the switch stays stored as on
// while the result is false. Switching off returns true without asking.
Result<bool> VIPNotifier::setSetting(const char* key, bool enabled) {
  if (!DB) return Fail(Error::New("notifier not initialised"));
  if (Error err = db::SetAppSetting(*DB, key, enabled ? "true" : "false", false)) return Fail(Wrap("save setting", err));
  if (!enabled) return true;
  return Sender ? ensureAuthorized() : false;
}

Result<bool> VIPNotifier::SetNativeEnabled(bool enabled) { return setSetting(kVIPSettingKey, enabled); }
Result<bool> VIPNotifier::SetSecurityNativeEnabled(bool enabled) { return setSetting(kSecuritySettingKey, enabled); }

// A missing Sender is not remembered, so a later call can still ask. A request that fails is
// remembered as a refusal, while a failed IsAuthorized only leads on to the request.
bool VIPNotifier::ensureAuthorized() {
  std::lock_guard lk(authMu);
  if (authChecked) return authorized;
  if (!Sender) return false;
  if (auto ok = Sender->IsAuthorized(); ok && *ok) {
    authorized = true;
    authChecked = true;
    return true;
  }
  auto asked = Sender->RequestAuthorization();
  if (!asked) Logf("vip notifier: request authorization failed: %s", asked.error().Message().c_str());
  authorized = asked && *asked;
  authChecked = true;
  return authorized;
}

Error VIPNotifier::SendTestNotification() {
  if (!Sender) return Error::New("notifier not initialised");
  if (!ensureAuthorized()) {
    return Error::New(
        "notification permission not granted — check the notification settings of your desktop for Kestiva");
  }
  return Sender->Send(kTestNoticeID, "Kestiva notifications are working", "Test banner",
                      "VIP arrivals will look like this when Kestiva is in the background.");
}

std::vector<db::EmailDB> VIPNotifier::eligibleRows(const std::vector<db::EmailDB>& rows) {
  std::vector<db::EmailDB> out;
  if (!DB || rows.empty()) return out;
  db::Database& db = *DB;
  const TimePoint t_now = now();
  // Caches for this call only.
  std::map<int64_t, std::unordered_set<std::string>> muted;
  std::map<int64_t, db::SelfIdentity> self;
  std::map<int64_t, std::string> folder_names;
  for (const auto& e : rows) {
    // A time that does not parse lets the row through; only a known age above MaxAge drops it.
    if (auto t = parseActionTime(e.Timestamp); t && t_now - *t > MaxAge) continue;
    auto m = muted.find(e.AccountID);
    if (m == muted.end()) {
      // A failed lookup counts as an empty mute list and is cached like a good one, so 200 rows of
      // one account cost one lookup.
      m = muted.emplace(e.AccountID, mutedSendersFor(&db, e.AccountID).value_or(std::unordered_set<std::string>{}))
              .first;
    }
    if (m->second.count(normalizeAddr(e.SenderEmail))) continue;
    auto s = self.find(e.AccountID);
    if (s == self.end()) s = self.emplace(e.AccountID, db::AccountSelfIdentity(db, e.AccountID)).first;
    if (s->second.IsSelf(e.SenderEmail)) continue;
    std::string folder = e.FolderName;
    if (folder.empty() && e.FolderID) {
      auto f = folder_names.find(e.FolderID);
      if (f == folder_names.end()) {
        // Reached only for rows that carry no folder name. A failed lookup caches an empty name,
        // and SuppressedFolder lets that pass.
        auto got = db::GetFolderByID(db, e.FolderID);
        f = folder_names.emplace(e.FolderID, got ? got->RemoteName : "").first;
      }
      folder = f->second;
    }
    if (SuppressedFolder(folder)) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<MailNotice> VIPNotifier::NoticesFor(const std::vector<db::EmailDB>& eligible) {
  std::vector<MailNotice> out;
  if (!DB || eligible.empty()) return out;
  const bool vip_on = GetNativeEnabled();
  const bool sec_on = GetSecurityNativeEnabled();
  if (!vip_on && !sec_on) return out;
  for (const auto& e : eligible) {
    const std::string tab = e.SplitInboxID.value_or("");
    // A row in no tab never counts as a security code here. The code test goes before the VIP one,
    // so a code in the "vip" tab gives a single security notice, even with the VIP switch off.
    bool security = sec_on && !tab.empty() && tabs::IsSecurityCodeMail(e);
    if (!security && !(vip_on && tab == "vip")) continue;
    MailNotice n;
    n.id = e.ID;
    std::string title = VIPNoticeTitle(e);
    std::string subject(TrimSpace(e.Subject));
    n.subtitle = subject.empty() ? "(no subject)" : subject;
    if (security) {
      n.kind = "security";
      n.title = title == "VIP mail" ? "Security code" : "Security code · " + title;
      n.body = NoticeBody(e.Preview, "Open Kestiva to see the code.");
    } else {
      n.kind = "vip";
      n.title = title;
      n.body = NoticeBody(e.Preview, "New message in VIP");
    }
    out.push_back(std::move(n));
  }
  return out;
}

void VIPNotifier::NotifyNewMail(const std::vector<db::EmailDB>& rows) {
  if (rows.empty()) return;
  // With MoreNotices set the batch goes on even when both switches are off, since other features
  // have settings of their own.
  if (!MoreNotices && !GetNativeEnabled() && !GetSecurityNativeEnabled()) return;
  // Nothing is shown, nor kept for later, while the user looks at the window.
  if (Events && Events->IsAppFocused()) return;
  std::vector<db::EmailDB> eligible = eligibleRows(rows);
  if (eligible.empty()) return;
  std::vector<MailNotice> notices = NoticesFor(eligible);
  if (MoreNotices) {
    std::set<std::string> have;
    for (const auto& n : notices) have.insert(n.id);
    for (auto& n : MoreNotices(eligible)) {
      // The insert tests and records in one step, so of two added notices with the same id only
      // the first stays.
      if (n.id.empty() || !have.insert(n.id).second) continue;
      notices.push_back(std::move(n));
    }
  }
  if (notices.empty() || !Sender || !ensureAuthorized()) return;
  // Runs before the cap, so codes take the first places. The stable form keeps row order within
  // each group.
  std::stable_partition(notices.begin(), notices.end(), [](const MailNotice& n) { return n.kind == "security"; });
  // A BurstCap of 0 still shows one notice.
  const size_t cap = std::max<size_t>(BurstCap, 1);
  for (size_t i = 0; i < notices.size() && i < cap; ++i) {
    const MailNotice& n = notices[i];
    if (Error err = Sender->Send(n.id, n.title, n.subtitle, n.body)) {
      Logf(n.kind == "security" ? "vip notifier: security send for %s failed: %s" : "vip notifier: send for %s failed: %s",
           n.id.c_str(), err.Message().c_str());
    }
  }
  if (notices.size() <= cap) return;
  const size_t rest = notices.size() - cap;
  bool all_vip = true, all_security = true;
  for (size_t i = cap; i < notices.size(); ++i) {
    all_vip = all_vip && notices[i].kind == "vip";
    all_security = all_security && notices[i].kind == "security";
  }
  // The summary names a kind only when every notice beyond the cap has it; those already shown do
  // not count.
  std::string body = all_vip        ? Plural(rest, "more VIP message", "more VIP messages")
                     : all_security ? Plural(rest, "more security code", "more security codes")
                                    : Plural(rest, "new message", "new messages");
  if (Error err = Sender->Send(kSummaryNoticeID, "Kestiva", "", body)) {
    Logf("vip notifier: send for %s failed: %s", kSummaryNoticeID, err.Message().c_str());
  }
}

void VIPNotifier::DismissFor(const std::vector<std::string>& email_ids) {
  // A Sender without the remover interface makes withdrawal a silent no-op.
  auto* remover = dynamic_cast<notificationRemover*>(Sender.get());
  if (!remover) return;
  for (const auto& id : email_ids) {
    if (!id.empty()) Ignore(remover->Remove(id));
  }
}

}  // namespace kestiva::services::senders

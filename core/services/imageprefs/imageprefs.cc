/*
 * Stores the remote-image preferences and queues their changes for the user's other devices. Both
 * sender rules go through SetRule, and the global switch follows the same order: local write
 * first, then the record, so a failed write queues nothing.
 */
#include "core/services/imageprefs/imageprefs.h"

#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/senders/sender_rules.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::imageprefs {

namespace {

constexpr char kRemoteImagesKey[] = "remote_images_enabled";

Error SetRule(db::Database* db, outbox::RecordOutbox* out, int64_t account_id, const std::string& sender, bool on,
              bool trackers) {
  const char* label = trackers ? "sender trackers" : "sender images";
  if (!db) return Errorf("%s: no database", label);
  const std::string pattern = db::NormalizeSenderPattern(sender);
  if (account_id == 0 || pattern.empty()) return Errorf("%s: missing accountId or senderEmail", label);
  auto changed = trackers ? db::SetSenderAllowTrackers(*db, account_id, pattern, on)
                          : db::SetSenderShowImages(*db, account_id, pattern, on);
  // Only failure is checked, so setting a rule to the value it already has queues another record.
  if (!changed) return Wrap(label, changed.error());
  if (out && out->SyncEnabled()) {
    // An account that cannot be looked up, or does not sync, keeps the rule on this device and the
    // call still succeeds.
    if (auto acct = out->AccountSyncKey(account_id); acct && acct->syncs) {
      out->EnqueueChange(trackers ? "sender_trackers" : "sender_images",
                         ToLowerASCII(TrimSpace(acct->address)) + "|" + pattern, "{}", !on);
    }
  }
  return {};
}

}  // namespace

bool RemoteImagesEnabled(db::Database* db) {
  if (!db) return true;
  auto s = db::GetUserSetting(*db, "global", kRemoteImagesKey);
  // A missing row, a failed read or another value such as "false" leaves images on.
  return !(s && s->value == "0");
}

bool ShouldShowRemoteImages(db::Database* db, int64_t account_id, const std::string& sender) {
  if (RemoteImagesEnabled(db)) return true;
  if (!db) return false;
  auto show = db::IsSenderShowImages(*db, account_id, sender);
  // Reached only with the switch off; here a failed read counts as no rule, so images stay hidden.
  return show && *show;
}

Error SetRemoteImagesEnabled(db::Database* db, outbox::RecordOutbox* out, bool enabled) {
  if (!db) return Error::New("remote images: no database");
  if (Error e = db::SetUserSetting(*db, "global", kRemoteImagesKey, enabled ? "1" : "0")) return e;
  // The record stands for "off", so enabled is passed as its deleted flag: switching on removes
  // it.
  if (out && out->SyncEnabled()) out->EnqueueChange("remote_images", "off", "{}", enabled);
  return {};
}

Error SetSenderShowImages(db::Database* db, outbox::RecordOutbox* out, int64_t account_id, const std::string& sender,
                          bool show) {
  return SetRule(db, out, account_id, sender, show, false);
}

Error SetSenderAllowTrackers(db::Database* db, outbox::RecordOutbox* out, int64_t account_id,
                             const std::string& sender, bool allow) {
  return SetRule(db, out, account_id, sender, allow, true);
}

}  // namespace kestiva::services::imageprefs

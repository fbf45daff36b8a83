// The secrets the hub keeps for the user (AI keys, connector tokens): put,
// tested, fetched sealed to this device's key, and deleted. A deletion the
// hub has not confirmed stays on a list that every sync cycle works off, so
// a password or token never lingers there while the desktop says it is gone.
#include <algorithm>
#include <mutex>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/services/ai/hub_secrets.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"
#include "core/services/hubclient/session.h"

namespace kestiva::services::crossdevice {

namespace {

constexpr char kSecretHeader[] = "X-Kestiva-Secret-Key";
constexpr char kPendingScope[] = "crossdevice";
constexpr char kPendingKey[] = "pending_secret_deletions";
constexpr Duration kSecretLimit = std::chrono::seconds(30);

std::mutex g_pending_mu;  // orders the list's read-modify-writes

// A missing setting, text that does not parse and JSON that is no array all read as an empty list;
// blank or non-string entries are skipped. The caller holds g_pending_mu.
std::vector<std::string> ReadPending(db::Database& db) {
  std::vector<std::string> out;
  auto v = db::GetUserSetting(db, kPendingScope, kPendingKey);
  if (!v) return out;
  auto j = ParseJSON(v->value);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (e.is_string() && !TrimSpace(e.get<std::string>()).empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Replaces the whole stored list, so the caller must hold g_pending_mu from its ReadPending up to
// this call, or a key added in between would be dropped.
Error WritePending(db::Database& db, const std::vector<std::string>& keys) {
  return db::SetUserSetting(db, kPendingScope, kPendingKey, DumpJSON(Json(keys)));
}

// The AI settings' and the connectors' view of the store.
class HubSecretStore final : public ai::HubSecrets {
 public:
  explicit HubSecretStore(std::shared_ptr<CrossDeviceSyncService> svc) : svc_(std::move(svc)) {}
  Result<std::optional<std::string>> Fetch(const std::string& name) override { return svc_->FetchSecret(name); }
  Error Upload(const std::string& name, const std::string& value) override { return svc_->UploadSecret(name, value); }
  void DeleteBestEffort(const std::string& name) override { svc_->DeleteSecretBestEffort(name); }

 private:
  // Shared ownership keeps the service alive for as long as a holder of the store may still call
  // it.
  std::shared_ptr<CrossDeviceSyncService> svc_;
};

}  // namespace

// Without a service the result is null, not an empty store, so callers have to check it.
std::shared_ptr<ai::HubSecrets> HubSecretsOf(std::shared_ptr<CrossDeviceSyncService> svc) {
  if (!svc) return nullptr;
  return std::make_shared<HubSecretStore>(std::move(svc));
}

Error CrossDeviceSyncService::UploadSecret(const std::string& key, const std::string& value) {
  if (TrimSpace(key).empty() || value.empty()) return Error::New("secret key and value required");
  auto body = EncodeBody(Json{{"key", key}, {"value", value}});
  if (!body) return body.error();
  // The limit hangs on the background context, as the method takes none from its caller: the call
  // can block for up to 30 s.
  auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kSecretLimit);
  auto got = Requester()->Once(ctx, "PUT", "/secrets", "", "", *body);
  cancel();
  if (!got) return got.error();
  // A value put again supersedes a deletion still waiting for the hub.
  if (DB) {
    // Runs only after the hub accepted the value. If the key stayed listed, the next retry would
    // delete the value just stored.
    std::lock_guard lk(g_pending_mu);
    auto pending = ReadPending(*DB);
    if (auto it = std::find(pending.begin(), pending.end(), key); it != pending.end()) {
      pending.erase(it);
      Ignore(WritePending(*DB, pending));
    }
  }
  return {};
}

// False covers a failed request and an unreadable answer as well as a plain "no", so it does not
// prove that the hub lacks the secret.
bool CrossDeviceSyncService::SecretPresent(const std::string& key) {
  auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kSecretLimit);
  auto got = Requester()->Once(ctx, "GET", "/secrets/present", TrimSpace(key).empty() ? "" : kSecretHeader, key, "");
  cancel();
  if (!got) return false;
  auto j = ParseJSON(*got);
  return j && j->is_object() && j->value("present", false);
}

// Three outcomes: a value, an empty optional when the hub has none, and an error when the request,
// the decoding or the unsealing fails. Callers must keep the last two apart.
Result<std::optional<std::string>> CrossDeviceSyncService::FetchSecret(const std::string& key) {
  if (!DB) return Fail(Error::New("cross-device sync unavailable"));
  auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kSecretLimit);
  auto got = Requester()->Once(ctx, "GET", "/secrets/fetch", TrimSpace(key).empty() ? "" : kSecretHeader, key, "");
  cancel();
  if (!got) {
    if (hubclient::StatusCode(got.error()) == 404) return std::optional<std::string>();
    return Fail(got.error());
  }
  auto j = ParseJSON(*got);
  const std::string wrapped = j && j->is_object() ? FoldedText(*j, "wrappedSecret") : "";
  // An answer without a usable wrappedSecret, be it malformed JSON or a blank field, counts as no
  // secret, just like a 404.
  if (TrimSpace(wrapped).empty()) return std::optional<std::string>();
  auto box = encryption::Base64Decode(TrimSpace(wrapped));
  if (!box) return Fail(Wrap("decode wrapped secret", box.error()));
  auto pair = db::GetOrCreateDeviceKeypair(*DB);
  if (!pair) return Fail(pair.error());
  // Opens only if the hub sealed the value to the public half of this same key pair.
  auto value = keys::OpenSealed(pair->priv, *box);
  if (!value) return Fail(Wrap("unwrap secret", value.error()));
  return std::optional<std::string>(std::move(*value));
}

// The key is written to the list before the hub is asked, so a failed request or a restart leaves
// the deletion to be retried. A key already listed is not added twice.
void CrossDeviceSyncService::DeleteSecretBestEffort(const std::string& key) {
  if (TrimSpace(key).empty() || !DB) return;
  {
    std::lock_guard lk(g_pending_mu);
    auto pending = ReadPending(*DB);
    if (std::find(pending.begin(), pending.end(), key) == pending.end()) {
      pending.push_back(key);
      if (Error e = WritePending(*DB, pending)) Logf("crossdevice: remember a secret deletion: %s", e.Message().c_str());
    }
  }
  // The block above has to end first: the retry takes g_pending_mu itself, and a std::mutex must
  // not be locked again by the thread that holds it.
  retryPendingSecretDeletions();
}

std::vector<std::string> CrossDeviceSyncService::PendingSecretDeletions() {
  if (!DB) return {};
  std::lock_guard lk(g_pending_mu);
  return ReadPending(*DB);
}

// Works on a snapshot of the list and holds no lock during requests. With a, b and c listed, a
// deleted and b answered by 404 are both struck off; if c then times out, only c remains for the
// next run.
void CrossDeviceSyncService::retryPendingSecretDeletions() {
  if (!DB || Bearer().empty()) return;
  for (const std::string& key : PendingSecretDeletions()) {
    auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kSecretLimit);
    auto got = Requester()->Once(ctx, "DELETE", "/secrets", kSecretHeader, key, "");
    cancel();
    // A hub that never held it has nothing left to delete either.
    if (!got && hubclient::StatusCode(got.error()) != 404) return;
    // The list is read afresh because other threads may have changed it during the request;
    // writing back the snapshot would undo their changes. Saving after each key keeps the progress
    // if a later one fails.
    std::lock_guard lk(g_pending_mu);
    auto pending = ReadPending(*DB);
    pending.erase(std::remove(pending.begin(), pending.end(), key), pending.end());
    Ignore(WritePending(*DB, pending));
  }
}

}  // namespace kestiva::services::crossdevice

// Cloud mode for one account: the hub, not this desktop, talks to the
// account's provider. The desktop that holds the sign-in sends it once;
// later desktops switch the same account over without it and can fetch a
// copy sealed to their own key. Also the group's cloud marker, which the
// accounts of a group follow, and the end of cloud mode for every account.
//
// A withdrawn sign-in must not stay on the hub while the desktop says it
// is gone: a deletion the hub has not confirmed waits on a list (per hub)
// that every sync cycle works off.
#include <algorithm>
#include <mutex>
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/crossdevice/groups.h"
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/netguard/netguard.h"
#include "core/services/accounts/account_service.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/publish.h"
#include "core/services/crossdevice/router.h"
#include "core/services/crossdevice/service.h"
#include "core/services/hubclient/session.h"

namespace kestiva::services::crossdevice {

namespace {

// Scope and key of the user setting that holds the waiting deletions as a JSON array of objects
// with an "account" and a "hub" field.
constexpr char kPendingScope[] = "crossdevice";
constexpr char kPendingKey[] = "pending_credential_deletions";

std::mutex g_pending_mu;  // orders the list's read-modify-writes

struct PendingDeletion {
  std::string account, hub;  // the address, the hub key it was held at
};

// Takes no lock itself: callers hold g_pending_mu, which is not recursive. A missing, empty or
// malformed setting reads as an empty list. Entries without an address are skipped, so the next
// write also drops them from the store.
std::vector<PendingDeletion> ReadPending(db::Database& db) {
  std::vector<PendingDeletion> out;
  auto v = db::GetUserSetting(db, kPendingScope, kPendingKey);
  if (!v || v->value.empty()) return out;
  auto j = ParseJSON(v->value);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    PendingDeletion p{FoldedText(e, "account"), FoldedText(e, "hub")};
    if (!TrimSpace(p.account).empty()) out.push_back(std::move(p));
  }
  return out;
}

// Replaces the whole stored list, so the caller must hold g_pending_mu from its read to this
// write, or an entry added in between is lost.
Error WritePending(db::Database& db, const std::vector<PendingDeletion>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back({{"account", p.account}, {"hub", p.hub}});
  return db::SetUserSetting(db, kPendingScope, kPendingKey, DumpJSON(arr));
}

bool SameAddress(std::string_view a, std::string_view b) { return ToLowerASCII(TrimSpace(a)) == ToLowerASCII(TrimSpace(b)); }

// Drops the address's waiting deletion at `hub` (a fresh upload replaced
// what it was meant to remove).
void ForgetPending(db::Database& db, const std::string& address, const std::string& hub) {
  std::lock_guard lk(g_pending_mu);
  auto list = ReadPending(db);
  const size_t before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const PendingDeletion& p) { return p.hub == hub && SameAddress(p.account, address); }),
             list.end());
  // Writes only when an entry was really removed, so the usual upload with nothing waiting leaves
  // the setting alone.
  if (list.size() != before) Ignore(WritePending(db, list));
}

// The payload lets a caller tell this case from a database or decryption failure and read the
// address back. EnableCloudSync depends on it to ask whether the hub already holds the sign-in.
Error NoDeviceCredential(const std::string& email) {
  return Error::WithPayload(
      "this device doesn't hold the sign-in credential for " + email +
          " \xE2\x80\x94 turn cloud sync on from the device where this account was originally added, or reconnect "
          "the account here first",
      NoDeviceCredentialError{email});
}

// Lets the account service reach this one method without knowing the sync service. The interface
// passes no context, so the call runs on the background context. The shared pointer keeps the
// service alive as long as the adapter is held.
class GroupReconciler final : public accounts::GroupSyncReconciler {
 public:
  explicit GroupReconciler(std::shared_ptr<CrossDeviceSyncService> s) : s_(std::move(s)) {}
  Error ReconcileAccountGroupSync(int64_t account_id) override {
    return s_->ReconcileAccountGroupSync(services::BackgroundContext(), account_id);
  }

 private:
  std::shared_ptr<CrossDeviceSyncService> s_;
};

// The same kind of adapter for republishCloudCredential, also on the background context and
// sharing ownership of the service.
class CredentialRepublisher final : public accounts::CloudCredentialRepublisher {
 public:
  explicit CredentialRepublisher(std::shared_ptr<CrossDeviceSyncService> s) : s_(std::move(s)) {}
  Error RepublishCloudCredential(int64_t account_id) override {
    return s_->republishCloudCredential(services::BackgroundContext(), account_id);
  }

 private:
  std::shared_ptr<CrossDeviceSyncService> s_;
};

}  // namespace

// Gives null when the error does not carry this payload, so the result can be tested directly in a
// condition.
const NoDeviceCredentialError* FindNoDeviceCredential(const Error& err) {
  return FindPayload<NoDeviceCredentialError>(err);
}

const PrivateMailServerError* FindPrivateMailServer(const Error& err) { return FindPayload<PrivateMailServerError>(err); }

namespace {

// The hub refuses every mail server that is not on the internet (its
// guard against reaching into the networks around it, which holds for a
// hub on this computer too): such an account stays synced here rather than
// fail on each of the hub's connections.
Error CheckMailServersForHub(const Context& ctx, const db::Account& a) {
  // The IMAP host is checked first and the SMTP host only if one is set. Blank names are skipped,
  // and the first host that fails ends the check and is the one named in the error.
  std::vector<std::string> hosts{std::string(TrimSpace(a.IMAPHost))};
  if (a.SMTPHost) hosts.emplace_back(TrimSpace(*a.SMTPHost));
  for (const auto& host : hosts) {
    if (host.empty()) continue;
    if (Error e = netguard::CheckMailHostForServer(ctx, host)) {
      return Error::WithPayload(a.Email + " stays synced on this computer, as its mail server " + host +
                                    " is not on the internet: " + e.Message(),
                                PrivateMailServerError{a.Email, host}, e);
    }
  }
  return {};
}

}  // namespace

// A null service gives a null adapter, so callers can pass on an optional service without checking
// it first.
std::shared_ptr<accounts::GroupSyncReconciler> GroupSyncReconcilerOf(std::shared_ptr<CrossDeviceSyncService> s) {
  return s ? std::make_shared<GroupReconciler>(std::move(s)) : nullptr;
}

std::shared_ptr<accounts::CloudCredentialRepublisher> CloudCredentialRepublisherOf(
    std::shared_ptr<CrossDeviceSyncService> s) {
  return s ? std::make_shared<CredentialRepublisher>(std::move(s)) : nullptr;
}

// Returns the group's uuid and name, or two empty strings for an account without a group (id 0) or
// a group that cannot be read. This is not a pure read: a group without a uuid gets one here. If
// that fails, the name is still returned.
std::pair<std::string, std::string> CrossDeviceSyncService::accountGroupIdentity(int64_t group_id) {
  if (!DB || group_id == 0) return {};
  auto g = db::GetAccountGroup(*DB, group_id);
  if (!g) return {};
  auto uuid = db::GetOrCreateGroupUUID(*DB, group_id);
  return {uuid ? *uuid : "", g->Name};
}

// Collects what the hub needs to sign in for the account. The Secret in the result is decrypted
// plain text, so callers overwrite it once the upload is done, whether or not it succeeded.
Result<CrossDeviceSyncService::CloudCredential> CrossDeviceSyncService::readCloudCredential(int64_t account_id) {
  if (!DB) return Fail(Error::New("cross-device sync service is not configured"));
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return Fail(a.error());
  auto cred = db::GetAccountCredential(*DB, account_id);
  if (!cred) {
    // A missing row means the sign-in lives on another device, which callers handle; any other
    // database error is passed on unchanged.
    if (Is(cred.error(), db::kErrNoRows)) return Fail(NoDeviceCredential(a->Email));
    return Fail(cred.error());
  }
  std::optional<std::string> sealed;
  // What is sent depends on the sign-in type: the refresh token for OAuth, the password for both
  // password types. Any other type is refused rather than sent in a form the hub might misread.
  if (cred->AuthType == "oauth2") {
    sealed = cred->RefreshTokenEncrypted;
  } else if (cred->AuthType == "password" || cred->AuthType == "app_password") {
    sealed = cred->PasswordEncrypted;
  } else {
    return Fail(Errorf("%s: unsupported auth type \"%s\" for cloud sync", a->Email.c_str(), cred->AuthType.c_str()));
  }
  // A row whose secret is unset or empty is treated like a missing row, so the hub may still be
  // asked for its copy.
  if (!sealed || sealed->empty()) return Fail(NoDeviceCredential(a->Email));
  auto secret = encryption::Decrypt(*sealed);
  if (!secret) return Fail(Wrap("decrypt credential for account " + std::to_string(account_id), secret.error()));
  CloudCredential c;
  c.Email = a->Email;
  c.Provider = a->Provider;
  c.AuthType = cred->AuthType;
  c.IMAPHost = a->IMAPHost;
  c.IMAPPort = a->IMAPPort;
  c.Secret = std::move(*secret);
  c.SyncTransport = a->SyncTransport;
  std::tie(c.GroupUUID, c.GroupName) = accountGroupIdentity(a->GroupID);
  c.SMTPHost = std::string(TrimSpace(a->SMTPHost.value_or("")));
  c.SMTPPort = a->SMTPPort.value_or(0);
  return c;
}

// True only on a clear yes from the hub. A blank address, no session, a failed request and an
// unreadable answer all give false, so false means "not confirmed" and not "absent".
bool CrossDeviceSyncService::standinCredentialPresent(const Context& ctx, const std::string& address) {
  if (TrimSpace(address).empty() || Bearer().empty()) return false;
  auto got = Requester()->Get(ctx, "/standin/credential/present", address);
  if (!got) return false;
  auto j = ParseJSON(*got);
  return j && j->is_object() && j->value("present", false);
}

// Asks the hub only for an account already in cloud mode. An account being switched over for the
// first time therefore gets false and goes on to the credential on this device. The address is
// returned even then, when the account could be read.
std::pair<bool, std::string> CrossDeviceSyncService::hubKeepsCredential(const Context& ctx, int64_t account_id) {
  auto a = DB ? db::GetAccount(*DB, account_id) : Result<db::Account>(Fail(Error::New("no database")));
  if (!a || !a->CloudMode) return {false, a ? a->Email : ""};
  return {standinCredentialPresent(ctx, a->Email), a->Email};
}

// Refreshes the group and SMTP details next to a sign-in the hub already holds, without sending
// the secret again. It returns nothing: a failure is only logged, as the hub's credential still
// works with the older details.
void CrossDeviceSyncService::updateStandinCredentialMeta(const Context& ctx, int64_t account_id,
                                                         const std::string& address) {
  auto a = DB ? db::GetAccount(*DB, account_id) : Result<db::Account>(Fail(Error::New("no database")));
  if (!a) return;
  auto [uuid, name] = accountGroupIdentity(a->GroupID);
  const std::string smtp_host(TrimSpace(a->SMTPHost.value_or("")));
  // Without a group and an SMTP host there is nothing worth sending, so no request is made.
  if (uuid.empty() && name.empty() && smtp_host.empty()) return;
  Json body{{"accountEmail", address},
            {"groupUuid", uuid},
            {"groupName", name},
            {"smtpHost", smtp_host},
            {"smtpPort", a->SMTPPort.value_or(0)}};
  auto encoded = EncodeBody(body);
  Error err = encoded ? Error() : encoded.error();
  if (encoded) {
    auto got = Requester()->Post(ctx, "/standin/credential/meta", "", *encoded);
    if (!got) err = got.error();
  }
  if (err) {
    Logf("crossdevice: update hub group identity for %s: %s (kept the hub's credential)", address.c_str(),
         err.Message().c_str());
  }
}

// Sends the sign-in to the hub and, on success, cancels any deletion waiting for the same address
// at this hub. Without that step the next retry would delete the credential just stored.
Error CrossDeviceSyncService::uploadCloudCredential(const Context& ctx, const CloudCredential& c) {
  Json body{{"accountEmail", c.Email},       {"provider", c.Provider},   {"authType", c.AuthType},
            {"imapHost", c.IMAPHost},        {"imapPort", c.IMAPPort},   {"smtpHost", c.SMTPHost},
            {"smtpPort", c.SMTPPort},        {"credential", c.Secret},   {"syncTransport", c.SyncTransport},
            {"groupUuid", c.GroupUUID},      {"groupName", c.GroupName}};
  auto encoded = EncodeBody(body);
  // The encoded copy is what gets posted, so the secret is blanked in the JSON body first. The
  // encoded text is overwritten right after the request, before the result is looked at, so both
  // outcomes pass through it.
  body["credential"] = "";
  if (!encoded) return Wrap("upload credential", encoded.error());
  auto got = Requester()->Post(ctx, "/standin/credential", "", *encoded);
  std::fill(encoded->begin(), encoded->end(), '\0');
  if (got) {
    // What this upload put there is no longer to be deleted.
    if (DB) ForgetPending(*DB, c.Email, hubKey(BaseURL()));
    return {};
  }
  // A hub that cannot do Microsoft sign-in says so in the body of its error reply. That case gets
  // a message the user can act on; everything else keeps the hub's own error.
  if (const auto* st = hubclient::FindHubStatus(got.error());
      st && st->body.find("microsoft_not_configured") != std::string::npos) {
    return Error::New(
        "your sync server is not set up for Microsoft sign-in, so it cannot sync Outlook \xE2\x80\x94 update the sync "
        "server to a build with Microsoft sign-in, then try again");
  }
  return Wrap("upload credential", got.error());
}

Error CrossDeviceSyncService::finishEnableCloudSync(const Context& ctx, int64_t account_id,
                                                    const std::string& address) {
  // The hub starts on the account; its answer changes nothing here.
  Ignore(Requester()->Post(ctx, "/standin/sync", address, "{}"));
  // The mode is stored before anyone is told. If the write fails, the function returns here, and
  // no listener, manifest or queued record claims a mode the database does not have.
  if (Error e = db::SetAccountCloudMode(*DB, account_id, true)) return Wrap("set cloud mode", e);
  if (OnAccountModeChanged) OnAccountModeChanged(account_id);
  // The false flag marks a live record; DisableCloudSync passes true for the same account to
  // withdraw it.
  enqueueCloudAccount(account_id, false);
  publishManifest();
  DropStreamIfSilentFor(kSilentStream);
  WakeSync();
  return {};
}

// Switches an account to the hub in a fixed order: check its mail servers, turn on the sync
// switches, make sure there is a session, then find a sign-in. The sign-in may already be on the
// hub, or it is uploaded from this device. Each successful path ends in finishEnableCloudSync, so
// cloud mode is set only after the hub has a credential.
Error CrossDeviceSyncService::EnableCloudSync(const Context& ctx, int64_t account_id) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  // An account already in cloud mode skips the check, so running this again on it does not depend
  // on looking up its mail hosts.
  if (auto a = db::GetAccount(*DB, account_id); a && !a->CloudMode) {
    if (Error e = CheckMailServersForHub(ctx, *a)) return e;
  }
  if (!crossdevice::SyncEnabled(*DB)) Ignore(db::SetUserSetting(*DB, "global", kSyncEnabledKey, "1"));
  Ignore(db::SetAccountCrossDeviceSync(*DB, account_id, true));
  // The requests below need a session, so a device without one pairs first. A lost session is
  // returned as it is, without the extra text that other pairing errors get.
  if (Bearer().empty()) {
    auto paired = PairNew(ctx);
    if (!paired) {
      if (Is(paired.error(), kErrSessionLost)) return paired.error();
      return Wrap("cloud sync needs a sync session", paired.error());
    }
  }
  escrowDEKNow(ctx);
  // For an account already in cloud mode whose sign-in the hub confirms, only the group and SMTP
  // details are sent. The secret is neither decrypted nor uploaded again.
  if (auto [kept, address] = hubKeepsCredential(ctx, account_id); kept) {
    updateStandinCredentialMeta(ctx, account_id, address);
    return finishEnableCloudSync(ctx, account_id, address);
  }
  auto cred = readCloudCredential(account_id);
  if (!cred) {
    // This is the path of a later device: it holds no sign-in, but the hub does, so the account is
    // switched over without an upload. Other read errors, such as a failed decryption, do not take
    // this path and are returned.
    if (const auto* none = FindNoDeviceCredential(cred.error());
        none && standinCredentialPresent(ctx, none->Email)) {
      return finishEnableCloudSync(ctx, account_id, none->Email);
    }
    return cred.error();
  }
  Error up = uploadCloudCredential(ctx, *cred);
  // The secret is overwritten before the upload's result is checked, so the early return on
  // failure does not skip it.
  std::fill(cred->Secret.begin(), cred->Secret.end(), '\0');
  if (up) return up;
  return finishEnableCloudSync(ctx, account_id, cred->Email);
}

// Sends a renewed sign-in to the hub after the account was reconnected here. An account that is
// not in cloud mode needs this only when the device points at its local server with sync on;
// otherwise the call succeeds without doing anything.
Error CrossDeviceSyncService::republishCloudCredential(const Context& ctx, int64_t account_id) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  auto cloud = db::AccountCloudMode(*DB, account_id);
  if (!cloud) return Wrap("read account mode", cloud.error());
  const bool on = crossdevice::SyncEnabled(*DB);
  if (!*cloud) {
    if (PointedAtLocalServer(this) && on) return AutoProvisionLocalAccount(this, ctx, account_id);
    return {};
  }
  // An error rather than a quiet success, because the hub goes on using the old sign-in and the
  // caller has to know.
  if (!on) return Error::New("cloud sync is switched off on this device, so the sync server keeps the old sign-in");
  if (Bearer().empty()) {
    auto paired = PairNew(ctx);
    if (!paired) return Wrap("cloud sync needs a sync session", paired.error());
  }
  auto cred = readCloudCredential(account_id);
  if (!cred) return cred.error();
  Error up = uploadCloudCredential(ctx, *cred);
  std::fill(cred->Secret.begin(), cred->Secret.end(), '\0');
  if (up) return up;
  // Unlike in finishEnableCloudSync, a failure here is returned: the new sign-in is stored by now,
  // but the hub was not told to resume the mailbox with it.
  if (auto got = Requester()->Post(ctx, "/standin/sync", cred->Email, "{}"); !got) {
    return Wrap("ask the sync server to resume this mailbox", got.error());
  }
  // The recorded health belongs to the old sign-in, so it is dropped only once the hub has
  // accepted the new one and the request to resume.
  if (ForgetCloudHealth) ForgetCloudHealth(cred->Email);
  DropStreamIfSilentFor(kSilentStream);
  WakeSync();
  return {};
}

// Clears cloud mode and turns the account's own sync on, so this desktop fetches its mail again.
// Only the database is touched; telling the hub and calling OnAccountModeChanged is left to the
// callers.
Error CrossDeviceSyncService::revertAccountToLocal(int64_t account_id) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  if (Error e = db::SetAccountCloudMode(*DB, account_id, false)) return e;
  auto done = DB->Exec("UPDATE accounts SET sync_enabled = ? WHERE id = ?", {true, account_id});
  return done ? Error() : done.error();
}

// The local switch comes first and decides the result. Whatever the hub answers afterwards, the
// account is back on this computer, and a deletion that did not go through stays on the list.
Error CrossDeviceSyncService::DisableCloudSync(const Context& ctx, int64_t account_id) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return a.error();
  if (Error e = revertAccountToLocal(account_id)) return e;
  enqueueCloudAccount(account_id, true);
  publishManifest();
  if (!Bearer().empty()) {
    // Written to the list before the first attempt, so the deletion survives an unreachable hub or
    // a stop in the middle of the request.
    rememberCredentialDeletion(a->Email);
    retryPendingCredentialDeletions(ctx);
  }
  if (OnAccountModeChanged) OnAccountModeChanged(account_id);
  return {};
}

// Adds the address under the key of the hub in use now, so a later change of server does not send
// the deletion to the wrong one. The same address at the same hub is listed once, whatever its
// case. DB must be set, which both callers check.
void CrossDeviceSyncService::rememberCredentialDeletion(const std::string& address) {
  std::lock_guard lk(g_pending_mu);
  auto list = ReadPending(*DB);
  const std::string hub = hubKey(BaseURL());
  const bool known = std::any_of(list.begin(), list.end(), [&](const PendingDeletion& p) {
    return p.hub == hub && SameAddress(p.account, address);
  });
  if (known) return;
  list.push_back({address, hub});
  if (Error e = WritePending(*DB, list)) Logf("crossdevice: remember a sign-in deletion: %s", e.Message().c_str());
}

// For an account that has already been deleted. It makes no deletion request itself: it queues the
// records, notes the deletion and wakes the sync cycle to carry it out.
void CrossDeviceSyncService::WithdrawDeletedCloudAccount(const std::string& address) {
  if (!DB || TrimSpace(address).empty()) return;
  // The account's row is gone, so the tombstone is written from the
  // address alone; the manifest then counts the cloud accounts that are
  // left.
  enqueueConfigChange(DB.get(), Metasync.get(), "cloud_account", address, "", true);
  publishManifest();
  if (Bearer().empty()) return;
  rememberCredentialDeletion(address);
  WakeSync();
}

// Lists the waiting addresses for every hub, not just the current one, so an address waiting at
// two hubs appears twice.
std::vector<std::string> CrossDeviceSyncService::PendingCredentialDeletions() {
  std::vector<std::string> out;
  if (!DB) return out;
  std::lock_guard lk(g_pending_mu);
  for (auto& p : ReadPending(*DB)) out.push_back(std::move(p.account));
  return out;
}

// Works through the deletions waiting for the hub in use. With A, B and C waiting and a server
// error on B, A leaves the list while B and C stay for the next pass.
void CrossDeviceSyncService::retryPendingCredentialDeletions(const Context& ctx) {
  if (!DB || Bearer().empty()) return;
  const std::string hub = hubKey(BaseURL());
  std::vector<PendingDeletion> list;
  {
    // Only the copy is made under the lock. The requests run without it, so a slow hub does not
    // block code that adds or reads entries.
    std::lock_guard lk(g_pending_mu);
    list = ReadPending(*DB);
  }
  for (const auto& p : list) {
    // A deletion for another hub waits until this device uses that one.
    if (p.hub != hub) continue;
    auto got = Requester()->Delete(ctx, "/standin/credential", p.account);
    // A 404 means the hub has no such credential, which is the wanted state, so it counts as done.
    // Any other failure ends the pass and keeps this entry and those after it.
    if (!got && hubclient::StatusCode(got.error()) != 404) return;
    std::lock_guard lk(g_pending_mu);
    // The list is read again, because entries may have been added or dropped during the request.
    // Writing back the earlier copy would undo those changes.
    auto now = ReadPending(*DB);
    now.erase(std::remove_if(now.begin(), now.end(),
                             [&](const PendingDeletion& q) { return q.hub == p.hub && q.account == p.account; }),
              now.end());
    Ignore(WritePending(*DB, now));
  }
}

// Without a session the result is an empty list and not an error. An answer without an "accounts"
// array also gives an empty list, and entries that are not strings are skipped. Only a failed
// request is an error.
Result<std::vector<std::string>> CrossDeviceSyncService::CloudSyncedAccounts(const Context& ctx) {
  std::vector<std::string> out;
  if (Bearer().empty()) return out;
  auto got = Requester()->Get(ctx, "/standin/accounts", "");
  if (!got) return Fail(got.error());
  auto j = ParseJSON(*got);
  if (j && j->is_object()) {
    if (auto it = j->find("accounts"); it != j->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) out.push_back(e.get<std::string>());
      }
    }
  }
  return out;
}

// Gets the hub's copy of a sign-in, sealed to this device's key pair, and stores it encrypted
// under the local key. DB must be set, which FetchCloudCredentialIfMissing checks before it calls
// this.
Error CrossDeviceSyncService::fetchCloudCredential(const Context& ctx, int64_t account_id) {
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return a.error();
  auto got = Requester()->Get(ctx, "/standin/credential/fetch", a->Email);
  if (!got) return got.error();
  auto j = ParseJSON(*got);
  const Json answer = j && j->is_object() ? *j : Json::object();
  const std::string wrapped(TrimSpace(FoldedText(answer, "wrappedSecret")));
  if (wrapped.empty()) return Error::New("server returned no credential for " + a->Email);
  auto box = encryption::Base64Decode(wrapped);
  if (!box) return Wrap("decode wrapped credential", box.error());
  // The private half of this pair opens the box. If the pair had to be created just now, a box
  // sealed to an earlier key does not open, and the unwrap below fails.
  auto pair = db::GetOrCreateDeviceKeypair(*DB);
  if (!pair) return pair.error();
  auto secret = keys::OpenSealed(pair->priv, *box);
  if (!secret) return Wrap("unwrap credential", secret.error());
  // Re-encrypted for the local store, as the hub's box is not kept. The plain text is overwritten
  // before the result is checked, so a failed encryption does not skip that.
  auto sealed = encryption::Encrypt(*secret);
  std::fill(secret->begin(), secret->end(), '\0');
  if (!sealed) return sealed.error();
  // For "oauth2" the secret is the refresh token, matching what readCloudCredential uploads. Any
  // other type is stored as a password credential under the name the hub gave.
  const std::string auth = FoldedText(answer, "authType");
  if (auth == "oauth2") {
    // Every OAuth account is stored this way; the provider factory still
    // refreshes an "outlook" account through Microsoft.
    return db::UpsertOAuthCredential(*DB, account_id, "", *sealed, TimePoint{}, "google", accounts::kGmailModifyScope);
  }
  return db::UpsertPasswordCredential(*DB, account_id, *sealed, auth);
}

// True means the account has a credential here, whether it was there before or has just been
// fetched. Accounts outside cloud mode are not asked for at the hub, and a failed fetch is logged
// and gives false.
bool CrossDeviceSyncService::FetchCloudCredentialIfMissing(int64_t account_id) {
  if (!DB) return false;
  if (auto has = db::AccountHasCredential(*DB, account_id); has && *has) return true;
  auto cloud = db::AccountCloudMode(*DB, account_id);
  if (!cloud || !*cloud) return false;
  if (Error e = fetchCloudCredential(services::BackgroundContext(), account_id)) {
    Logf("cloud credential fetch failed for account %lld: %s", static_cast<long long>(account_id),
         e.Message().c_str());
    return false;
  }
  return true;
}

// Ends cloud mode for every account. An empty scope acts like "device": the accounts go back to
// local sync here, and no deletion is sent for them. "everywhere" also withdraws the sign-ins and
// the group markers. An unknown scope is refused before anything changes.
Error CrossDeviceSyncService::TeardownCloudSync(const Context& ctx, const std::string& scope) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  if (scope != "" && scope != "device" && scope != "everywhere") {
    return Errorf("unknown teardown scope \"%s\"", scope.c_str());
  }
  auto cloud = db::CloudModeAccounts(*DB);
  if (!cloud) return cloud.error();
  if (scope == "everywhere") {
    // Collected as a set, so a group with several cloud accounts has its marker withdrawn once.
    std::set<int64_t> groups;
    for (const auto& a : *cloud) {
      if (a.GroupID != 0) groups.insert(a.GroupID);
      // One account's failure is logged and the loop goes on, so it does not keep the others in
      // cloud mode.
      if (Error e = DisableCloudSync(ctx, a.ID)) {
        Logf("crossdevice: teardown(everywhere) account %lld: %s", static_cast<long long>(a.ID), e.Message().c_str());
      }
    }
    for (int64_t g : groups) {
      setGroupCloudMarker(g, true);
      enqueueGroupRecord(DB.get(), Metasync.get(), g, true);
    }
    if (Error e = reconcileGroupMetaSync()) {
      Logf("crossdevice: teardown(everywhere) reconcile metadata flags: %s", e.Message().c_str());
    }
    // Has to come before Unpair, while there is still a session to send the queued withdrawals
    // with. The result is ignored, so an unreachable hub does not stop the teardown.
    Ignore(drainOutbox(ctx, std::chrono::seconds(45)));
  } else {
    for (const auto& a : *cloud) {
      if (Error e = revertAccountToLocal(a.ID)) {
        Logf("crossdevice: teardown(device) account %lld: %s", static_cast<long long>(a.ID), e.Message().c_str());
        continue;
      }
      if (OnAccountModeChanged) OnAccountModeChanged(a.ID);
    }
  }
  // An error here or in Unpair returns before the event below, so the interface is not told of a
  // teardown that did not finish.
  if (Error e = db::SetUserSetting(*DB, "global", kSyncEnabledKey, "0")) return e;
  if (Error e = Unpair()) return e;
  setReachErr({});
  Emit("setup:changed", {{"reason", "cloud_sync_torn_down"}});
  return {};
}

// Sets or withdraws the marker that the accounts of a group follow. It is stored and queued under
// the group's uuid, since the numeric id only has meaning in this database.
void CrossDeviceSyncService::setGroupCloudMarker(int64_t group_id, bool off) {
  if (!DB) return;
  auto uuid = db::GetOrCreateGroupUUID(*DB, group_id);
  if (!uuid || uuid->empty()) {
    Logf("crossdevice: group %lld has no stable uuid, its cloud marker cannot sync: %s",
         static_cast<long long>(group_id), uuid ? "empty" : uuid.error().Message().c_str());
    return;
  }
  // Withdrawing stores an empty string and leaves the row in place. Readers therefore have to
  // compare the value with "1", as the backfill below does, and not just look for a row.
  if (Error e = db::SetUserSetting(*DB, kCloudGroupScope, *uuid, off ? "" : "1")) {
    Logf("crossdevice: store cloud marker for group %lld: %s", static_cast<long long>(group_id),
         e.Message().c_str());
  }
  enqueueConfigChange(DB.get(), Metasync.get(), "cloud_group", *uuid, "{}", off);
  // Setting the marker also queues the group's own record, so a device that receives the marker
  // can learn about the group it names. When the marker is withdrawn, TeardownCloudSync queues the
  // group's record itself.
  if (!off) enqueueGroupRecord(DB.get(), Metasync.get(), group_id, false);
}

// Queues again each marker that is switched on. Withdrawn markers, stored as an empty string, are
// passed over, so this sends no withdrawals.
void CrossDeviceSyncService::backfillCloudGroupMarkers() {
  if (!Metasync || !DB) return;
  auto all = db::ListUserSettings(*DB, kCloudGroupScope);
  if (!all) {
    Logf("crossdevice: backfill cloud group markers: %s", all.error().Message().c_str());
    return;
  }
  for (const auto& [uuid, value] : *all) {
    if (value == "1") enqueueConfigChange(DB.get(), Metasync.get(), "cloud_group", uuid, "{}", false);
  }
}

// Brings each listed account's sync flag in line with its group: on if the group's cloud sync is
// on, off if not or if the account has no group. It stops at the first failed write; flags already
// changed stay changed, and another run picks up the rest.
Error CrossDeviceSyncService::reconcileGroupMetaSync() {
  if (!DB) return Error::New("cross-device sync service is not configured");
  auto rows = db::ListCrossDeviceAccounts(*DB);
  if (!rows) return rows.error();
  for (const auto& r : *rows) {
    auto a = db::GetAccount(*DB, r.ID);
    if (!a) continue;
    const bool want = a->GroupID != 0 && groupCloudSyncOn(*DB, a->GroupID);
    // Skips accounts that already match, so a repeated run writes nothing.
    if (want == r.SyncEnabled) continue;
    if (Error e = db::SetAccountCrossDeviceSync(*DB, r.ID, want)) return e;
  }
  return {};
}

}  // namespace kestiva::services::crossdevice

// Turning cross-device sync on and off: every account of this desktop onto
// a hub (this computer's own, or a remote one named by a connection link),
// strictly (the first failure rolls everything back) or tolerantly
// (accounts without a sign-in here wait for the user), and back to local
// sync. Enabling the own hub first seeds the hub's mail database with a
// scrubbed copy of this desktop's, so the hub downloads nothing again.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <regex>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/feed.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/sqlite.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/publish.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace fs = std::filesystem;

namespace {

// The dot keeps this folder apart from every user's folder, as ValidUserID allows no dot in an id.
constexpr char kSeedTemp[] = ".seeding";  // beside the user's folder, until the copy is scrubbed

// The hub engine's rule for a user's folder name.
bool ValidUserID(const std::string& id) {
  // The whole id must match, so dots, slashes and blanks are refused and the id can only name a
  // folder directly below "mail". Built once, on the first call.
  static const std::regex re("[A-Za-z0-9_-]{1,64}");
  return std::regex_match(id, re);
}

// Flushes a file, or with dir set a directory, whose flush is what makes a rename inside it last
// through a power loss.
Error FsyncPath(const std::string& path, bool dir) {
  const int fd = ::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  const int rc = ::fsync(fd);
  // Saved first, because close may change errno before the message is built.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Errorf("fsync %s: %s", path.c_str(), std::strerror(err));
  return {};
}

// Removes the database together with the side files SQLite may keep next to it. Errors are
// ignored, and a file that is not there is not one.
void RemoveCopy(const std::string& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix, ec);
}

}  // namespace

// A reply that is no JSON object ends in the same error as one with an empty id, so a caller never
// gets an empty string as a success.
Result<std::string> CrossDeviceSyncService::fetchServerUserID(const Context& ctx) {
  auto got = Requester()->Get(ctx, "/local-user-id", "");
  if (!got) return Fail(got.error());
  auto j = ParseJSON(*got);
  const std::string id = j && j->is_object() ? FoldedText(*j, "userId") : "";
  if (id.empty()) return Fail(Error::New("server returned an empty user id"));
  return id;
}

// Runs on the temporary copy, before it gets its final name. The order matters: secure_delete must
// be on before the rows go, and VACUUM comes last to rebuild the file from what is left. Any error
// means the copy must not be used.
Error scrubSeededCredentials(const std::string& file) {
  auto conn = db::Conn::Open(file, SQLITE_OPEN_READWRITE);
  if (!conn) return Wrap("open seeded db", conn.error());
  // Deleted rows must not stay readable in free pages: overwrite them, then
  // rebuild the file without its free list.
  if (auto r = (*conn)->Exec("PRAGMA secure_delete = ON"); !r) return Wrap("open seeded db", r.error());
  if (auto r = (*conn)->Exec("DELETE FROM account_credentials"); !r) return Wrap("delete account_credentials", r.error());
  // Prefixes are compared with substr because LIKE reads an underscore as any character: a pattern
  // for 'crossdevice_sync.' would also take 'crossdevicexsync.kept'. Each number must equal the
  // length of its literal, such as 10 for 'cloudpull.', or the comparison never matches.
  if (auto r = (*conn)->Exec(
          "DELETE FROM app_settings WHERE substr(key, 1, 10) = 'cloudpull.' OR substr(key, 1, 4) = 'hub.' "
          "OR substr(key, 1, 12) = 'crossdevice.' OR substr(key, 1, 17) = 'crossdevice_sync.' "
          "OR substr(key, 1, 7) = 'device.' OR substr(key, 1, 7) = 'lumbet.' "
          "OR key IN ('receipts.feed_id', 'join_code_requests')");
      !r) {
    return Wrap("delete device and hub settings", r.error());
  }
  if (auto r = (*conn)->Exec("VACUUM"); !r) return Wrap("compact seeded db", r.error());
  return {};
}

// Seeding is an optimization, so it returns nothing: each way out logs its reason and the enable
// goes on, with the hub fetching the mail itself. The copy is made in a temporary folder,
// scrubbed, flushed and only then renamed, so the final path never holds an unscrubbed database.
void CrossDeviceSyncService::seedServerMailDB(const Context& ctx) {
  if (!DB) return;
  if (ServerDataDir.empty()) {
    Logf("crossdevice: seed-by-copy skipped (no server data dir wired)");
    return;
  }
  auto any = db::HasAnyEmail(*DB);
  if (!any) {
    Logf("crossdevice: seed-by-copy skipped (count device mail: %s)", any.error().Message().c_str());
    return;
  }
  // Both conditions must hold before the hub is asked for anything. When both fail, the missing
  // account is the one logged.
  const char* reason = !hasCompletedAccount() ? "no account on this device finished setup"
                       : !*any                ? "this device holds no mail yet"
                                              : nullptr;
  if (reason) {
    Logf("crossdevice: seed-by-copy skipped (%s); the sync server downloads the mail itself", reason);
    return;
  }
  auto uid = fetchServerUserID(ctx);
  if (!uid) {
    Logf("crossdevice: seed-by-copy skipped (fetch server user id: %s)", uid.error().Message().c_str());
    return;
  }
  // The id comes from a reply and becomes part of a path, so it is checked before any path is
  // built from it.
  if (!ValidUserID(*uid)) {
    Logf("crossdevice: seed-by-copy skipped (invalid server user id \"%s\")", uid->c_str());
    return;
  }
  const fs::path mail = fs::path(ServerDataDir) / "mail";
  const std::string dir = (mail / *uid).string();
  const std::string target = dir + "/kestiva.db";
  // A copy left by a crash before its rename was never scrubbed: it goes.
  const std::string temp_dir = (mail / (*uid + kSeedTemp)).string();
  const std::string temp = temp_dir + "/kestiva.db";
  std::error_code ec;
  // Done before the check for an existing target, so a leftover goes even when no new copy is
  // made. VACUUM INTO would also refuse a file that already has content.
  fs::remove_all(temp_dir, ec);
  if (fs::exists(target, ec)) {
    Logf("crossdevice: seed-by-copy skipped (server mail db already present at %s)", target.c_str());
    return;
  }
  // exists also answers false when the lookup itself failed. Only a clear error code means the
  // target is really absent.
  if (ec) {
    Logf("crossdevice: seed-by-copy skipped (stat target: %s)", ec.message().c_str());
    return;
  }
  for (const std::string& d : {dir, temp_dir}) {
    fs::create_directories(d, ec);
    // Closed to other users before the copy is written, as it holds sign-ins until the scrub.
    if (!ec) fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      Logf("crossdevice: seed-by-copy skipped (create mail dir: %s)", ec.message().c_str());
      // Reuses ec, so the message had to be logged first.
      fs::remove_all(temp_dir, ec);
      return;
    }
  }
  // One consistent snapshot on a read connection, so desktop writes go on
  // meanwhile. The pool's readers refuse every write, and SQLite counts
  // writing the copy as one; the copy never writes the source.
  Error copied = DB->WithReadConn(ctx, [&](db::Conn& c) {
    if (Error e = c.ExecScript("PRAGMA query_only = OFF")) return e;
    auto r = c.Exec("VACUUM INTO ?", {temp});
    // Runs whether or not the copy succeeded, since the connection is one of the pool's readers
    // and must refuse writes again for its next user. An error of the copy takes precedence over
    // one from here.
    Error restored = c.ExecScript("PRAGMA query_only = ON");
    if (!r) return r.error();
    return restored;
  });
  if (copied) {
    Logf("crossdevice: seed-by-copy failed (VACUUM INTO: %s); falling back to background re-sync",
         copied.Message().c_str());
    fs::remove_all(temp_dir, ec);
    return;
  }
  Error scrubbed = scrubSeededCredentials(temp);
  // The content is flushed before the rename and the folder after it. The other way round, a power
  // loss could leave the final name on a half-written file.
  if (!scrubbed) scrubbed = FsyncPath(temp, false);
  if (!scrubbed) {
    // Both folders lie under "mail", so this is a rename and not a second copy.
    fs::rename(temp, target, ec);
    if (ec) scrubbed = Errorf("rename into place: %s", ec.message().c_str());
  }
  if (!scrubbed) Ignore(FsyncPath(dir, true));
  fs::remove_all(temp_dir, ec);
  if (scrubbed) {
    Logf("crossdevice: seed-by-copy: scrub failed (%s); removing the copy, the sync server downloads the mail itself",
         scrubbed.Message().c_str());
    RemoveCopy(target);
    return;
  }
  Logf("crossdevice: seed-by-copy complete \xE2\x86\x92 %s (server resumes incrementally, no IMAP re-fetch)",
       target.c_str());
}

// Opens the hub operation, runs the strict enable and closes the operation with its outcome. The
// list of waiting accounts is not read, as a strict run never fills it.
Error CrossDeviceSyncService::EnableCrossDevice(const Context& ctx) {
  if (!DB) return Error::New(kNotConfigured);
  auto finish = beginHubOp("enable", "");
  if (!finish) return finish.error();
  auto got = enableLocalHub(ctx, false);
  Error err = got ? Error() : got.error();
  (*finish)(err);
  return err;
}

// Expects the caller to have opened the hub operation and reports its steps into it. Start,
// address, seeding and accounts follow in this order, since each needs the one before. On success
// it returns the accounts that wait for a sign-in.
Result<std::vector<CrossDeviceSyncService::AccountRef>> CrossDeviceSyncService::enableLocalHub(
    const Context& ctx, bool tolerant, std::unique_lock<std::mutex>* cycle_hold) {
  if (!DB) return Fail(Error::New(kNotConfigured));
  if (!EnsureServerRunning) return Fail(Error::New("cross-device sync is not available in this build"));
  // Stored before the start, so the choice remains when the start fails. Failing to store it does
  // not stop the enable.
  if (Error e = db::SetAppSetting(*DB, "crossdevice.hub_choice", "local", false)) {
    Logf("crossdevice: record the local-hub choice: %s", e.Message().c_str());
  }
  updateHubOp(hubStep("local_hub", "Starting the sync server on this computer"));
  auto hub = EnsureServerRunning(ctx);
  if (!hub) return Fail(Wrap("start the sync server", hub.error()));
  if (Error e = PointAtLocalServer(this, hub->first, hub->second)) {
    return Fail(Wrap("point at the local sync server", e));
  }
  // Needs the address set just above, as it asks the hub for its user id, and must come before the
  // accounts move, so that the hub finds the copy when their sync begins.
  seedServerMailDB(ctx);
  std::vector<AccountRef> waiting;
  if (tolerant) {
    auto left = provisionAllAccountsTolerant(ctx);
    if (!left) return Fail(left.error());
    waiting = std::move(*left);
  } else if (Error e = provisionAllAccountsOrRollback(ctx)) {
    return Fail(e);
  }
  // Nothing below returns an error any more: the move stands, whatever the relay does.
  updateHubOp(hubCommit());
  // A caller that held sync cycles back during the move lets them go here, once the accounts are
  // settled and before sync is announced. A plain enable passes no lock.
  if (cycle_hold && cycle_hold->owns_lock()) cycle_hold->unlock();
  updateHubOp(hubStep("sync", "Starting sync"));
  if (RegisterRelay) {
    if (Error e = RegisterRelay()) {
      Logf("crossdevice: relay registration failed (phone access off), continuing: %s", e.Message().c_str());
    }
  }
  Emit("setup:changed", {{"reason", "cross_device_enabled"}});
  return waiting;
}

// The link is checked before beginHubOp, so an incomplete one is answered without any progress
// event.
Error CrossDeviceSyncService::EnableCrossDeviceRemote(const Context& ctx, const std::string& link) {
  if (!DB) return Error::New(kNotConfigured);
  ConnectLink l = parseConnectLink(link);
  if (TrimSpace(l.url).empty() || TrimSpace(l.code).empty()) {
    return Error::New(
        "paste the full connection link (hub address and code) from your server's `kestiva-sync connect-link`");
  }
  auto finish = beginHubOp("connect", hubHost(l.url));
  if (!finish) return finish.error();
  Error err = enableCrossDeviceRemote(ctx, l);
  (*finish)(err);
  return err;
}

Error CrossDeviceSyncService::enableCrossDeviceRemote(const Context& ctx, const ConnectLink& l) {
  const std::string host = hubHost(l.url);
  updateHubOp(hubStep("identity", "Checking the identity of " + host));
  // Comes first: without a completed pairing neither the sync setting nor an account may change.
  if (Error e = ConnectToHubWithPin(ctx, l.url, l.code, l.pin)) return Wrap("connect to your sync server", e);
  // Connected, this device syncs: also when it has no account yet (the
  // hub's arrive with its records) or none moves onto the hub.
  if (Error e = db::SetUserSetting(*DB, "global", kSyncEnabledKey, "1")) return Wrap("turn on sync", e);
  // Has already rolled the accounts back when it returns an error.
  if (Error e = provisionAllAccountsOrRollback(ctx)) return e;
  updateHubOp(hubCommit());
  updateHubOp(hubStep("settings", "Sending your settings to " + host));
  afterRemoteJoin(ctx);
  updateHubOp(hubStep("sync", "Starting sync"));
  Emit("setup:changed", {{"reason", "cross_device_enabled"}});
  return {};
}

// Every part here may fail without undoing the join, so errors are only logged. The settings are
// queued and sent while the caller waits, at most 120 seconds for the drain; the longer backfills
// go to an owned task.
void CrossDeviceSyncService::afterRemoteJoin(const Context& ctx) {
  runConfigBackfill();
  publishManifest();
  if (Error e = drainOutbox(ctx, std::chrono::seconds(120))) {
    Logf("crossdevice: remote enable \xE2\x80\x94 shared-setup drain (non-fatal, outbox retries): %s",
         e.Message().c_str());
  }
  if (Error e = ensureEscrowed(ctx)) {
    Logf("crossdevice: remote enable \xE2\x80\x94 escrow confirm (non-fatal): %s", e.Message().c_str());
  }
  runOwned("remote enable tail backfill", [this](const Context& task) {
    bool cancelled = false;
    for (const auto& b : TailBackfillers) {
      if (!b) continue;
      // Looked at between backfillers, so a cancelled task finishes the one it is in and starts no
      // other.
      if (task.Done()) {
        cancelled = true;
        break;
      }
      if (Error e = b->backfillSync()) {
        Logf("crossdevice: remote enable tail %s: %s", BackfillerName(*b).c_str(), e.Message().c_str());
      }
    }
    // Checked again, as the cancel may have come during the last backfiller. Only a full pass
    // touches the stream and wakes sync.
    if (!cancelled && !task.Done()) {
      DropStreamIfSilentFor(kSilentStream);
      WakeSync();
    }
  });
}

// An account whose mail server the hub cannot reach is no failure of the
// move: it keeps its sync on this computer, its state still shared.
bool CrossDeviceSyncService::stayedLocal(const db::Account& a, const Error& refusal) {
  // The one refusal that counts as settled. For any other error the callers decide between waiting
  // and rolling back.
  if (!FindPrivateMailServer(refusal)) return false;
  Logf("crossdevice: provision: account %lld (%s) stays on this computer: %s", static_cast<long long>(a.ID),
       a.Email.c_str(), refusal.Message().c_str());
  return true;
}

// Moves the accounts one after another and stops at the first real failure. Having no accounts is
// a success.
Error CrossDeviceSyncService::provisionAllAccountsOrRollback(const Context& ctx) {
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return Wrap("list accounts", accounts.error());
  const int64_t n = static_cast<int64_t>(accounts->size());
  for (int64_t i = 0; i < n; ++i) {
    const db::Account& a = (*accounts)[i];
    updateHubOp(hubAccountStep(a.Email, i + 1, n));
    if (Error e = EnableCloudSync(ctx, a.ID)) {
      if (stayedLocal(a, e)) continue;
      Logf("crossdevice: provision: account %lld (%s) failed, rolling back to local: %s",
           static_cast<long long>(a.ID), a.Email.c_str(), e.Message().c_str());
      // Takes back every account, not only those moved in this run, and stops the relay and the
      // server through their hooks. The caller still gets the error that started it, and a failed
      // rollback is only logged.
      if (Error r = disableCrossDevice(ctx)) Logf("crossdevice: provision rollback also failed: %s", r.Message().c_str());
      return Wrap("enable cross-device sync for " + a.Email, e);
    }
  }
  return {};
}

// Each account ends in one of three ways: it moved or stays local, it waits for a sign-in and
// joins the returned list, or its failure rolls everything back as in the strict variant.
Result<std::vector<CrossDeviceSyncService::AccountRef>> CrossDeviceSyncService::provisionAllAccountsTolerant(
    const Context& ctx) {
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return Fail(Wrap("list accounts", accounts.error()));
  std::vector<AccountRef> waiting;
  const int64_t n = static_cast<int64_t>(accounts->size());
  for (int64_t i = 0; i < n; ++i) {
    const db::Account& a = (*accounts)[i];
    updateHubOp(hubAccountStep(a.Email, i + 1, n));
    Error e = EnableCloudSync(ctx, a.ID);
    if (!e || stayedLocal(a, e)) continue;
    if (FindNoDeviceCredential(e)) {
      Logf("crossdevice: provision: account %lld (%s) has no sign-in on this device \xE2\x80\x94 it waits for the "
           "user to sign in again",
           static_cast<long long>(a.ID), a.Email.c_str());
      // Put back to local so that it does not count as served by a hub that has no sign-in for it.
      // If that fails, the account is still announced and listed.
      if (Error r = revertAccountToLocal(a.ID)) {
        Logf("crossdevice: provision: revert account %lld: %s", static_cast<long long>(a.ID), r.Message().c_str());
      }
      if (OnAccountModeChanged) OnAccountModeChanged(a.ID);
      waiting.push_back({a.ID, a.Email, a.Provider});
      continue;
    }
    Logf("crossdevice: provision: account %lld (%s) failed, rolling back: %s", static_cast<long long>(a.ID),
         a.Email.c_str(), e.Message().c_str());
    if (Error r = disableCrossDevice(ctx)) Logf("crossdevice: provision rollback also failed: %s", r.Message().c_str());
    return Fail(Wrap("set up " + a.Email + " on this computer", e));
  }
  return waiting;
}

// On a remote hub, switching off means leaving it through StopUsingHub. In every other case, a
// missing database included, disableCrossDevice does the work and reports its own errors.
Error CrossDeviceSyncService::DisableCrossDevice(const Context& ctx) {
  if (DB && DeviceSyncMode().mode == "remote_hub") {
    auto left = StopUsingHub(ctx);
    return left ? Error() : left.error();
  }
  return disableCrossDevice(ctx);
}

// The accounts go back first, and a failure there leaves the relay and the server running for
// those still using them. After that, errors of the two hooks are only logged.
Error CrossDeviceSyncService::disableCrossDevice(const Context& ctx) {
  if (!DB) return Error::New(kNotConfigured);
  if (Error e = TeardownCloudSync(ctx, "device")) return Wrap("revert accounts to local", e);
  if (UnregisterRelay) {
    if (Error e = UnregisterRelay()) Logf("crossdevice: relay unregister on disable: %s", e.Message().c_str());
  }
  if (StopServer) {
    if (Error e = StopServer(ctx)) Logf("crossdevice: stop sync server on disable: %s", e.Message().c_str());
  }
  return {};
}

nlohmann::json AccountRefsJSON(const std::vector<CrossDeviceSyncService::AccountRef>& list) {
  // Starts as an array, so an empty list is sent as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list) out.push_back({{"id", a.ID}, {"email", a.Email}, {"provider", a.Provider}});
  return out;
}

}  // namespace kestiva::services::crossdevice

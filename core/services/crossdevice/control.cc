// Switching cross-device sync on and off, the set-up a device publishes,
// the backfill that re-publishes every synced setting, the devices linked
// to this sync user, unlinking and unpairing, and presence.
#include <typeinfo>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/sqlite/database.h"
#include "core/db/tabs/tabs.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/publish.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace {

// Turns sync on and off for this device and publishes its set-up: the switch, or a finished join,
// starts a backfill on a service-owned thread, which re-publishes settings, cloud accounts and a
// manifest and then nudges the sync loop. Unlinking the last device asks the hub to erase its data
// while the session still exists and tears down the local side afterwards. Unpair clears the
// session, key, cursor and queued records, so the next pairing starts from nothing. Presence is
// sent from sync cycles, spaced by the interval below.
constexpr Duration kPresenceEvery = std::chrono::seconds(30);

}  // namespace

std::string BackfillerName(const SyncBackfiller& b) {
  std::string name = b.Name();
  return name.empty() ? typeid(b).name() : name;
}

// Runs the backfill on an owned thread, so the caller returns at once. The context is checked
// once, before the work: a backfill that has begun runs to its end, and stopOwned waits for it.
// Pass true for clear_running only when the caller has claimed backfill_running_; the flag is
// released even if the task was cancelled before it began.
void CrossDeviceSyncService::startBackfill(bool clear_running) {
  runOwned("cross-device enable backfill", [this, clear_running](const Context& ctx) {
    if (!ctx.Done()) {
      runBackfill();
      DropStreamIfSilentFor(std::chrono::seconds(75));
      nudge();
    }
    if (clear_running) backfill_running_.store(false);
  });
}

// Switching off just stores "0" and leaves session, key and outbox as they are. Switching on also
// marks all accounts for sync, where a failure is ignored, and starts a backfill that neither
// checks nor claims backfill_running_.
Error CrossDeviceSyncService::SetEnabled(bool on) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  if (Error e = db::SetUserSetting(*DB, "global", kSyncEnabledKey, on ? "1" : "0")) return e;
  if (!on) return {};
  Ignore(db::SetAllAccountsCrossDeviceSync(*DB, true));
  startBackfill(false);
  return {};
}

// Unlike SetEnabled, this leaves the account flags alone and starts no backfill.
// PublishSetupAfterJoin does the publishing, once there is a key to seal records with.
Error CrossDeviceSyncService::EnableForJoin() {
  if (!DB) return Error::New("cross-device sync service is not configured");
  if (Error e = db::SetUserSetting(*DB, "global", kSyncEnabledKey, "1")) return e;
  DropStreamIfSilentFor(std::chrono::seconds(75));
  nudge();
  return {};
}

// Needs a pairing, a key and a completed set-up; a field absent from the status counts as false.
// The compare-exchange lets one caller through, so a repeated call while that backfill runs does
// nothing. The task started here gives the flag back.
void CrossDeviceSyncService::PublishSetupAfterJoin() {
  auto st = GetStatus();
  if (!st) return;
  if (!st->value("paired", false) || !st->value("hasKey", false) || !st->value("setupComplete", false)) return;
  bool expected = false;
  if (!backfill_running_.compare_exchange_strong(expected, true)) return;
  startBackfill(true);
}

// Each failure is logged and the loop goes on, so one broken backfiller doesn't keep the others
// from publishing.
void CrossDeviceSyncService::runConfigBackfill() {
  for (const auto& b : Backfillers) {
    if (!b) continue;
    if (Error e = b->backfillSync()) Logf("crossdevice: config backfill %s: %s", BackfillerName(*b).c_str(), e.Message().c_str());
  }
}

void CrossDeviceSyncService::runBackfill() {
  backfillCloudGroupMarkers();
  runConfigBackfill();
  if (Metasync && DB) {
    if (auto cloud = db::CloudModeAccounts(*DB)) {
      for (const auto& a : *cloud) enqueueCloudAccount(a.ID, false);
    }
  }
  // The manifest declares the set-up complete, so it comes after the groups, settings and cloud
  // accounts it speaks for. Tail backfillers are the ones that run after it.
  publishManifest();
  for (const auto& b : TailBackfillers) {
    if (!b) continue;
    if (Error e = b->backfillSync()) Logf("crossdevice: tail backfill %s: %s", BackfillerName(*b).c_str(), e.Message().c_str());
  }
}

// Prefers the type on the stored credential and falls back on the account's own method, but passes
// on just the three values listed. Anything else gives "", and enqueueCloudAccount then leaves
// auth_type out of the record.
std::string cloudAccountAuthType(db::Database& db, const db::Account& a) {
  if (auto cred = db::GetAccountCredential(db, a.ID); cred && !TrimSpace(cred->AuthType).empty()) {
    return cred->AuthType;
  }
  const std::string method = a.AuthMethod.value_or("");
  if (method == "oauth2" || method == "password" || method == "app_password") return method;
  return "";
}

// Records are keyed by the account's email, which is read from its row. For a deletion, call this
// while the row still exists; otherwise GetAccount finds nothing and no deletion is queued.
void CrossDeviceSyncService::enqueueCloudAccount(int64_t account_id, bool deleted) {
  if (!Metasync || !DB) return;
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return;
  if (deleted) {
    enqueueConfigChange(DB.get(), Metasync.get(), "cloud_account", a->Email, "", true);
    return;
  }
  // The record names its group by UUID instead of the local GroupID. Without a UUID the account
  // isn't queued at all.
  auto uuid = db::GetOrCreateGroupUUID(*DB, a->GroupID);
  if (!uuid || uuid->empty()) return;
  OrderedJson p;
  p["email"] = a->Email;
  p["provider"] = a->Provider;
  p["group_uuid"] = *uuid;
  p["imap_host"] = a->IMAPHost;
  p["imap_port"] = a->IMAPPort;
  if (std::string auth = cloudAccountAuthType(*DB, *a); !auth.empty()) p["auth_type"] = auth;
  if (!a->SyncTransport.empty()) p["sync_transport"] = a->SyncTransport;
  // An unset colour or icon is written as an explicit null. If the group can't be read, these four
  // fields are left out and the record is still queued.
  if (auto g = db::GetAccountGroup(*DB, a->GroupID)) {
    p["group_name"] = g->Name;
    p["group_color"] = g->Color ? OrderedJson(*g->Color) : OrderedJson(nullptr);
    p["group_icon"] = g->Icon ? OrderedJson(*g->Icon) : OrderedJson(nullptr);
    p["group_sort_order"] = g->SortOrder;
  }
  enqueueConfigChange(DB.get(), Metasync.get(), "cloud_account", a->Email, DumpJSON(p), false);
}

void CrossDeviceSyncService::publishManifest() {
  if (!Metasync || !DB || !SyncEnabled()) return;
  auto accounts = db::ListAccounts(*DB);
  // A device without accounts publishes nothing, rather than a "complete" manifest full of zeros.
  if (!accounts || accounts->empty()) return;
  int64_t groups = 0, inboxes = 0, cloud = 0;
  if (auto g = db::ListAccountGroups(*DB)) groups = static_cast<int64_t>(g->size());
  if (auto s = db::ListSplitInboxes(*DB)) {
    // Default inboxes aren't counted: five inboxes of which three are default give 2.
    for (const auto& i : *s) inboxes += i.IsDefault ? 0 : 1;
  }
  if (auto c = db::CloudModeAccounts(*DB)) cloud = static_cast<int64_t>(c->size());
  auto id = db::GetOrCreateDeviceID(*DB);
  OrderedJson m;
  m["complete"] = true;
  m["groups"] = groups;
  m["custom_inboxes"] = inboxes;
  m["cloud_accounts"] = cloud;
  m["origin"] = id ? *id : "";
  const std::string text = DumpJSON(m);
  Ignore(Metasync->Enqueue("sync_manifest", "setup", text, false));
  Ignore(db::SetUserSetting(*DB, "global", "crossdevice.setup_manifest", text));
}

CrossDeviceSyncService::UnlinkInfo CrossDeviceSyncService::UnlinkPreflight(const Context& ctx) {
  UnlinkInfo out;
  out.SelfHosted = !BaseURL().empty();
  LinkedDevices d = linkedDevices(ctx);
  if (!d.known) return out;
  out.Known = true;
  out.Devices = d.count;
  // This device is subtracted only if the hub's list contains it: a count of 3 that includes it
  // gives 2 others. The floor of zero covers an empty list.
  out.Others = std::max<int64_t>(0, d.count - (d.this_device ? 1 : 0));
  return out;
}

namespace {

// An erase the hub answers as under way, or does not answer, is asked
// about again this often (for EraseAskFor after the first ask).
constexpr Duration kEraseAskAgainEvery = std::chrono::seconds(3);

}  // namespace

// Asks the hub to erase the account until it confirms, refuses, or EraseAskFor runs out. Every
// ending is an outcome with text for the user, not an error, because the caller unlinks this
// device either way.
CrossDeviceSyncService::EraseOutcome CrossDeviceSyncService::eraseHubData(const Context& ctx) {
  const auto until = std::chrono::steady_clock::now() + EraseAskFor;
  Error last;
  for (;;) {
    // The same session each time: once the hub erased the account, it
    // answers that session with the erasure and whether it is finished.
    auto got = Requester()->Delete(ctx, "/account", "");
    if (got) {
      // `last` describes the latest ask only. If time runs out after an "under way" answer it is
      // empty and the result is "finishing"; after a failed ask it is set and the result is
      // "unconfirmed".
      last = {};
      auto j = ParseJSON(*got);
      // A hub that does not say answers once it is done.
      const bool under_way = j && j->is_object() && j->contains("finished") && j->at("finished").is_boolean() &&
                             !j->at("finished").get<bool>();
      if (!under_way) {
        Logf("crossdevice: the sync server erased this account's data");
        return {"done", "Your synced data is erased from the sync server.", ""};
      }
    } else {
      const int status = hubclient::StatusCode(got.error());
      // A 4xx is a final no, except 408 and 429, which may pass with time. So a 403 ends the loop
      // at once, while a 503 is asked again.
      if (status >= 400 && status < 500 && status != 408 && status != 429) {
        Logf("crossdevice: the sync server did not erase this account's data (%s), unlinking this device anyway",
             got.error().Message().c_str());
        if (status == 409) {
          return {"refused",
                  "This device is unlinked. The sync server kept your synced data, because other devices are still "
                  "linked to it.",
                  got.error().Message()};
        }
        return {"refused", "This device is unlinked, but the sync server refused to erase your synced data.",
                got.error().Message()};
      }
      last = got.error();
    }
    // Checked after the ask, so the hub is asked at least once even with an EraseAskFor of zero.
    if (std::chrono::steady_clock::now() >= until || ctx.WaitFor(kEraseAskAgainEvery)) break;
  }
  if (!last) {
    Logf("crossdevice: the sync server erased this account and is still deleting the data it stored for it, which "
         "it finishes by itself");
    return {"finishing",
            "Your sync account is erased. The sync server is still deleting the data it stored for you and finishes "
            "by itself.",
            ""};
  }
  Logf("crossdevice: server data erase not confirmed, unlinking this device anyway: %s", last.Message().c_str());
  return {"unconfirmed",
          "This device is unlinked, but Kestiva couldn't confirm that the sync server erased your synced data; it may "
          "still be there.",
          last.Message()};
}

// The erase must come before the teardown, because it needs the session. Without a session it is
// skipped and the outcome stays empty. A failed teardown returns early and leaves the last-sync
// time, the stored manifest and the outbox untouched.
Result<CrossDeviceSyncService::EraseOutcome> CrossDeviceSyncService::UnlinkLastDevice(const Context& ctx) {
  EraseOutcome erased;
  if (!Bearer().empty()) erased = eraseHubData(ctx);
  if (Error e = TeardownCloudSync(ctx, "device")) return Fail(e);
  Ignore(db::SetAppSetting(*DB, "crossdevice.last_sync", "", false));
  Ignore(db::SetUserSetting(*DB, "global", "crossdevice.setup_manifest", ""));
  Ignore(db::ClearOutbox(*DB));
  return erased;
}

// Failures to delete single keys are ignored; the caller sees just the result of the cursor reset.
Error CrossDeviceSyncService::Unpair() {
  if (!DB) return Error::New("cross-device sync service is not configured");
  for (const char* key : {"crossdevice.access_token", "crossdevice.refresh_token", "crossdevice.dek_escrowed",
                          "crossdevice.dek", "crossdevice.paired_once", "crossdevice.token_origin",
                          "crossdevice.unlinked"}) {
    Ignore(db::DeleteAppSetting(*DB, key));
  }
  {
    // These two answers were learned from the old hub, so they are forgotten together under their
    // lock, and the next pairing asks afresh.
    std::lock_guard lk(escrow_mu_);
    escrow_checked_ = false;
    escrow_unsupported_ = false;
  }
  resetRefreshLatch();
  fork_warned_.store(false);
  // Changes made for the old sync user must not reach the next one, and
  // records held for it have no hub to come back from.
  Ignore(db::ClearOutbox(*DB));
  Ignore(db::ClearPendingRecords(*DB));
  // The cursor is a position in the old sync user's records. Kept, it could make the next pull
  // start past records this device has never seen.
  return db::SetAppSetting(*DB, "crossdevice.cursor", "", false);
}

// Called on each paired cycle, which nudges can bring seconds apart. After a send at 100 s, a call
// at 120 s is skipped and one at 130 s sends. Zero means nothing was sent yet.
void CrossDeviceSyncService::maybeSendPresence(const Context& ctx) {
  const int64_t now = std::chrono::duration_cast<Duration>(EngineClock->Now().time_since_epoch()).count();
  const int64_t at = presence_at_.load();
  if (at != 0 && now - at < std::chrono::duration_cast<Duration>(kPresenceEvery).count()) return;
  // Stamped before the request, so a failed send also waits out the interval.
  presence_at_.store(now);
  sendPresence(ctx);
}

void CrossDeviceSyncService::sendPresence(const Context& ctx) {
  auto me = deviceIdentity();
  if (!me) return;
  Ignore(Requester()->Post(ctx, "/presence", "", DumpJSON(Json{{"deviceId", me->id}, {"deviceName", defaultDeviceName()}})));
}

}  // namespace kestiva::services::crossdevice

// The account service's hook over the sync service, with the folder
// discovery and the window seed that a re-sync needs.
#include "core/services/sync/account_hooks.h"

#include <algorithm>
#include <limits>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/sqlite/database.h"
#include "core/services/detached/detached.h"
#include "core/services/sync/internal.h"

namespace kestiva::services::sync {

using internal::ll;

namespace {
// Gives each folder a type from its name, stores it as a row, and sets where a folder's forward
// sync begins so that a time window of mail is fetched. AccountSyncControl passes the account
// service's calls on to these functions or straight to the SyncService. The seed works from folder
// rows already in the database, so bootstrapAccountFolders has to run first for folders not stored
// yet. Both functions borrow a background provider and report through its Done flag whether the
// work went well.
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// Equal to `name`, or ending in it after "/" or ".".
bool managed(const std::string& s, const std::string& name) {
  // The separator is part of the tail, so "inbox.kestiva/done" matches "kestiva/done" but
  // "mykestiva/done" does not.
  return s == name || endsWith(s, "/" + name) || endsWith(s, "." + name);
}
}  // namespace

std::string classifyFolder(const std::string& name) {
  std::string lower = ToLowerASCII(name);
  if (lower == "inbox") return "inbox";
  bool bracket = false;
  // A bracketed root is cut off and remembered: "[Gmail]/All Mail" becomes "all mail" with bracket
  // set, and so ends as "all_mail".
  if (!lower.empty() && lower[0] == '[') {
    if (auto at = lower.find("]/"); at != std::string::npos) {
      lower = lower.substr(at + 2);
      bracket = true;
    }
  }
  // Substring tests in this order: the first rule a name meets decides.
  if (contains(lower, "drafts") || contains(lower, "draft")) return "drafts";
  if (contains(lower, "sent")) return "sent";
  if (contains(lower, "trash") || contains(lower, "deleted") || contains(lower, "bin")) return "trash";
  if (contains(lower, "spam") || contains(lower, "junk")) return "spam";
  // These need the exact name under a bracketed root; a user's own top-level "Important" falls
  // through to "custom".
  if (bracket) {
    if (lower == "all mail") return "all_mail";
    if (lower == "important") return "important";
    if (lower == "starred") return "starred";
  }
  if (lower == "archive" || endsWith(lower, "/archive")) return "archive";
  if (managed(lower, "kestiva/done") || managed(lower, "tovrinmail/done")) return "archive";
  if (managed(lower, "kestiva/snoozed") || managed(lower, "tovrinmail/snoozed")) return "snoozed";
  if (managed(lower, "kestiva/blocked")) return "blocked";
  return "custom";
}

Error bootstrapAccountFolders(SyncService& svc, const Context& ctx, int64_t account_id) {
  if (!svc.DB) return Error::New("sync: no database");
  auto bp = svc.acquireProviderBackground(ctx, account_id);
  if (!bp) return bp.error();
  ProviderPtr p = bp->provider;
  // The lambda holds its own copies of the provider pointer and the context, so it does not depend
  // on this frame's locals.
  auto listed = runIMAPWithDeadline<std::vector<mailprovider::ProviderFolder>>(
      ctx, p, std::chrono::seconds(60), "bootstrap list folders", [p, ctx] { return p->ListFolders(ctx); },
      errIMAPOpStalled);
  if (!listed) {
    bp->Done(false);
    return Wrap("list folders", listed.error());
  }
  // One row that fails does not stop the others; the first error is kept for the caller.
  Error first;
  for (const auto& f : *listed) {
    // An entry the server listed with an error is passed over and does not count as a failure.
    if (!f.Error.empty()) continue;
    db::Folder row;
    row.AccountID = account_id;
    row.RemoteName = f.Name;
    row.FolderType = classifyFolder(f.Name);
    row.TotalMessages = f.State.MessageCount;
    if (auto r = db::CreateFolder(*svc.DB, row); !r && !first)
      first = Wrap("create folder " + Quote(f.Name), r.error());
  }
  bp->Done(!first);
  return first;
}

// A folder that fails, or a failed sync pass, does not hold back the account: it is still enabled
// and started, and the first such error is returned. Cancellation, a missing provider and failed
// account writes do return early.
Error seedAccountWindow(SyncService& svc, const Context& parent, int64_t account_id, int window_days) {
  if (!svc.DB) return Error::New("sync: no database");
  // Registered, so that deleting the account stops the seed before its
  // rows go; a later seed of the same account replaces this one.
  auto [ctx, token] = svc.beginExtend(parent, account_id);
  // Ends the registration on every return path; the token tells endExtend which registration is
  // meant, since a later seed may have replaced this one.
  struct End {
    SyncService& svc;
    int64_t id;
    uint64_t token;
    ~End() { svc.endExtend(id, token); }
  } end{svc, account_id, token};
  auto folders = db::GetWatchedFolders(*svc.DB, account_id);
  if (!folders) return folders.error();
  auto bp = svc.acquireProviderBackground(ctx, account_id);
  if (!bp) return bp.error();
  ProviderPtr p = bp->provider;
  // Zero or negative windows count as one day; 30 gives a start 720 hours back.
  TimePoint since = svc.clockRef().Now() - std::chrono::hours(24) * std::max(window_days, 1);
  Error first;
  for (const auto& f : *folders) {
    if (ctx.Done()) break;
    if (f.LastUID) continue;  // already has a cursor
    std::string type = f.FolderType.value_or("");
    if (!svc.IncludeTrashSpam && (type == "trash" || type == "spam" || type == "junk")) continue;
    auto state = runIMAPWithDeadline<mailprovider::FolderState>(
        ctx, p, std::chrono::seconds(60), "seed state " + Quote(f.RemoteName),
        [p, ctx, name = f.RemoteName] { return p->FolderState(ctx, name); }, errIMAPOpStalled);
    if (!state) {
      Logf("sync[%lld]: seed %s: %s", ll(account_id), Quote(f.RemoteName).c_str(), state.error().Message().c_str());
      if (!first) first = state.error();
      // The remaining folders would use the same provider, so a stalled or dead connection ends
      // the loop; other errors cost just this folder.
      if (isStallOrDead(state.error())) break;
      continue;
    }
    auto ids = runIMAPWithDeadline<std::vector<std::string>>(
        ctx, p, std::chrono::seconds(60), "seed list " + Quote(f.RemoteName),
        [p, ctx, name = f.RemoteName, since] { return p->ListMessageIDsSince(ctx, name, since); }, errIMAPOpStalled);
    if (!ids) {
      Logf("sync[%lld]: seed %s: %s", ll(account_id), Quote(f.RemoteName).c_str(), ids.error().Message().c_str());
      if (!first) first = ids.error();
      if (isStallOrDead(ids.error())) break;
      continue;
    }
    int64_t lowest = std::numeric_limits<int64_t>::max();
    for (const auto& id : *ids) {
      // Ids that give no positive UID are left out of the minimum.
      int64_t uid = folders::parseUIDFromProviderID(id);
      if (uid > 0) lowest = std::min(lowest, uid);
    }
    auto next = folders::parseCursorUID(state->NextCursor);
    // Nothing inside the window: start at the next message to arrive.
    int64_t start = lowest != std::numeric_limits<int64_t>::max() ? lowest : (next ? *next : 1);
    int64_t validity = 0;
    // Reads the identity as decimal, "1700" going 1, 17, 170, 1700. A non-digit, or a value whose
    // next step could overflow, gives 0.
    for (char c : state->Identity) {
      if (c < '0' || c > '9' || validity > (std::numeric_limits<int64_t>::max() - 9) / 10) {
        validity = 0;
        break;
      }
      validity = validity * 10 + (c - '0');
    }
    // The cursor names the last UID already passed, hence the minus one: with 501 the oldest in
    // the window, 500 is stored and the next pass begins at 501.
    if (Error err = db::UpdateFolderSyncState(*svc.DB, f.ID, start - 1, validity)) {
      if (!first) first = err;
    }
  }
  // The provider is handed back before the pass below. Ordinary folder errors still count as good
  // here; a stall or a dead connection does not.
  bp->Done(!isStallOrDead(first));
  if (ctx.Done()) return ctx.Err();
  if (Error err = svc.syncOnce(ctx, account_id)) {
    Logf("sync[%lld]: seed pass: %s", ll(account_id), err.Message().c_str());
    if (!first) first = err;
  }
  // Asked again because the pass can take long: an account whose deletion cancelled the seed must
  // not be enabled and started.
  if (ctx.Done()) return ctx.Err();
  // Both writes come before the event and the loop, so a listener that reads the account finds it
  // enabled and set up.
  if (Error err = db::UpdateAccountSyncEnabled(*svc.DB, account_id, true)) return err;
  if (Error err = db::MarkAccountSetupCompleted(*svc.DB, account_id)) return err;
  svc.emit("accounts:changed", Json{{"reason", "onboarded"}, {"account_id", account_id}});
  svc.startLoop(account_id);
  return first;
}

void AccountSyncControl::CancelAccountWork(int64_t account_id) {
  CancelDetached(svc_.accountScope(account_id));
  svc_.CancelExtendInitialSync(account_id);
}

// The hook returns nothing, so the error from StopSync is dropped on purpose.
void AccountSyncControl::StopAccount(int64_t account_id) { Ignore(svc_.StopSync(account_id)); }

void AccountSyncControl::RestartAccount(int64_t account_id) { svc_.RestartAccountSession(account_id); }

Error AccountSyncControl::RediscoverFolders(const Context& ctx, int64_t account_id) {
  return bootstrapAccountFolders(svc_, ctx, account_id);
}

Error AccountSyncControl::SeedHistory(const Context& ctx, int64_t account_id, int window_days) {
  return seedAccountWindow(svc_, ctx, account_id, window_days);
}

void AccountSyncControl::MarkAllViewsDirty() {
  // The callback is optional; while it is unset, the call does nothing.
  if (MarkAllDirty) MarkAllDirty();
}

}  // namespace kestiva::services::sync

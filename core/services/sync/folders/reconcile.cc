// Folder reconciliation: the walk over an account's watched folders and the
// per-folder comparison of local rows with the server's listing.
#include "core/services/sync/folders/reconcile.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/internal.h"

namespace kestiva::services::sync::folders {

namespace {

const char* B(bool b) { return b ? "true" : "false"; }

// Subtracted from the oldest live row's time to get the start of the deletion listing, so a row at
// the very edge of the range is still listed when server and local dates differ by a few days.
constexpr Duration kDeletionMargin = std::chrono::hours(24 * 7);
constexpr Duration kRecentWindow = std::chrono::hours(24 * 30);
// The largest value a uint32_t can hold. probeUIDHoles casts its bounds to that type, so a larger
// end must be refused before the cast, which would otherwise wrap.
constexpr int64_t kMaxHoleEnd = 4294967295LL;

// True for the folder types that the walk in reconcileAll leaves out. Sent folders are among them,
// but that walk still collects them for a hook at its end.
bool Unvisited(const std::string& type) {
  static const std::set<std::string> kSkip = {"junk", "sent", "spam", "trash", "drafts", "archive"};
  return kSkip.count(type) > 0;
}

bool MutedExempt(const std::string& type) {
  static const std::set<std::string> kExempt = {"sent", "spam", "trash", "drafts", "archive", "blocked", "all_mail"};
  return kExempt.count(type) > 0;
}

// Tells a dead connection from a failure of one folder or message. Known error values are tested
// first; the message text is the fallback for errors that carry the cause merely as words. Callers
// stop the pass on true instead of going on with the next item.
bool IsConnClosed(const Error& err) {
  if (!err) return false;
  if (Is(err, errSyncStalled) || Is(err, errIMAPOpStalled) || Is(err, errReconcileStalled) ||
      Is(err, mailprovider::ErrNotConnected) || Is(err, kErrClosed)) {
    return true;
  }
  // The patterns below are lower case, so the message is folded first; "EOF" and "unexpected EOF"
  // both match "eof".
  std::string m = ToLowerASCII(err.Message());
  for (const char* s : {"use of closed network connection", "connection reset", "broken pipe", "eof", "client closed",
                        "connection closed", "not connected"}) {
    if (m.find(s) != std::string::npos) return true;
  }
  return false;
}

std::optional<TimePoint> RowTime(const db::EmailDB& r) {
  auto t = ParseRFC3339(r.Timestamp);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// Deleted rows and rows whose timestamp does not parse are passed over. With no row left the
// result is TimePoint{}, which reconcileFolder takes as "nothing to compare" and so skips the
// deletion listing.
TimePoint oldestLocalReceived(const std::vector<db::EmailDB>& rows) {
  std::optional<TimePoint> best;
  for (const auto& r : rows) {
    if (r.IsDeleted) continue;
    auto t = RowTime(r);
    if (t && (!best || *t < *best)) best = t;
  }
  return best.value_or(TimePoint{});
}

Reconciler::Reconciler(FolderSync& sync, int64_t account_id, SessionHooks hooks, TimePoint created_at)
    : lastFullReconcileAt(created_at),
      lastSystemFullReconcileAt(created_at),
      sync_(sync),
      env_(sync.env()),
      account_id_(account_id),
      hooks_(std::move(hooks)) {}

Reconciler::~Reconciler() { JoinQuietBackfill(); }

// A folder missing from reconciled_ still owes a full pass. That makes new folders start as due,
// and clearing the set makes all folders due again.
bool Reconciler::needsFullReconcile(int64_t folder_id) const { return reconciled_.count(folder_id) == 0; }
void Reconciler::markFullReconcileDone(int64_t folder_id) { reconciled_.insert(folder_id); }
void Reconciler::OpenFullReconcileGate() { reconciled_.clear(); }

// ---------------------------------------------------------------- the walk

Error Reconciler::reconcileAll(const Context& ctx, const ProviderPtr& provider) {
  // Error returns below are written as "return returned = ...", so that the destructor of Finally
  // sees the error. A plain return of an error would be reported as a healthy pass.
  Error returned;
  Error first_folder_err;
  bool inbox_failed = false;
  int attempted = 0, failed = 0;
  // Stays false until the visiting order is built, so a return before that leaves reconcileCursor
  // where it was.
  bool ordered = false;
  size_t others_count = 0, others_started = 0;
  // Step 12 on every way out.
  struct Finally {
    Reconciler& r;
    const Context& ctx;
    Error& returned;
    Error& first_folder_err;
    bool& inbox_failed;
    int& attempted;
    int& failed;
    bool& ordered;
    size_t& k;
    size_t& started;
    ~Finally() {
      // Moves the rotation on by the number of non-inbox folders started. With 5 folders, cursor 3
      // and 4 started, the pass visited 3, 4, 0, 1 and the next begins at (3 + 4) % 5 = 2. The
      // test on k also avoids a modulo by zero.
      if (ordered && k > 0) r.reconcileCursor = (r.reconcileCursor + started) % k;
      // A cancelled pass reports no health at all, since its errors may come from the cancellation
      // itself.
      if (ctx.Done() || !r.hooks_.noteSyncHealth) return;
      if (returned) {
        r.hooks_.noteSyncHealth(returned);
      } else if (first_folder_err && (inbox_failed || (attempted > 0 && attempted < 2 * failed))) {
        r.hooks_.noteSyncHealth(first_folder_err);
      } else {
        r.hooks_.noteSyncHealth(Error());
      }
    }
  } finally{*this,     ctx,    returned, first_folder_err, inbox_failed,
            attempted, failed, ordered,  others_count,     others_started};

  maybeHealUncategorizedRows(ctx);
  bool delta_source = dynamic_cast<mailprovider::mailboxDeltaSource*>(provider.get()) != nullptr;
  // A source with a delta feed tries that first. A true result ends the pass here, false falls
  // through to the folder walk, and an error ends the pass with that error.
  if (delta_source) {
    maybeVerifyUnreadSweep(ctx, provider);
    if (hooks_.completeLaunchCatchup) hooks_.completeLaunchCatchup();
    auto handled = reconcileViaDelta(mailprovider::WithForegroundPriority(ctx), provider);
    if (!handled) return returned = handled.error();
    if (*handled) return {};
    // With no cursor stored yet, the baseline is taken before the walk, so that changes made
    // during the walk fall after it and come up in the next delta. If the cursor can't be read,
    // nothing is captured here.
    auto cur = db::GetGmailHistoryCursor(*env_.db, account_id_);
    if (cur && cur->empty()) captureGmailBaselineCursor(ctx, provider);
  }

  if (!delta_source) {
    if (auto account = db::GetAccount(*env_.db, account_id_)) sync_.followServerFolders(ctx, provider, *account);
  }
  // Read after followServerFolders, so that folder changes it stores are already in this list.
  // Failing to load the account above merely skips that step, while failing here ends the pass.
  auto watched = db::GetWatchedFolders(*env_.db, account_id_);
  if (!watched) return returned = watched.error();
  std::vector<db::Folder> sent, inboxes, others;
  for (const auto& f : *watched) {
    std::string type = f.FolderType.value_or("");
    // This test must stand before the Unvisited check, which drops sent folders from the walk; the
    // list is handed to maybeForwardSyncSentFolders at the end.
    if (type == "sent") sent.push_back(f);
    if (Unvisited(type)) continue;
    (type == "inbox" ? inboxes : others).push_back(f);
  }
  // The cursor is a position, not a folder ID, so it needs the same order from pass to pass to
  // mean anything.
  std::stable_sort(others.begin(), others.end(), [](const db::Folder& a, const db::Folder& b) { return a.ID < b.ID; });
  others_count = others.size();
  // Holds pointers into inboxes and others, so neither vector may be changed or moved until the
  // walk is over. Inboxes come first, then the others starting from the cursor and wrapping round.
  std::vector<const db::Folder*> order;
  for (const auto& f : inboxes) order.push_back(&f);
  for (size_t i = 0; i < others.size(); ++i) order.push_back(&others[(reconcileCursor + i) % others.size()]);
  ordered = true;

  // A one-shot request: the flag is cleared before the walk, so it applies to this pass even if
  // the pass is cut short.
  bool label_only = labelOnlyFullPass;
  labelOnlyFullPass = false;
  static const std::set<std::string> kSystem = {"inbox", "sent", "drafts", "trash", "spam", "important", "starred"};

  // Starts true, so an account without inboxes, or a label-only pass that skips them, does not
  // hold up the launch catch-up.
  bool inboxes_complete = true, early_done = false;
  std::optional<TimePoint> budget_deadline;
  counts totals;
  std::vector<db::Folder> gone;
  for (const db::Folder* fp : order) {
    const db::Folder& f = *fp;
    if (ctx.Done()) break;
    if (hooks_.servicePendingPush) hooks_.servicePendingPush();
    std::string type = f.FolderType.value_or("");
    // The inbox is in kSystem too, so a label-only pass visits no inbox.
    if (label_only && kSystem.count(type)) continue;
    bool inbox = type == "inbox";
    if (!inbox) {
      // By now the inboxes, which come first in the order, are finished. Launch catch-up is
      // signalled at this point, before the slower remainder, and early_done keeps it from being
      // signalled again after the loop.
      if (!early_done && inboxes_complete) {
        early_done = true;
        if (hooks_.completeLaunchCatchup) hooks_.completeLaunchCatchup();
      }
      TimePoint now = env_.clock->Now();
      // The budget starts with the first non-inbox folder, so time spent on inboxes does not count
      // and at least one other folder gets its turn. It is checked between folders: one already
      // running may overrun it. What remains is picked up through the cursor in later passes.
      if (budget_deadline && now > *budget_deadline) break;
      if (!budget_deadline) budget_deadline = now + kNonInboxBudget;
      ++others_started;
    }
    auto c = reconcileFolder(ctx, provider, f);
    ++attempted;
    Error err = c ? Error() : c.error();
    // A folder that is gone from the server, or an error under a cancelled context, is no sign of
    // bad sync health and is left out of the failure count.
    if (err && !ctx.Done() && !isFolderGoneErr(err)) {
      ++failed;
      if (inbox) inbox_failed = true;
      if (!first_folder_err) first_folder_err = Wrap("reconcile " + Quote(f.RemoteName), err);
    }
    // Asked after reconcileFolder has run: a folder still due for a full pass has a gap repair
    // left open, so its inbox can't count as caught up even without an error.
    if (inbox && (err || needsFullReconcile(f.ID))) inboxes_complete = false;
    if (err) {
      // The folders still to come would need the same connection, so the walk stops. Under a
      // cancelled context the closed connection is expected and is not returned as an error.
      if (IsConnClosed(err)) {
        if (ctx.Done()) break;
        return returned = Wrap("reconcile " + Quote(f.RemoteName), err);
      }
      if (isFolderGoneErr(err)) gone.push_back(f);
      Logf("session[%lld]: reconcile %s: %s", ll(account_id_), Quote(f.RemoteName).c_str(), err.Message().c_str());
      continue;
    }
    totals.del += c->del;
    totals.rcv += c->rcv;
    totals.add += c->add;
    totals.fc += c->fc;
  }
  // Covers the pass in which no non-inbox folder came up, so that the signal inside the loop had
  // no chance to fire.
  if (!ctx.Done() && !early_done && inboxes_complete && hooks_.completeLaunchCatchup) hooks_.completeLaunchCatchup();
  // Pruning waits until the walk is done and is dropped on cancellation. A folder whose pruning is
  // skipped stays watched and will be met again.
  if (!gone.empty() && !ctx.Done()) {
    auto account = db::GetAccount(*env_.db, account_id_);
    if (!account) {
      Logf("session[%lld]: prune gone folders: get account: %s", ll(account_id_), account.error().Message().c_str());
    } else {
      sync_.pruneVanishedFolders(ctx, provider, *account, gone);
    }
  }
  // Skipped messages are not part of the sum, so a pass that merely deferred work doesn't tell the
  // views to refresh.
  if (totals.del + totals.rcv + totals.add + totals.fc > 0) {
    Debugf("session[%lld]: reconcile complete (deleted=%lld recovered=%lld added=%lld flagsChanged=%lld)",
           ll(account_id_), ll(totals.del), ll(totals.rcv), ll(totals.add), ll(totals.fc));
    Emit(env_, "emails:new", Json{{"account_id", account_id_}, {"reason", "reconcile"}});
    if (env_.mark_views_dirty) env_.mark_views_dirty(account_id_);
  }
  if (hooks_.maybeForwardSyncSentFolders) hooks_.maybeForwardSyncSentFolders(ctx, provider, sent);
  if (delta_source) {
    // The cursor stored before the walk stays: whatever changed while the
    // walk went on (in a folder it had passed already, or in a system folder
    // that a label-only walk skips) is then replayed by the next delta, which
    // is harmless for what the walk stored. A fresh cursor taken here would
    // skip those changes until a later walk happened to see them.
    auto stored = db::GetGmailHistoryCursor(*env_.db, account_id_);
    if (stored && !stored->empty()) {
      lastFullReconcileAt = env_.clock->Now();
    } else {
      captureGmailBaselineCursor(ctx, provider);
    }
  }
  // The discarded window held changes that this walk was to make good. Cut short, it may not have
  // reached them, so the account must not be stamped as reconciled.
  if (ctx.Done() && discardedDeltaWindow) {
    Logf("session[%lld]: reconcile cut short after a discarded delta window — not stamping synced", ll(account_id_));
    return {};
  }
  if (hooks_.markReconciled) hooks_.markReconciled();
  return {};
}

// ---------------------------------------------------------------- one folder

Result<counts> Reconciler::reconcileFolder(const Context& ctx, const ProviderPtr& provider, const db::Folder& folder) {
  SyncEventRecorder rec(env_, account_id_, folder.ID, "reconcile");
  counts c;
  auto fail = [&](Error err) -> Result<counts> {
    rec.Fail(err);
    return Fail(err);
  };
  // Records an error on the sync event without ending the pass, unlike fail, which records it and
  // builds the return value.
  auto note = [&](Error err) { rec.Fail(err); };
  // The event gets its counts from here alone, so a path that has changed rows must call this
  // before it returns.
  auto commit = [&]() {
    rec.ev().CountAdded = c.add;
    rec.ev().CountDeleted = c.del;
    rec.ev().CountRecovered = c.rcv;
    rec.ev().CountFlagsChanged = c.fc;
    rec.ev().CountSkipped = c.skipped;
  };
  const std::string& name = folder.RemoteName;
  std::string type = folder.FolderType.value_or("");

  bool full = needsFullReconcile(folder.ID);
  auto state = sync_.folderStateBounded(ctx, provider, name);
  // A modification sequence of zero is treated as none. Failure to get the state is not fatal
  // either: the pass then runs on listings and a flag fetch, without the shortcuts.
  bool usable = state && state->HighestModSeq != 0;
  // Compared under a new UIDVALIDITY every row would look gone: the folder
  // is listed afresh and its rows matched first.
  if (state && identityResets(folder, state->Identity)) {
    auto account = db::GetAccount(*env_.db, account_id_);
    if (!account) return fail(account.error());
    rec.ev().OpType = "folder_reset";
    FolderOutcome r = sync_.resetFolder(ctx, provider, *account, folder, state->Identity, "");
    if (r.err) return fail(r.err);
    c.add = r.stored;
    commit();
    return c;
  }
  // Both sides agree on the modification sequence and no full pass is due, so nothing can have
  // changed. A folder with a repair still open must not leave here, or its gap would stay.
  if (!full && usable && folder.LastModSeq && *folder.LastModSeq == state->HighestModSeq) return c;

  auto local = db::ListEmailDBsByFolder(*env_.db, folder.ID);
  if (!local) return fail(local.error());

  TimePoint oldest = oldestLocalReceived(*local);
  // Tells an empty server listing from one that was not made. Without it, a folder whose listing
  // was skipped would look as if all its messages had vanished.
  bool listed = false;
  std::unordered_set<std::string> server_ids;
  if (oldest != TimePoint{}) {
    // If the oldest live row is from 20 March, the server is asked for messages since 13 March. A
    // failed listing ends the pass, because absence can't be judged without it.
    TimePoint since = oldest - kDeletionMargin;
    auto ids = runIMAPWithDeadline<std::vector<std::string>>(
        ctx, provider, std::chrono::seconds(90), "folder " + Quote(name) + " list since",
        [provider, ctx, name, since] { return provider->ListMessageIDsSince(ctx, name, since); }, errSyncStalled);
    if (!ids) return fail(ids.error());
    server_ids.insert(ids->begin(), ids->end());
    listed = true;
  }
  int64_t total = state && state->MessageCount > 0 ? state->MessageCount : static_cast<int64_t>(server_ids.size());
  if (Error err = db::UpdateFolderTotalMessages(*env_.db, folder.ID, total)) {
    Logf("session[%lld]: update total for %s: %s", ll(account_id_), Quote(name).c_str(), err.Message().c_str());
  }

  TimePoint recent_cutoff = env_.clock->Now() - kRecentWindow;
  std::vector<std::string> recent;
  // Losing this listing does not stop deletions and flags from being handled, but it makes the
  // pass incomplete, so the markers at the end are held back.
  bool recent_ok = true;
  {
    auto ids = runIMAPWithDeadline<std::vector<std::string>>(
        ctx, provider, std::chrono::seconds(90), "folder " + Quote(name) + " list recent",
        [provider, ctx, name, recent_cutoff] { return provider->ListMessageIDsSince(ctx, name, recent_cutoff); },
        errSyncStalled);
    if (!ids) {
      if (IsConnClosed(ids.error())) return fail(ids.error());
      Logf("session[%lld]: list recent for %s: %s", ll(account_id_), Quote(name).c_str(),
           ids.error().Message().c_str());
      recent_ok = false;
    } else {
      recent = std::move(*ids);
    }
  }

  auto account = db::GetAccount(*env_.db, account_id_);
  if (!account) return fail(account.error());

  // Rows marked deleted are left out, so an ID known here merely from a deleted row goes on as a
  // candidate to the checks below.
  std::unordered_set<std::string> live;
  for (const auto& r : *local) {
    if (!r.IsDeleted) live.insert(r.ProviderMessageID);
  }
  std::vector<std::string> server_only;
  // Removes duplicates within the recent listing and between it and the hole probe, which can both
  // name the same message.
  std::unordered_set<std::string> seen_only;
  for (const auto& id : recent) {
    if (!live.count(id) && seen_only.insert(id).second) server_only.push_back(id);
  }
  for (const auto& id : probeUIDHoles(ctx, provider, *local, folder, recent_cutoff)) {
    if (seen_only.insert(id).second) server_only.push_back(id);
  }

  if (!server_only.empty()) {
    size_t before = server_only.size();
    // A message the user has just moved or deleted may still be listed on the server until the
    // operation gets there. Fetching it again would bring it back, so such IDs are dropped. If
    // either lookup fails, its filter is left out and the pass goes on.
    auto open = env_.open_ops->OpenOutboundProviderMsgIDs(account_id_);
    if (!open) {
      Logf("session[%lld]: open-op lookup for %s: %s (proceeding)", ll(account_id_), Quote(name).c_str(),
           open.error().Message().c_str());
    } else {
      std::erase_if(server_only, [&](const std::string& id) { return open->count(id) > 0; });
    }
    auto elsewhere = db::ExistingProviderMessageIDsAnyFolder(*env_.db, account_id_, server_only);
    if (!elsewhere) {
      Logf("session[%lld]: cross-folder existence check for %s: %s (proceeding)", ll(account_id_), Quote(name).c_str(),
           elsewhere.error().Message().c_str());
    } else {
      std::erase_if(server_only, [&](const std::string& id) { return elsewhere->count(id) > 0; });
    }
    if (server_only.size() < before) {
      Logf("session[%lld]: reconcile %s: skipped %zu server-only ID(s) with pending local move/delete", ll(account_id_),
           Quote(name).c_str(), before - server_only.size());
    }
  }
  // The highest UIDs, normally the newest messages, are fetched first. Were the cap 100, 130
  // candidates would give skipped = 30, and that non-zero count keeps the folder's pass incomplete
  // so the rest is sought again.
  if (server_only.size() > static_cast<size_t>(kServerOnlyCap)) {
    std::stable_sort(server_only.begin(), server_only.end(), [](const std::string& a, const std::string& b) {
      return parseUIDFromProviderID(a) > parseUIDFromProviderID(b);
    });
    c.skipped = static_cast<int64_t>(server_only.size()) - kServerOnlyCap;
    server_only.resize(kServerOnlyCap);
  }

  if (!server_only.empty()) {
    Logf("session[%lld]: reconcile %s: %zu server-only IDs, fetching up to %d", ll(account_id_), Quote(name).c_str(),
         server_only.size(), kServerOnlyCap);
    Error fetch_err;
    Messages got;
    {
      // Messages and error travel together, because a fetch can fail halfway and still have
      // messages worth storing. Returning the error alone would lose them.
      auto r = runIMAPWithDeadline<std::pair<Messages, Error>>(
          ctx, provider, std::chrono::seconds(90), "folder " + Quote(name) + " server-only fetch",
          [provider, ctx, name, ids = server_only]() -> Result<std::pair<Messages, Error>> {
            Error e;
            Messages m = provider->FetchByMessageIDs(ctx, name, ids, &e);
            return std::make_pair(std::move(m), e);
          },
          errSyncStalled);
      if (!r) {
        fetch_err = r.error();
      } else {
        got = std::move(r->first);
        fetch_err = r->second;
      }
    }
    if (fetch_err) {
      Logf("session[%lld]: fetch server-only for %s: %s (got %zu messages anyway)", ll(account_id_),
           Quote(name).c_str(), fetch_err.Message().c_str(), got.size());
      note(Wrap("fetch server-only", fetch_err));
      if (IsConnClosed(fetch_err)) return fail(fetch_err);
    }
    if (!fetch_err && got.empty()) {
      Logf(
          "session[%lld]: fetch server-only for %s: returned 0 of %zu requested IDs (likely expunged between SEARCH "
          "and FETCH)",
          ll(account_id_), Quote(name).c_str(), server_only.size());
    } else if (!got.empty()) {
      // Must be read before got is moved into processFetchedBatch.
      uint32_t high = highestProviderUID(got);
      IngestOutcome ing =
          sync_.processFetchedBatch(ctx, provider, *account, std::move(got), folder, IngestKind::kReconcile);
      if (ing.err && ing.stored == 0) {
        Logf("session[%lld]: upsert server-only for %s: %s", ll(account_id_), Quote(name).c_str(),
             ing.err.Message().c_str());
        note(Wrap("upsert server-only", ing.err));
      } else {
        c.add = ing.stored;
        auto validity = identityNumber(state ? state->Identity : "");
        // The stored UID moves forward only: with 120 stored, a batch whose highest is 118 writes
        // nothing. It is saved along with the validity number because a UID has meaning only under
        // that number.
        if (high > folder.LastUID.value_or(0) && validity) {
          if (Error err = db::UpdateFolderSyncState(*env_.db, folder.ID, high, *validity)) {
            Logf("session[%lld]: update folder sync state: %s", ll(account_id_), err.Message().c_str());
          }
        }
      }
    }
  }
  (void)MutedExempt;

  std::vector<std::string> live_ids;
  for (const auto& r : *local) {
    if (!r.IsDeleted) live_ids.push_back(r.ID);
  }
  // Local operations not yet settled on the server, by row ID. They shield a row from deletion and
  // its flags from being overwritten below; a failed lookup leaves the map empty and so nothing
  // shielded.
  std::map<std::string, OpMask> masks;
  if (auto open = env_.open_ops->OpenOpsForEmails(live_ids); !open) {
    Logf("session[%lld]: reconcile open-ops lookup failed: %s (proceeding without mask)", ll(account_id_),
         open.error().Message().c_str());
  } else {
    masks = std::move(*open);
  }
  auto mask_of = [&](const std::string& id) {
    auto it = masks.find(id);
    return it == masks.end() ? OpMask{} : it->second;
  };

  // Points into *local, which must therefore stay unchanged until the flags are applied. If two
  // rows share a provider ID, the first one is used.
  std::unordered_map<std::string, const db::EmailDB*> present;
  std::vector<std::string> present_ids;
  for (const auto& r : *local) {
    if (r.IsDeleted || r.UID < 0) continue;
    if (server_ids.count(r.ProviderMessageID)) {
      if (present.emplace(r.ProviderMessageID, &r).second) present_ids.push_back(r.ProviderMessageID);
      continue;
    }
    // A row missing from the listing counts as vanished only if a listing was made and no local
    // move or delete explains its absence.
    if (!listed || mask_of(r.ID).MoveOrDelete) continue;
    // Before a row is marked deleted, the message is looked for in the account's folders, so that
    // one moved elsewhere keeps its row.
    auto moved = recoverByMessageID(ctx, provider, r);
    if (!moved && IsConnClosed(moved.error())) {
      // Rows handled before the connection broke are already changed in the database, so their
      // counts are recorded before failing.
      commit();
      return fail(Wrap("reconcile " + Quote(name) + " recovery", moved.error()));
    }
    if (!moved) {
      // A search that failed says nothing of where the message is: marked
      // deleted, a message the server still holds (one moved into this
      // folder while the pass ran, say) would be lost here for good. The
      // next pass looks again.
      Logf("session[%lld]: recovery for %s: %s — kept for the next pass", ll(account_id_), r.ID.c_str(),
           moved.error().Message().c_str());
      continue;
    }
    if (*moved) {
      ++c.rcv;
      continue;
    }
    if (Error err = db::MarkEmailDeleted(*env_.db, r.ID)) {
      Logf("session[%lld]: mark deleted for %s: %s", ll(account_id_), r.ID.c_str(), err.Message().c_str());
      continue;
    }
    ++c.del;
  }

  if (!present.empty()) {
    // Takes over the server's flags for rows found in the listing, except where a pending local
    // operation on that flag would be undone. The count is of flags, not messages: a message with
    // both changed adds 2.
    auto apply = [&](const std::string& id, const mailprovider::MessageFlags& fl, const char* how) {
      auto it = present.find(id);
      if (it == present.end()) return;
      const db::EmailDB& row = *it->second;
      OpMask m = mask_of(row.ID);
      if (fl.IsRead != row.IsRead && !m.Seen) {
        Logf("is_read write [reconcile/%s]: email=%s acct=%lld folder=%s local=%s → server=%s", how, row.ID.c_str(),
             ll(account_id_), Quote(name).c_str(), B(row.IsRead), B(fl.IsRead));
        if (Error err = db::SetEmailReadState(*env_.db, row.ID, fl.IsRead); !err) ++c.fc;
      }
      if (fl.IsFlagged != row.IsImportant && !m.Flagged) {
        if (Error err = db::MarkEmailImportant(*env_.db, row.ID, fl.IsFlagged); !err) ++c.fc;
      }
    };
    bool done = false;
    // Asking for changes since the stored sequence is the cheap way. If it is unavailable or
    // fails, done stays false and the flags of all present messages are fetched instead.
    if (usable && folder.LastModSeq) {
      uint64_t since = *folder.LastModSeq;
      auto changes = runIMAPWithDeadline<std::vector<mailprovider::FlagChange>>(
          ctx, provider, std::chrono::seconds(90), "folder " + Quote(name) + " changes since",
          [provider, ctx, name, since] { return provider->ChangesSince(ctx, name, since); }, errSyncStalled);
      if (!changes) {
        if (!Is(changes.error(), mailprovider::ErrNotSupported)) {
          Logf("session[%lld]: changes since for %s: %s", ll(account_id_), Quote(name).c_str(),
               changes.error().Message().c_str());
        }
      } else {
        for (const auto& ch : *changes) apply(ch.MessageID, ch.Flags, "CHANGEDSINCE");
        done = true;
      }
    }
    if (!done) {
      auto flags = runIMAPWithDeadline<std::map<std::string, mailprovider::MessageFlags>>(
          ctx, provider, std::chrono::seconds(90), "folder " + Quote(name) + " fetch flags",
          [provider, ctx, name, ids = present_ids] { return provider->FetchFlags(ctx, name, ids); }, errSyncStalled);
      if (!flags) {
        Logf("session[%lld]: fetch flags for %s: %s", ll(account_id_), Quote(name).c_str(),
             flags.error().Message().c_str());
      } else {
        for (const auto& [id, fl] : *flags) apply(id, fl, "FetchFlags");
      }
    }
  }

  bool complete = recent_ok && c.skipped == 0;
  // The sequence stored is the one read at the start, before the listings. If it was 500 and a
  // change during the pass raised it to 501, the next pass sees 500 against 501 and looks again;
  // storing a later value would hide that change.
  if (usable && complete) {
    if (Error err = db::UpdateFolderModSeq(*env_.db, folder.ID, state->HighestModSeq)) {
      Logf("session[%lld]: update mod seq for %s: %s", ll(account_id_), Quote(name).c_str(), err.Message().c_str());
    } else {
      rec.ev().SnapshotLastModSeq = static_cast<int64_t>(state->HighestModSeq);
    }
  }
  // An incomplete pass doesn't reopen a folder that was already done; it only withholds the mark
  // from one still due.
  if (complete) {
    markFullReconcileDone(folder.ID);
  } else if (full) {
    Logf(
        "session[%lld]: reconcile %s: gap repair incomplete (recent-list err=%s, deferred=%lld) — holding the full "
        "pass open",
        ll(account_id_), Quote(name).c_str(), recent_ok ? "<nil>" : "failed", ll(c.skipped));
  }
  commit();
  return c;
}

// ---------------------------------------------------------------- holes

std::vector<std::string> Reconciler::probeUIDHoles(const Context& ctx, const ProviderPtr& provider,
                                                   const std::vector<db::EmailDB>& local, const db::Folder& folder,
                                                   TimePoint recent_cutoff) {
  if (auto* s = dynamic_cast<mailprovider::SocketlessProvider*>(provider.get()); s && s->Socketless()) return {};
  int64_t end = folder.LastUID.value_or(0);
  if (end <= 0 || end > kMaxHoleEnd) return {};
  std::unordered_set<int64_t> known_uids;
  std::unordered_set<std::string> known_ids;
  std::optional<int64_t> low;
  for (const auto& r : local) {
    // Deleted rows count as known here, so a UID whose row was deleted locally is not taken for a
    // hole.
    known_ids.insert(r.ProviderMessageID);
    if (r.UID <= 0 || r.UID > end) continue;
    known_uids.insert(r.UID);
    auto t = RowTime(r);
    // The range starts at the lowest UID among rows dated inside the recent window. Without such a
    // row there is nowhere to start and no probe is made.
    if (t && *t >= recent_cutoff && (!low || r.UID < *low)) low = r.UID;
  }
  if (!low) return {};
  int64_t lower = *low;
  // Keeps the upper end of the range, both bounds included. With an end of 5000 and a width of
  // 500, lower becomes 4501, which is exactly 500 UIDs.
  if (end - lower + 1 > kHoleProbeWidth) lower = end - (kHoleProbeWidth - 1);
  int64_t holes = 0;
  // With UIDs 10, 12 and 13 known and an end of 14, the holes are 11 and 14. With none, the server
  // is not asked at all.
  for (int64_t u = lower; u <= end; ++u) holes += known_uids.count(u) ? 0 : 1;
  if (holes == 0) return {};
  mailprovider::SearchCriteria crit;
  crit.UIDMin = static_cast<uint32_t>(lower);
  crit.UIDMax = static_cast<uint32_t>(end);
  const std::string& name = folder.RemoteName;
  auto ids = runIMAPWithDeadline<std::vector<std::string>>(
      ctx, provider, std::chrono::seconds(90), "folder " + Quote(name) + " uid-hole probe",
      [provider, ctx, name, crit] { return provider->Search(ctx, name, crit, 0); }, errSyncStalled);
  if (!ids) {
    if (!Is(ids.error(), mailprovider::ErrNotSupported)) {
      Logf("session[%lld]: uid-hole probe for %s [%lld,%lld]: %s", ll(account_id_), Quote(name).c_str(), ll(lower),
           ll(end), ids.error().Message().c_str());
    }
    return {};
  }
  std::vector<std::string> out;
  for (const auto& id : *ids) {
    int64_t uid = parseUIDFromProviderID(id);
    // The search covers the whole range, so the answer also holds messages already known; those,
    // and anything outside the range, are filtered out.
    if (known_ids.count(id) || uid < lower || uid > end || known_uids.count(uid)) continue;
    out.push_back(id);
  }
  if (!out.empty()) {
    Logf("session[%lld]: uid-hole probe for %s [%lld,%lld]: %lld hole(s), %zu still on the server", ll(account_id_),
         Quote(name).c_str(), ll(lower), ll(end), ll(holes), out.size());
  }
  return out;
}

// ---------------------------------------------------------------- recovery

Result<std::optional<db::Folder>> Reconciler::recoverByMessageID(const Context& ctx, const ProviderPtr& provider,
                                                                 const db::EmailDB& row) {
  // Without a Message-ID there is nothing to search by, so the row counts as not found.
  if (!row.MessageID || TrimSpace(*row.MessageID).empty()) return std::optional<db::Folder>{};
  auto folders = db::ListFoldersByAccount(*env_.db, account_id_);
  if (!folders) return Fail(folders.error());
  std::vector<std::string> names;
  for (const auto& f : *folders) names.push_back(f.RemoteName);
  std::string mid = *row.MessageID;
  auto loc = runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
      ctx, provider, std::chrono::seconds(90), "find " + Quote(mid),
      [provider, ctx, mid, names] { return provider->FindByRFCMessageID(ctx, mid, names); }, errSyncStalled);
  if (!loc) return Fail(loc.error());
  if (!*loc) return std::optional<db::Folder>{};
  for (const auto& f : *folders) {
    if (f.RemoteName != (*loc)->Folder) continue;
    // The row keeps its own ID and gets the new folder, provider ID and UID, so whatever refers to
    // the row by ID still holds. If this write fails, the error keeps the caller from deleting the
    // row.
    if (Error err = db::UpdateEmailLocation(*env_.db, row.ID, f.ID, (*loc)->MessageID,
                                            parseUIDFromProviderID((*loc)->MessageID))) {
      return Fail(err);
    }
    return std::optional<db::Folder>(f);
  }
  return std::optional<db::Folder>{};
}

}  // namespace kestiva::services::sync::folders

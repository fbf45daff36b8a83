// Mailbox-delta reconciliation: providers with a change feed are brought in
// step from a stored cursor instead of a folder walk.
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/messages/message_state.h"
#include "core/services/sync/folders/internal.h"
#include "core/services/sync/folders/reconcile.h"

namespace kestiva::services::sync::folders {

namespace {

// Pulls the changes since the saved cursor chunk by chunk, applies them to the database and moves
// the cursor forward only after a chunk is reported complete, so an interrupted run repeats work.
// reconcileViaDelta drives the loop, applyMailboxDelta takes one chunk, and applyChangedMessage
// settles the folder rows of one message, using the two folder-type sets. Nothing is pulled until
// a cursor is stored; captureGmailBaselineCursor stores the first one and restarts the timer for
// the next forced walk.
const std::set<std::string>& SystemFolderTypes() {
  static const std::set<std::string> k = {"inbox", "sent", "drafts", "trash", "spam", "important", "starred"};
  return k;
}
// Folders of these types get no row from a changed message. Two of them are system types as well,
// so rows already there are removed; all_mail is not, so its rows are left alone.
const std::set<std::string>& NonMirroredFolderTypes() {
  static const std::set<std::string> k = {"important", "starred", "all_mail"};
  return k;
}

}  // namespace

// True means at least the first chunk was applied, though perhaps not completely. False means the
// delta did not cover this run. An error comes only from the first chunk, before any cursor has
// moved.
Result<bool> Reconciler::reconcileViaDelta(const Context& ctx, const ProviderPtr& provider) {
  auto* source = dynamic_cast<mailprovider::mailboxDeltaSource*>(provider.get());
  if (!source) return false;
  auto* bounded = dynamic_cast<mailprovider::boundedMailboxDeltaSource*>(provider.get());
  discardedDeltaWindow = false;
  healDeltaLabelReap(ctx);
  healGmailSpamTrashLatch();

  auto stored = db::GetGmailHistoryCursor(*env_.db, account_id_);
  if (!stored) {
    Logf("session[%lld]: read history cursor: %s", ll(account_id_), stored.error().Message().c_str());
    return false;
  }
  if (stored->empty()) return false;

  TimePoint now = env_.clock->Now();
  // Even with a usable cursor a run is given up at this interval. The cursor is kept, so a later
  // delta resumes from the same point.
  if (now - lastFullReconcileAt > kForcedWalkEvery) {
    lastFullReconcileAt = now;
    if (now - lastSystemFullReconcileAt > kSystemWalkEvery) {
      lastSystemFullReconcileAt = now;
    } else {
      labelOnlyFullPass = true;
    }
    return false;
  }

  std::string cursor = *stored;
  int64_t changed = 0, deleted = 0;
  int chunks = 0;
  for (int chunk = 1; chunk <= kDeltaMaxChunks; ++chunk) {
    auto delta = bounded ? bounded->MailboxChangesSinceBounded(ctx, cursor, kDeltaChunkLimit)
                         : source->MailboxChangesSince(ctx, cursor);
    if (!delta) {
      // A failure on the first chunk decides the result of the run. After that, earlier chunks are
      // applied and their cursor is saved, so the loop just stops and the run still counts as
      // done.
      if (chunk == 1) {
        if (Is(delta.error(), mailprovider::ErrCursorExpired)) {
          Logf("session[%lld]: gmail history reset — re-baselining", ll(account_id_));
          Ignore(db::ClearGmailHistoryCursor(*env_.db, account_id_));
          discardedDeltaWindow = true;
          return false;
        }
        if (Is(delta.error(), mailprovider::ErrNotSupported)) return false;
        return Fail(delta.error());
      }
      Logf("session[%lld]: gmail delta chunk %d: %s (resuming next pass)", ll(account_id_), chunk,
           delta.error().Message().c_str());
      break;
    }
    // Checked before anything is applied, and either list alone is enough. A list of exactly
    // kDeltaPathological entries still goes through.
    if (delta->Changed.size() > kDeltaPathological || delta->Deleted.size() > kDeltaPathological) {
      Logf("session[%lld]: gmail delta pathological (changed=%zu deleted=%zu > %zu) — re-baselining", ll(account_id_),
           delta->Changed.size(), delta->Deleted.size(), kDeltaPathological);
      Ignore(db::ClearGmailHistoryCursor(*env_.db, account_id_));
      discardedDeltaWindow = true;
      return false;
    }
    auto complete = applyMailboxDelta(ctx, provider, *delta);
    if (!complete) {
      if (chunk == 1) return Fail(complete.error());
      Logf("session[%lld]: gmail delta apply chunk %d: %s (resuming next pass)", ll(account_id_), chunk,
           complete.error().Message().c_str());
      break;
    }
    chunks = chunk;
    // These count the ids listed, not the rows altered. If one of 3 changed messages fails,
    // changed is still 3 and listeners are told, while the cursor stays and all 3 come again next
    // run.
    changed += static_cast<int64_t>(delta->Changed.size());
    deleted += static_cast<int64_t>(delta->Deleted.size());
    // An incomplete chunk must not move the cursor, or its failed entries would not be offered
    // again. An unchanged cursor would fetch the same chunk until the limit.
    if (!*complete || delta->NextCursor.empty() || delta->NextCursor == cursor) break;
    if (Error err = db::SetGmailHistoryCursor(*env_.db, account_id_, delta->NextCursor)) {
      Logf("session[%lld]: persist history cursor: %s", ll(account_id_), err.Message().c_str());
      break;
    }
    cursor = delta->NextCursor;
    if (!delta->Partial || ctx.Done()) break;
  }
  if (chunks > 1) {
    Logf("session[%lld]: gmail delta window applied in %d chunk(s) (changed=%lld deleted=%lld)", ll(account_id_),
         chunks, ll(changed), ll(deleted));
  }
  if (changed > 0 || deleted > 0) {
    Debugf("session[%lld]: gmail delta applied (changed=%lld deleted=%lld)", ll(account_id_), ll(changed), ll(deleted));
    Emit(env_, "emails:new", Json{{"account_id", account_id_}, {"reason", "reconcile"}});
    if (env_.mark_views_dirty) env_.mark_views_dirty(account_id_);
    if (env_.post_sync_hook) env_.post_sync_hook(account_id_);
  }
  if (hooks_.markReconciled) hooks_.markReconciled();
  return true;
}

// False means some entries failed and the chunk should be repeated; an error means the fetch
// itself failed. Deletions are already applied by then, so a repeat marks them again.
Result<bool> Reconciler::applyMailboxDelta(const Context& ctx, const ProviderPtr& provider,
                                           const mailprovider::MailboxDelta& delta) {
  bool complete = true;
  for (const auto& id : delta.Deleted) {
    if (id.empty()) continue;
    if (Error err = db::MarkEmailsDeletedByProviderMessageID(*env_.db, account_id_, id)) {
      Logf("session[%lld]: delta delete %s: %s", ll(account_id_), id.c_str(), err.Message().c_str());
      complete = false;
    }
  }
  if (delta.Changed.empty()) return complete;
  Error err;
  Messages got = provider->FetchByMessageIDs(ctx, "", delta.Changed, &err);
  if (err) return Fail(err);
  db::Account account;
  // Set before the lookup so that, if it fails, the folder and row queries still run against the
  // right account.
  account.ID = account_id_;
  if (auto a = db::GetAccount(*env_.db, account_id_); !a) {
    Logf("session[%lld]: delta categorize context: %s", ll(account_id_), a.error().Message().c_str());
  } else {
    account = std::move(*a);
  }
  for (const auto& m : got) {
    if (m.MessageID.empty()) continue;
    if (Error e = applyChangedMessage(ctx, account, m)) {
      Logf("session[%lld]: delta apply %s: %s", ll(account_id_), m.MessageID.c_str(), e.Message().c_str());
      complete = false;
    }
  }
  return complete;
}

Error Reconciler::applyChangedMessage(const Context& ctx, const db::Account& account,
                                      const mailprovider::ProviderMessage& message) {
  // Keyed by folder ID, so two names for one folder count once. Excluded folders stay in this map
  // though they are left out of live: their existing rows are not taken for removed.
  std::map<int64_t, db::Folder> carried;
  for (const auto& name : message.Folders) {
    auto f = db::GetFolderByRemoteName(*env_.db, account.ID, name);
    if (!f) continue;
    carried.emplace(f->ID, *f);
  }
  std::vector<db::Folder> live;
  for (const auto& [id, f] : carried) {
    if (f.IsExcluded || NonMirroredFolderTypes().count(f.FolderType.value_or(""))) continue;
    live.push_back(f);
  }
  auto rows = db::EmailFolderRowsForProviderMessageID(*env_.db, account.ID, message.MessageID);
  if (!rows) return rows.error();
  // Taken before any row is marked deleted, so a message moving from inbox to trash still counts
  // as known when its trash copy is ingested.
  bool known = !rows->empty();
  for (const auto& r : *rows) {
    // Only system folders lose rows here. A row in a custom folder stays even when the message no
    // longer names that folder.
    if (!SystemFolderTypes().count(r.FolderType)) continue;
    auto it = carried.find(r.FolderID);
    bool still = it != carried.end() && !NonMirroredFolderTypes().count(r.FolderType);
    if (still) continue;
    if (Error err = db::MarkEmailDeleted(*env_.db, r.EmailID)) {
      Logf("session[%lld]: delta remove %s from folder %lld: %s", ll(account.ID), message.MessageID.c_str(),
           ll(r.FolderID), err.Message().c_str());
    }
  }
  // An archived message can end here: with no folder left to mirror, its inbox row is marked
  // deleted and nothing is ingested.
  if (live.empty()) return {};
  auto n = env_.ingest->IngestDeltaMessage(ctx, account, message, live, known);
  if (!n) return n.error();
  return {};
}

void Reconciler::captureGmailBaselineCursor(const Context& ctx, const ProviderPtr& provider) {
  auto* source = dynamic_cast<mailprovider::mailboxDeltaSource*>(provider.get());
  if (!source) return;
  // Set even if the capture below fails, so the forced-walk interval runs from this call.
  lastFullReconcileAt = env_.clock->Now();
  if (ctx.Done()) {
    Debugf("session[%lld]: skip history baseline capture: %s", ll(account_id_), ctx.Err().Message().c_str());
    return;
  }
  auto cur = source->MailboxCursor(ctx);
  if (!cur) {
    Logf("session[%lld]: capture history baseline: %s", ll(account_id_), cur.error().Message().c_str());
    return;
  }
  // An empty cursor reads as none stored, so saving it would wipe a usable one.
  if (cur->empty()) return;
  if (Error err = db::SetGmailHistoryCursor(*env_.db, account_id_, *cur)) {
    Logf("session[%lld]: persist history baseline: %s", ll(account_id_), err.Message().c_str());
    return;
  }
  Debugf("session[%lld]: gmail history baseline captured (cursor=%s)", ll(account_id_), cur->c_str());
}

}  // namespace kestiva::services::sync::folders

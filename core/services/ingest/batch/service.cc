// The ingest entry point of the sync engine: which chain a batch takes.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/ingest/batch/internal.h"

namespace kestiva::services::ingest {

namespace {

// Shared by the arrival and reconcile paths so that both leave out the muted step for the same
// folders.
bool TakesMutedStep(const db::Folder& folder) { return !skipsArrivalRules(folder); }

}  // namespace

IngestService::IngestService(Options opts) : opts_(std::move(opts)) {}

std::shared_ptr<IngestService> NewIngestService(Options opts) {
  return std::make_shared<IngestService>(std::move(opts));
}

// A clock given in the options wins over the database's own, so a caller can fix the time for
// ingest alone.
TimePoint IngestService::now() const {
  if (opts_.clock) return opts_.clock->Now();
  return opts_.db->clock().Now();
}

sync::folders::IngestOutcome IngestService::IngestBatch(const Context& ctx, const sync::folders::ProviderPtr& provider,
                                                        const db::Account& account, const db::Folder& folder,
                                                        Messages messages, sync::folders::IngestKind kind) {
  // No rows were built ahead, hence the null pointer.
  return ingest(ctx, provider, account, folder, messages, nullptr, kind);
}

// Builds one row per message, in message order, all stamped with the same time. It does the row
// building ahead of IngestPrepared and writes nothing to the store.
void IngestService::PrepareBatch(const db::Account& account, const db::Folder& folder,
                                 sync::folders::FetchedBatch& batch, sync::folders::IngestKind) {
  // A batch that already has rows is left as it is, so a second call neither doubles them nor
  // changes their time.
  if (!batch.rows.empty()) return;
  batch.rows.reserve(batch.messages.size());
  TimePoint t = now();
  for (const auto& m : batch.messages) batch.rows.push_back(sync::folders::BuildEmailDB(account.ID, folder, m, t));
}

sync::folders::IngestOutcome IngestService::IngestPrepared(const Context& ctx,
                                                           const sync::folders::ProviderPtr& provider,
                                                           const db::Account& account, const db::Folder& folder,
                                                           sync::folders::FetchedBatch batch,
                                                           sync::folders::IngestKind kind) {
  // The batch is taken by value, so the pointer to its rows stays valid for the whole call and the
  // chain may change them freely.
  return ingest(ctx, provider, account, folder, batch.messages, &batch.rows, kind);
}

sync::folders::IngestOutcome IngestService::ingest(const Context& ctx, const sync::folders::ProviderPtr& provider,
                                                   const db::Account& account, const db::Folder& folder,
                                                   const Messages& messages, Rows* built,
                                                   sync::folders::IngestKind kind) {
  using sync::folders::IngestKind;
  sync::folders::IngestOutcome out;
  if (messages.empty()) return out;
  db::Database& db = *opts_.db;
  const Hooks& h = opts_.hooks;
  // True for arrivals and reconciled mail, false for the mailbox batch.
  const bool live = kind != IngestKind::kMailboxBatch;
  Rows rows = translateAndCategorize(db, account, messages, live, folder, now(), built);

  // Everything below works on stored rows, so a failed write ends the chain with the count not
  // set. The reconcile path also logs the failure with the folder name; the others just return it.
  if (Error err = db::BulkUpsertEmails(ctx, db, rows)) {
    if (kind == IngestKind::kReconcile) {
      Logf("session[%lld]: upsert server-only for %s: %s", ll(account.ID), Quote(folder.RemoteName).c_str(),
           err.Message().c_str());
      out.err = Wrap("upsert server-only", err);
    } else {
      out.err = Wrap("upsert", err);
    }
    return out;
  }
  // Counts the rows handed to the store, so a message that was already there counts too.
  out.stored = static_cast<int64_t>(rows.size());

  switch (kind) {
    case IngestKind::kMailboxBatch:
      // The Sent forward sync: the rows and their threads, nothing that
      // treats them as arrivals.
      healOrphanedDescendantsForBatch(ctx, db, account.ID, rows);
      threadRepliesBySubjectForBatch(db, account.ID, rows);
      return out;

    // Reconciled mail gets the threading and sender rules but no new-mail notice, no attachment
    // mirroring and no fetching of missing thread members. Blocked senders are derived before the
    // blocked rule runs.
    case IngestKind::kReconcile:
      healOrphanedDescendantsForBatch(ctx, db, account.ID, rows);
      threadRepliesBySubjectForBatch(db, account.ID, rows);
      if (h.derive_blocked_senders) h.derive_blocked_senders(ctx, account, rows, folder);
      enforceBlockedArrivalsFor(account.ID, rows, folder);
      enforceArriveAsReadArrivals(account, rows, folder);
      if (h.enforce_muted && TakesMutedStep(folder)) h.enforce_muted(account, rows);
      unifyThreadCategoriesForBatch(db, account.ID, rows);
      return out;

    case IngestKind::kArrival:
      break;
  }

  if (h.notify_new_mail) h.notify_new_mail(account, rows);
  enforceBlockedArrivalsFor(account.ID, rows, folder);
  enforceArriveAsReadArrivals(account, rows, folder);
  if (h.enforce_muted && TakesMutedStep(folder)) h.enforce_muted(account, rows);
  // The folder type is optional and must be tested before it is read; a folder without one does
  // not grow the allow list.
  if (h.grow_allow_list_from_sent && folder.FolderType && *folder.FolderType == "sent") {
    h.grow_allow_list_from_sent(ctx, account, rows);
  }
  if (h.derive_blocked_senders) h.derive_blocked_senders(ctx, account, rows, folder);
  if (h.mirror_attachments) h.mirror_attachments(account, rows);
  // Links by Message-ID are repaired before the weaker match by subject, the same order as in the
  // other two paths.
  healOrphanedDescendantsForBatch(ctx, db, account.ID, rows);
  threadRepliesBySubjectForBatch(db, account.ID, rows);
  // The rows are already stored when this fails, so the caller can get a stored count together
  // with an error. The Gmail completion and the tab unification are then skipped.
  if (Error err = completeThreadsForBatch(ctx, provider, account, rows, folder)) {
    out.err = err;
    return out;
  }
  completeGmailThreadsForBatch(ctx, provider, account, rows, folder);
  // Runs last because the steps before it can still change which messages make up a conversation.
  unifyThreadCategoriesForBatch(db, account.ID, rows);
  return out;
}

// Stores one row per folder and returns the number of rows, so a message in two folders gives 2.
// Unlike the batch chain it neither heals replies nor completes threads.
Result<int64_t> IngestService::IngestDeltaMessage(const Context& ctx, const db::Account& account,
                                                  const mailprovider::ProviderMessage& message,
                                                  const std::vector<db::Folder>& folders, bool known) {
  if (folders.empty()) return 0;
  db::Database& db = *opts_.db;
  // One message at a time: the single-row lookups cost no more than the
  // batch prefetches would.
  Messages one{message};
  // Both lookups run once, before any row is stored, and serve the rows of all folders.
  AncestorMap ancestors = prefetchAncestorThreadIDs(db, account.ID, one);
  std::optional<SubjectMap> subjects = prefetchSubjectThreadIDs(db, account.ID, one);
  Rows rows;
  TimePoint t = now();
  for (const auto& f : folders) {
    db::EmailDB row = sync::folders::BuildEmailDB(account.ID, f, message, t);
    assignThreadIdentity(db, account.ID, row, message.InReplyTo, message.References, ancestors, message.GmailThreadID,
                         subjects);
    rows.push_back(std::move(row));
  }
  if (Error err = db::BulkUpsertEmails(ctx, db, rows)) return Fail(err);
  // A known message skips the arrival rules, so a change to stored mail does not set them off
  // again.
  if (!known) {
    // A message the store never held is an arrival: the blocked-sender and
    // arrive-as-read rules apply, without the folder rule (a mailbox delta
    // names no single folder).
    enforceBlockedArrivalsFor(account.ID, rows, db::Folder{});
    if (opts_.hooks.arrive_as_read) {
      std::vector<std::string> ids = arriveAsReadSelection(db, account.ID, account.GroupID, rows);
      // The hook is called just when at least one id was selected.
      if (!ids.empty()) opts_.hooks.arrive_as_read(account.ID, ids);
    }
  }
  return static_cast<int64_t>(rows.size());
}

}  // namespace kestiva::services::ingest

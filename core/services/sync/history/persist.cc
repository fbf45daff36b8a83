// Storing what seeding and deepening fetched: the ingest steps of one batch,
// the hub's paced chunks, the thread completion a first sync holds back to
// its end, and the attachment rows mirrored from each row's metadata.
//
// A first sync stores thousands of messages whose ancestors mostly arrive
// in later batches of the same call; completing threads per batch would ask
// the server for mail that is about to be stored anyway. So the completion
// waits for the end of the call, while the tab of each conversation is
// unified after every chunk (a half-seeded inbox still shows one tab per
// conversation).
#include <any>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/attachments/attachments.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/ingest_tx.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/thread_sets.h"
#include "core/db/sqlite/database.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

namespace {

const int kDeferralKey = 0;

}  // namespace

Context internal::WithDeferral(const Context& ctx, seedCompletionDeferral* deferral) {
  return WithValue(ctx, &kDeferralKey, std::any(deferral));
}

seedCompletionDeferral* internal::DeferralOf(const Context& ctx) {
  const std::any* v = ctx.Value(&kDeferralKey);
  if (!v) return nullptr;
  auto* d = std::any_cast<seedCompletionDeferral*>(v);
  return d ? *d : nullptr;
}

// One write transaction for the batch's attachment rows (bulk priority),
// not one commit per attachment; a row that fails is logged and the others
// are still written.
void mirrorAttachmentsToTable(db::Database& db, const std::vector<db::EmailDB>& rows) {
  struct Pending {
    const db::EmailDB* row;
    nlohmann::json list;
  };
  std::vector<Pending> todo;
  for (const auto& row : rows) {
    if (!row.AttachmentMetadata || row.AttachmentMetadata->empty()) continue;
    auto parsed = ParseJSON(*row.AttachmentMetadata);
    if (!parsed || !parsed->is_array()) {
      Logf("mirror attachments: decode metadata for %s: %s", row.ID.c_str(),
           parsed ? "not a list" : parsed.error().Message().c_str());
      continue;
    }
    if (parsed->empty()) continue;
    todo.push_back({&row, std::move(*parsed)});
  }
  if (todo.empty()) return;
  Error err = db.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
    for (const auto& [row, list] : todo) {
      // The message may be stored under the id of an earlier pass.
      auto stored = db::EmailSlotOccupantTx(tx, row->AccountID, row->FolderID, row->UID);
      if (!stored || stored->ID.empty()) continue;
      for (const auto& e : list) {
        // An inline calendar body is listed for the calendar, not a file.
        if (!e.is_object()) continue;
        if (auto it = e.find("inline"); it != e.end() && it->is_boolean() && it->get<bool>()) continue;
        db::AttachmentRow a;
        a.EmailID = stored->ID;
        a.AccountID = row->AccountID;
        auto text = [&](const char* key) {
          auto it = e.find(key);
          return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        a.PartNum = text("part_num");
        a.Filename = text("filename");
        a.MimeType = text("mime_type");
        if (auto it = e.find("size"); it != e.end() && it->is_number_integer()) a.SizeBytes = it->get<int64_t>();
        if (std::string v = text("content_id"); !v.empty()) a.ContentID = v;
        if (std::string v = text("encoding"); !v.empty()) a.Encoding = v;
        if (auto r = db::UpsertAttachmentTx(tx, a); !r) {
          Logf("mirror attachments: upsert %s/%s: %s", row->ID.c_str(), a.PartNum.c_str(),
               r.error().Message().c_str());
        }
      }
    }
    return {};
  });
  if (err) Logf("mirror attachments: %s", err.Message().c_str());
}

PersistOutcome HistoryService::seedPersistChunked(const Context& ctx, const ProviderPtr& provider,
                                                  const db::Account& account, Messages messages,
                                                  const db::Folder& folder, size_t chunk, Duration chunkPause) {
  if (chunk == 0 || chunk >= messages.size())
    return seedProcessBatch(ctx, provider, account, std::move(messages), folder);
  PersistOutcome out;
  for (size_t start = 0; start < messages.size(); start += chunk) {
    if (start > 0 && !sleep(ctx, chunkPause)) {
      out.err = ctx.Err() ? ctx.Err() : Error::New("seed: pause cut short");
      return out;
    }
    size_t end = std::min(messages.size(), start + chunk);
    Messages part(std::make_move_iterator(messages.begin() + start), std::make_move_iterator(messages.begin() + end));
    PersistOutcome one = seedProcessBatch(ctx, provider, account, std::move(part), folder);
    out.stored += one.stored;
    out.highestUID = std::max(out.highestUID, one.highestUID);
    if (one.err) {
      out.err = one.err;
      return out;
    }
  }
  return out;
}

PersistOutcome HistoryService::seedProcessBatch(const Context& ctx, const ProviderPtr& provider,
                                                const db::Account& account, Messages messages,
                                                const db::Folder& folder) {
  PersistOutcome out;
  if (messages.empty()) return out;
  const TimePoint now = sync_.clockRef().Now();
  ingest::Rows rows = ingest::translateAndCategorize(db(), account, messages, false, folder, now);
  seedCompletionDeferral* deferral = internal::DeferralOf(ctx);
  // The batch is owed its completion from before its rows are stored, so
  // a crash right after the store still leaves the debt on record.
  int64_t owed = 0;
  if (deferral) {
    std::vector<int64_t> uids;
    uids.reserve(rows.size());
    for (const auto& r : rows) uids.push_back(r.UID);
    if (auto rec = db::RecordOwedSeedCompletion(db(), account.ID, folder.ID, uids)) {
      owed = *rec;
    } else {
      Logf("sync[%lld]: record deferred thread completion for %s: %s", ll(account.ID), Quote(folder.RemoteName).c_str(),
           rec.error().Message().c_str());
    }
  }
  if (Error err = db::BulkUpsertEmails(ctx, db(), rows)) {
    if (owed) Ignore(db::DeleteOwedSeedCompletion(db(), account.ID, owed));
    out.err = Wrap("upsert", err);
    return out;
  }
  out.stored = static_cast<int64_t>(rows.size());
  noteFirstPassProgress(ctx, out.stored + 1);
  allowlist::deriveBlockedSendersFromBatch(db(), rows, folder);
  mirrorAttachmentsToTable(db(), rows);
  ingest::healOrphanedDescendantsForBatch(ctx, db(), account.ID, rows);
  ingest::threadRepliesBySubjectForBatch(db(), account.ID, rows);
  if (deferral) {
    deferral->batches.push_back({folder, rows, owed});
  } else if (Ingest) {
    // The only error is a force-closed connection: the rows stay stored and
    // the next step of the caller meets the closed connection itself.
    Ignore(Ingest->completeThreadsForBatch(ctx, provider, account, rows, folder));
    Ingest->completeGmailThreadsForBatch(ctx, provider, account, rows, folder);
  }
  ingest::unifyThreadCategoriesForBatch(db(), account.ID, rows);
  out.highestUID = folders::highestProviderUID(messages);
  return out;
}

void HistoryService::runDeferredSeedCompletion(const Context& ctx, const ProviderPtr& provider,
                                               const db::Account& account, seedCompletionDeferral* deferral) {
  if (!deferral) return;
  // Batches an earlier run of the first sync stored and did not complete
  // (it crashed, or a newer seed cut it short) come first.
  std::vector<seedDeferredBatch> batches;
  if (auto owed = db::ListOwedSeedCompletions(db(), account.ID)) {
    std::set<int64_t> held;
    for (const auto& b : deferral->batches) held.insert(b.owed);
    std::map<int64_t, std::optional<db::Folder>> folders;
    for (const auto& o : *owed) {
      if (held.count(o.ID)) continue;
      auto& f = folders[o.FolderID];
      if (!f) {
        if (auto got = db::GetFolderByID(db(), o.FolderID)) f = std::move(*got);
      }
      auto rows = db::OwedSeedCompletionRows(db(), account.ID, o.ID);
      if (!f || !rows) {
        Logf("sync[%lld]: deferred thread completion: read batch %lld: %s", ll(account.ID), ll(o.ID),
             rows ? "folder gone" : rows.error().Message().c_str());
        continue;
      }
      batches.push_back({*f, std::move(*rows), o.ID});
    }
  } else {
    Logf("sync[%lld]: deferred thread completion: list batches: %s", ll(account.ID), owed.error().Message().c_str());
  }
  for (auto& b : deferral->batches) batches.push_back(std::move(b));
  deferral->batches.clear();
  if (batches.empty()) return;
  const auto started = std::chrono::steady_clock::now();
  size_t done = 0;
  for (const auto& b : batches) {
    if (ctx.Done()) break;
    if (Ingest && !b.emails.empty()) {
      Ignore(Ingest->completeThreadsForBatch(ctx, provider, account, b.emails, b.folder));
      Ingest->completeGmailThreadsForBatch(ctx, provider, account, b.emails, b.folder);
    }
    ingest::unifyThreadCategoriesForBatch(db(), account.ID, b.emails);
    // A completion cut short by the end of the call is owed still.
    if (b.owed && !ctx.Done()) {
      if (Error err = db::DeleteOwedSeedCompletion(db(), account.ID, b.owed)) {
        Logf("sync[%lld]: deferred thread completion: settle batch %lld: %s", ll(account.ID), ll(b.owed),
             err.Message().c_str());
      }
    }
    ++done;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Logf("sync[%lld]: deferred thread completion: %zu of %zu seed batch(es) in %s", ll(account.ID), done, batches.size(),
       FormatDuration(elapsed).c_str());
}

}  // namespace kestiva::services::sync::history

// Thread completion: after a batch is stored, the earlier messages of its
// conversations that the store lacks are fetched and stored, bounded per
// batch so that one large batch never turns into a large download. By
// Message-ID for every provider (the batch's folder, then Sent); by Gmail
// thread where the provider lists a thread's members, latched per thread.
#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/sync_events.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/thread_sets.h"
#include "core/db/messages/threads.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/ingest/batch/internal.h"
#include "core/services/searchlang/query.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::ingest {

namespace {

// Applies to one CompleteThread call, not to the batch. A batch that asks its own folder and then
// Sent gets this bound twice.
constexpr Duration kCompletionFetchBound = std::chrono::seconds(90);
// 90 days. Outside the inbox, a reply older than this that has already been read does not start a
// Gmail thread read.
constexpr Duration kRecentReply = std::chrono::hours(24 * 90);

// Runs the provider's fetch under the deadline runner. The task captures copies of the provider
// pointer, the ids and the known map, so it holds no reference into the caller's frame and cannot
// be left with a dangling one. Callers test the result for errSyncStalled to tell a stall from an
// ordinary refusal.
Result<Messages> CompleteThreadBounded(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                                       const std::vector<std::string>& wanted, const std::map<std::string, bool>& known,
                                       const std::string& label) {
  auto known_copy = std::make_shared<const std::map<std::string, bool>>(known);
  return sync::runIMAPWithDeadline<Messages>(
      ctx, provider, kCompletionFetchBound, label,
      [provider, ctx, folder, wanted, known_copy] {
        return provider->CompleteThread(ctx, folder, wanted, known_copy.get());
      },
      sync::errSyncStalled);
}

// Takes the first folder typed "sent" that has a remote name, since the name is what the provider
// is asked with. A failed folder listing looks the same as having no Sent folder, and completion
// then ends with the batch's own folder.
std::optional<db::Folder> SentFolderOf(db::Database& db, int64_t account_id) {
  auto folders = db::ListFoldersByAccount(db, account_id);
  if (!folders) return std::nullopt;
  for (const auto& f : *folders) {
    if (f.FolderType && *f.FolderType == "sent" && !f.RemoteName.empty()) return f;
  }
  return std::nullopt;
}

// References is a JSON text column, so an empty list is the two characters "[]" and not an empty
// string. Without that comparison a message with no references would count as a reply.
bool IsReply(const db::EmailDB& r) {
  if (r.InReplyTo && !r.InReplyTo->empty()) return true;
  return r.References && !r.References->empty() && *r.References != "[]";
}

}  // namespace

// The later of the two timestamps that can be parsed: 10:00 received and 12:00 in the date give
// 12:00. If neither parses, the result is the default time point, which puts the message last when
// sorting newest first.
TimePoint providerMessageTime(const mailprovider::ProviderMessage& m) {
  TimePoint best{};
  for (const std::string* v : {&m.ReceivedAt, &m.Date}) {
    if (auto t = searchlang::parseEmailTimestamp(*v); t && *t > best) best = *t;
  }
  return best;
}

// Stores fetched messages and returns the Message-IDs that are now in the store. A failed write is
// logged and returns an empty set, so the caller sees those ids as still missing. Of the hooks,
// only attachment mirroring runs here, which keeps old mail from being notified or put through the
// sender rules.
std::set<std::string> IngestService::persistThreadCompletionAncestors(const Context& ctx, const db::Account& account,
                                                                      const Messages& messages,
                                                                      const db::Folder& folder) {
  std::set<std::string> added;
  if (messages.empty()) return added;
  Rows rows = translateAndCategorize(*opts_.db, account, messages, false, folder, now());
  if (Error err = db::BulkUpsertEmails(ctx, *opts_.db, rows)) {
    Logf("sync[%lld]: insert ancestors from thread completion: %s", ll(account.ID), err.Message().c_str());
    return added;
  }
  if (opts_.hooks.mirror_attachments) opts_.hooks.mirror_attachments(account, rows);
  // The replies were stored before these ancestors, so their threads are joined now, after the
  // upsert. When reply@x is followed by root@x, both have to end up under one thread id.
  healOrphanedDescendantsForBatch(ctx, *opts_.db, account.ID, rows);
  threadRepliesBySubjectForBatch(*opts_.db, account.ID, rows);
  Logf("sync[%lld]: thread completion added %zu ancestor(s) for folder %s", ll(account.ID), rows.size(),
       Quote(folder.RemoteName).c_str());
  for (const auto& r : rows) {
    if (r.MessageID && !r.MessageID->empty()) added.insert(*r.MessageID);
  }
  return added;
}

// Returns an error only for a stall, which ends the batch. Other fetch and store errors are logged
// and give an empty error, so the rest of the chain goes on.
Error IngestService::completeThreadsForBatch(const Context& ctx, const ProviderPtr& provider,
                                             const db::Account& account, const Rows& rows, const db::Folder& folder) {
  if (!provider || folder.RemoteName.empty() || rows.empty()) return {};
  // A set, so an ancestor named by several replies is asked for once. Ids are trimmed and blank
  // ones dropped, and a row whose References cannot be parsed is passed over without affecting the
  // others.
  std::set<std::string> referenced;
  for (const auto& r : rows) {
    if (!r.References) continue;
    auto refs = ParseJSONTexts(*r.References);
    if (!refs) continue;
    for (const auto& id : *refs) {
      std::string_view t = TrimSpace(id);
      if (!t.empty()) referenced.emplace(t);
    }
  }
  if (referenced.empty()) return {};

  // Starts with the batch's own Message-IDs, so two messages that refer to each other are not
  // fetched. Ids found in the store are added below, and the map goes to the provider along with
  // the wanted ids.
  std::map<std::string, bool> known;
  for (const auto& r : rows) {
    if (r.MessageID && !r.MessageID->empty()) known[*r.MessageID] = true;
  }
  // One read for all referenced ids (the same rows a lookup per id would
  // find: live, with a thread). When it fails part-way, the ids it did not
  // answer are skipped rather than fetched: they may well be stored.
  std::vector<std::string> unknown;
  for (const auto& id : referenced) {
    if (!known.count(id)) unknown.push_back(id);
  }
  std::unordered_map<std::string, std::string> stored;
  Error lookup_err = db::LookupThreadIDsForMessageIDs(*opts_.db, account.ID, unknown, stored);
  std::vector<std::string> missing;
  for (const auto& id : unknown) {
    if (stored.count(id)) {
      known[id] = true;
    } else if (!lookup_err) {
      missing.push_back(id);
    }
  }
  // No event is recorded when nothing has to be fetched. An event therefore stands for a batch
  // that did ask the provider.
  if (missing.empty()) return {};

  db::SyncEvent ev;
  ev.AccountID = account.ID;
  ev.FolderID = folder.ID;
  ev.OpType = "thread_complete";
  TimePoint started = now();
  ev.StartedAt = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(started));
  ev.Attempts = 1;
  // The skipped count must be taken before the resize. With 30 missing and a limit of 20 it is 10.
  // The list is in the set's byte order, so that order and not the age of the ancestors decides
  // which are kept.
  if (missing.size() > static_cast<size_t>(kMaxMissingAncestors)) {
    ev.CountSkipped = static_cast<int64_t>(missing.size()) - kMaxMissingAncestors;
    missing.resize(kMaxMissingAncestors);
  }
  Error last_err;
  // Captures by reference, so it records last_err and the counters as they stand when it is
  // called. Each exit from here on calls it exactly once, and CountAdded has to be set before
  // that. A record_sync_event hook replaces the insert into the store.
  auto close_event = [&] {
    if (!opts_.record_sync_events) return;
    ev.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
    ev.Status = last_err ? "failed" : "success";
    if (last_err) ev.ErrorMessage = last_err.Message();
    if (opts_.record_sync_event) {
      opts_.record_sync_event(ev);
      return;
    }
    if (auto id = db::InsertSyncEvent(*opts_.db, ev); !id) {
      Logf("sync[%lld]: record thread completion: %s", ll(account.ID), id.error().Message().c_str());
    }
  };

  auto got = CompleteThreadBounded(ctx, provider, folder.RemoteName, missing, known,
                                   "complete thread " + Quote(folder.RemoteName));
  if (!got) {
    last_err = got.error();
    close_event();
    // After any failure of the first fetch Sent is not asked. Only a stall is passed on to the
    // caller.
    if (Is(got.error(), sync::errSyncStalled)) return got.error();
    Logf("sync[%lld]: complete thread for %s: %s", ll(account.ID), Quote(folder.RemoteName).c_str(),
         got.error().Message().c_str());
    return {};
  }
  std::set<std::string> added = persistThreadCompletionAncestors(ctx, account, *got, folder);
  std::vector<std::string> remaining;
  // Compares with what was stored, not with what the provider returned. Ids whose write failed
  // therefore go to Sent as well.
  for (const auto& id : missing) {
    if (!added.count(id)) remaining.push_back(id);
  }
  if (!remaining.empty()) {
    std::optional<db::Folder> sent = SentFolderOf(*opts_.db, account.ID);
    // With a Sent batch the second question would go to the same folder, so it is left out and
    // Attempts stays 1.
    if (sent && sent->RemoteName != folder.RemoteName) {
      ev.Attempts = 2;
      for (const auto& id : added) known[id] = true;
      auto from_sent = CompleteThreadBounded(ctx, provider, sent->RemoteName, remaining, known,
                                             "complete thread (sent) " + Quote(sent->RemoteName));
      if (!from_sent) {
        // For an ordinary refusal the function still returns without an error, but last_err stays
        // set, so the event is closed as failed while keeping the number added from the first
        // folder.
        last_err = from_sent.error();
        if (Is(from_sent.error(), sync::errSyncStalled)) {
          ev.CountAdded = static_cast<int64_t>(added.size());
          close_event();
          return from_sent.error();
        }
        Logf("sync[%lld]: complete thread from Sent %s: %s", ll(account.ID), Quote(sent->RemoteName).c_str(),
             from_sent.error().Message().c_str());
      } else {
        // Stored with the Sent folder, because that is where these messages were found.
        std::set<std::string> more = persistThreadCompletionAncestors(ctx, account, *from_sent, *sent);
        added.insert(more.begin(), more.end());
      }
    }
  }
  ev.CountAdded = static_cast<int64_t>(added.size());
  close_event();
  return {};
}

void IngestService::completeGmailThreadsForBatch(const Context& ctx, const ProviderPtr& provider,
                                                 const db::Account& account, const Rows& rows,
                                                 const db::Folder& folder) {
  if (!provider || account.ID == 0 || rows.empty()) return;
  // A provider that does not implement the interface gives null here, and the Gmail variant ends
  // without an error.
  auto* fetcher = dynamic_cast<mailprovider::ThreadMemberFetcher*>(provider.get());
  if (!fetcher) return;
  const bool inbox = (folder.FolderType && *folder.FolderType == "inbox") || EqualFoldASCII(folder.RemoteName, "INBOX");
  const TimePoint cutoff = now() - kRecentReply;

  std::vector<std::string> threads;
  std::map<std::string, std::set<std::string>> batch_ids;
  for (const auto& r : rows) {
    if (!r.GmailThreadID || r.GmailThreadID->empty()) continue;
    const std::string& tid = *r.GmailThreadID;
    // Collected before the filters below, so messages that cannot start a thread read still count
    // as known members. For the same reason the loop goes on after the thread limit is reached.
    if (!r.ProviderMessageID.empty()) batch_ids[tid].insert(r.ProviderMessageID);
    if (std::find(threads.begin(), threads.end(), tid) != threads.end()) continue;
    if (!IsReply(r)) continue;
    if (!inbox) {
      auto t = ParseRFC3339(r.Timestamp);
      // A timestamp that cannot be parsed counts as not recent, so outside the inbox such a
      // message needs to be unread to qualify.
      bool recent = t && *t >= cutoff;
      if (!recent && r.IsRead) continue;
    }
    if (threads.size() < static_cast<size_t>(kMaxGmailThreads)) threads.push_back(tid);
  }

  for (const auto& tid : threads) {
    if (ctx.Done()) return;
    auto done = db::ThreadCompletionDone(*opts_.db, account.ID, tid);
    if (!done) {
      Logf("sync[%lld]: thread completion latch read %s: %s", ll(account.ID), Quote(tid).c_str(),
           done.error().Message().c_str());
      continue;
    }
    // Checked before the provider is called, so a finished thread costs one read of the store.
    // When the latch itself cannot be read, the thread is skipped for this batch and not marked.
    if (*done) continue;
    auto members = fetcher->FetchThreadMembers(ctx, tid);
    if (!members) {
      Logf("sync[%lld]: fetch thread members %s: %s", ll(account.ID), Quote(tid).c_str(),
           members.error().Message().c_str());
      // Leaves the thread without a latch, so the next batch with a reply in it tries again.
      continue;
    }
    // If the stored ids cannot be read, the batch's ids alone are used. Members already stored
    // then count as missing and go through the upsert again.
    std::set<std::string> known = batch_ids[tid];
    db::ProviderIDSet stored = db::ProviderMessageIDsByGmailThread(*opts_.db, account.ID, tid);
    if (stored.err) {
      Logf("sync[%lld]: known members for thread %s: %s", ll(account.ID), Quote(tid).c_str(),
           stored.err.Message().c_str());
    } else {
      known.insert(stored.ids.begin(), stored.ids.end());
    }
    Messages missing;
    for (auto& m : *members) {
      // Matched by provider id, and a member without one is dropped. Message-IDs play no part
      // here.
      if (!m.MessageID.empty() && !known.count(m.MessageID)) missing.push_back(std::move(m));
    }
    if (missing.size() > static_cast<size_t>(kMaxGmailThreadMembers)) {
      // Sorting is needed because the cut below keeps the front of the list, and the provider's
      // order is not relied on. With 120 missing and a limit of 50, the 50 newest stay. Members
      // with equal times keep the order in which they were listed.
      std::stable_sort(missing.begin(), missing.end(),
                       [](const auto& a, const auto& b) { return providerMessageTime(a) > providerMessageTime(b); });
      Logf("sync[%lld]: thread %s has %zu missing members — capping to the most recent %d", ll(account.ID),
           Quote(tid).c_str(), missing.size(), kMaxGmailThreadMembers);
      missing.resize(kMaxGmailThreadMembers);
    }
    // With nothing missing this returns at once and the thread is still marked below, so a
    // complete conversation is not read again.
    persistThreadCompletionAncestors(ctx, account, missing, folder);
    // Latched even when storing failed: a thread is read from the provider
    // at most once, so a thread that cannot be stored does not cost a
    // provider read with every batch.
    if (Error err = db::MarkThreadCompletion(*opts_.db, account.ID, tid)) {
      Logf("sync[%lld]: mark thread completion %s: %s", ll(account.ID), Quote(tid).c_str(), err.Message().c_str());
    }
  }
}

}  // namespace kestiva::services::ingest

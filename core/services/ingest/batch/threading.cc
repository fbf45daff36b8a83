// Thread identity of new rows, the healing of replies stored before their
// parent, and one tab per conversation after a batch is stored.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/rethread.h"
#include "core/db/messages/threads.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/ingest/batch/internal.h"

namespace kestiva::services::ingest {

AncestorMap prefetchAncestorThreadIDs(db::Database& db, int64_t account_id, const Messages& messages) {
  AncestorMap out;
  std::set<std::string> ids;
  auto add = [&](const std::string& v) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) ids.emplace(t);
  };
  for (const auto& m : messages) {
    add(m.InReplyTo);
    for (const auto& r : m.References) add(r);
  }
  if (ids.empty()) return out;
  if (Error err = db::LookupThreadIDsForMessageIDs(db, account_id, {ids.begin(), ids.end()}, out)) {
    Logf("sync[%lld]: prefetch ancestor thread ids: %s", ll(account_id), err.Message().c_str());
  }
  return out;
}

std::optional<SubjectMap> prefetchSubjectThreadIDs(db::Database& db, int64_t account_id, const Messages& messages) {
  std::vector<std::string> subjects;
  for (const auto& m : messages) {
    if (!TrimSpace(m.Subject).empty()) subjects.push_back(m.Subject);
  }
  if (subjects.empty()) return SubjectMap{};
  auto got = db::LookupThreadIDsBySubjects(db, account_id, subjects);
  if (!got) {
    Logf("sync[%lld]: prefetch subject thread ids: %s", ll(account_id), got.error().Message().c_str());
    return std::nullopt;
  }
  return std::move(*got);
}

namespace {

std::string AncestorThread(const AncestorMap& ancestors, const std::string& id) {
  std::string_view t = TrimSpace(id);
  if (t.empty()) return "";
  auto it = ancestors.find(std::string(t));
  return it == ancestors.end() ? "" : it->second;
}

}  // namespace

void assignThreadIdentity(db::Database& db, int64_t account_id, db::EmailDB& row, const std::string& in_reply_to,
                          const std::vector<std::string>& references, const AncestorMap& ancestors,
                          const std::string& gmail_thread_id, const std::optional<SubjectMap>& subjects,
                          const std::unordered_map<std::string, std::string>* gmail_threads) {
  if (!in_reply_to.empty()) row.InReplyTo = in_reply_to;
  auto set = [&](std::string thread) { row.ThreadID = std::move(thread); };

  if (!gmail_thread_id.empty()) {
    if (gmail_threads) {
      auto it = gmail_threads->find(gmail_thread_id);
      if (it != gmail_threads->end() && !it->second.empty()) return set(it->second);
    } else {
      auto found = db::LookupThreadIDByGmailThreadID(db, account_id, gmail_thread_id);
      if (!found) {
        Logf("sync[%lld]: gmail-thread lookup failed: %s", ll(account_id), found.error().Message().c_str());
      } else if (found->found && !found->thread_id.empty()) {
        return set(found->thread_id);
      }
    }
  }
  if (std::string t = AncestorThread(ancestors, in_reply_to); !t.empty()) return set(std::move(t));
  for (auto it = references.rbegin(); it != references.rend(); ++it) {
    if (std::string t = AncestorThread(ancestors, *it); !t.empty()) return set(std::move(t));
  }
  if (gmail_thread_id.empty()) {
    if (subjects) {
      auto it = subjects->find(db::SubjectKey(row.Subject));
      if (it != subjects->end() && !it->second.empty()) return set(it->second);
    } else {
      auto found = db::LookupThreadIDBySubject(db, account_id, row.Subject);
      if (!found) {
        Logf("sync[%lld]: subject thread fallback failed: %s", ll(account_id), found.error().Message().c_str());
      } else if (found->found && !found->thread_id.empty()) {
        return set(found->thread_id);
      }
    }
  }
  if (!gmail_thread_id.empty()) return set("gm-" + gmail_thread_id);
  if (row.MessageID && !row.MessageID->empty()) return set(*row.MessageID);
  set(row.ID);
}

namespace {

// How many of a row's ancestors (by In-Reply-To) the batch itself holds.
std::vector<int> DepthsInBatch(const Rows& rows) {
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].MessageID && !rows[i].MessageID->empty()) by_id.emplace(*rows[i].MessageID, i);
  }
  std::vector<int> depth(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t at = i;
    // Bounded like the store's walk, which also ends a loop of replies.
    for (int d = 0; d < 64; ++d) {
      const auto& parent = rows[at].InReplyTo;
      if (!parent || parent->empty() || (rows[at].MessageID && *parent == *rows[at].MessageID)) break;
      auto it = by_id.find(*parent);
      if (it == by_id.end()) break;
      at = it->second;
      depth[i] = d + 1;
    }
  }
  return depth;
}

}  // namespace

void healOrphanedDescendantsForBatch(const Context& ctx, db::Database& db, int64_t account_id, const Rows& rows) {
  // Where two seeds reach one row the later seed wins, and a seed carries
  // the thread its row had when the batch was translated. In batch order a
  // parent listed before its reply would lose to the reply's own, still
  // separate thread; deepest rows first make the batch's topmost ancestor
  // the last word for the whole conversation.
  std::vector<int> depth = DepthsInBatch(rows);
  std::vector<size_t> order;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.MessageID && !r.MessageID->empty() && r.ThreadID && !r.ThreadID->empty()) order.push_back(i);
  }
  if (order.empty()) return;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return depth[a] > depth[b]; });
  std::vector<db::ThreadHealSeed> seeds;
  seeds.reserve(order.size());
  for (size_t i : order) seeds.push_back({*rows[i].MessageID, *rows[i].ThreadID});
  Error err = db::HealOrphanedDescendantsBatch(ctx, db, account_id, seeds);
  if (!err || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return;
  Logf("sync[%lld]: heal orphans for %zu seeds: %s", ll(account_id), seeds.size(), err.Message().c_str());
}

void unifyThreadCategoriesForBatch(db::Database& db, int64_t account_id, const Rows& rows) {
  std::vector<std::string> threads;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (r.ThreadID && !r.ThreadID->empty() && seen.insert(*r.ThreadID).second) threads.push_back(*r.ThreadID);
  }
  if (threads.empty()) return;
  db::CountResult res = db::unifyThreadSplitInboxBatch(db, account_id, threads, false);
  if (res.err) {
    Logf("sync[%lld]: unify %zu threads split inbox: %s", ll(account_id), threads.size(), res.err.Message().c_str());
  }
}

}  // namespace kestiva::services::ingest

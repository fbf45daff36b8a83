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

// Collects the ids from In-Reply-To and References, trimmed and without repeats, and looks them up
// in one call. A failed lookup is logged and does not stop ingest: an ancestor absent from the
// result simply gives no match, and the message moves on to the next rule.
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

// The two empty answers differ. An empty map means there was no subject to look up, while nullopt
// means the lookup failed, and assignThreadIdentity then asks the store row by row.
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

// The id is trimmed the same way as in the prefetch, or padded header values would miss their key.
// An empty result means no known thread.
std::string AncestorThread(const AncestorMap& ancestors, const std::string& id) {
  std::string_view t = TrimSpace(id);
  if (t.empty()) return "";
  auto it = ancestors.find(std::string(t));
  return it == ancestors.end() ? "" : it->second;
}

}  // namespace

// Rules are tried from strongest to weakest and the first hit wins: Gmail's thread, the
// In-Reply-To parent, References, the subject, then a new thread. The returned rule tells
// joinThreadsWithinBatch how far to trust the choice.
ThreadRule assignThreadIdentity(db::Database& db, int64_t account_id, db::EmailDB& row, const std::string& in_reply_to,
                                const std::vector<std::string>& references, const AncestorMap& ancestors,
                                const std::string& gmail_thread_id, const std::optional<SubjectMap>& subjects,
                                const std::unordered_map<std::string, std::string>* gmail_threads) {
  // An empty header value leaves whatever the row already holds.
  if (!in_reply_to.empty()) row.InReplyTo = in_reply_to;
  auto set = [&](std::string thread, ThreadRule rule) {
    row.ThreadID = std::move(thread);
    return rule;
  };

  if (!gmail_thread_id.empty()) {
    // With a prefetched map a miss is final and costs no query; without one, each call asks the
    // store.
    if (gmail_threads) {
      auto it = gmail_threads->find(gmail_thread_id);
      if (it != gmail_threads->end() && !it->second.empty()) return set(it->second, ThreadRule::kGmailThread);
    } else {
      auto found = db::LookupThreadIDByGmailThreadID(db, account_id, gmail_thread_id);
      if (!found) {
        Logf("sync[%lld]: gmail-thread lookup failed: %s", ll(account_id), found.error().Message().c_str());
      } else if (found->found && !found->thread_id.empty()) {
        return set(found->thread_id, ThreadRule::kGmailThread);
      }
    }
  }
  if (std::string t = AncestorThread(ancestors, in_reply_to); !t.empty()) {
    return set(std::move(t), ThreadRule::kAncestor);
  }
  // References list the oldest ancestor first, so walking backwards finds the nearest known one.
  // With a, b, c listed and only a and b stored, the thread of b is taken.
  for (auto it = references.rbegin(); it != references.rend(); ++it) {
    if (std::string t = AncestorThread(ancestors, *it); !t.empty()) return set(std::move(t), ThreadRule::kAncestor);
  }
  // A message with a Gmail thread id never falls back to its subject, since Gmail has already
  // decided which conversation it belongs to.
  if (gmail_thread_id.empty()) {
    if (subjects) {
      auto it = subjects->find(db::SubjectKey(row.Subject));
      if (it != subjects->end() && !it->second.empty()) return set(it->second, ThreadRule::kSubject);
    } else {
      auto found = db::LookupThreadIDBySubject(db, account_id, row.Subject);
      if (!found) {
        Logf("sync[%lld]: subject thread fallback failed: %s", ll(account_id), found.error().Message().c_str());
      } else if (found->found && !found->thread_id.empty()) {
        return set(found->thread_id, ThreadRule::kSubject);
      }
    }
  }
  return set(threadStartFor(row, gmail_thread_id), ThreadRule::kStarted);
}

// Names a new thread. A Gmail id of 18c gives gm-18c, so later messages of that Gmail thread reach
// the same name even without a lookup. Otherwise the Message-ID serves, and the row's own id when
// there is none.
std::string threadStartFor(const db::EmailDB& row, const std::string& gmail_thread_id) {
  if (!gmail_thread_id.empty()) return "gm-" + gmail_thread_id;
  if (row.MessageID && !row.MessageID->empty()) return *row.MessageID;
  return row.ID;
}

// Rows were given threads from what the store held, so a parent and reply arriving together may
// disagree. This groups rows linked by headers with union-find and gives each group the thread of
// its best-ranked row. Rules must run parallel to rows, one entry per row.
void joinThreadsWithinBatch(Rows& rows, const std::vector<ThreadRule>& rules) {
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i = 0; i < rows.size(); ++i) {
    // With a repeated Message-ID the first row stands for it, and replies link to that one.
    if (rows[i].MessageID && !rows[i].MessageID->empty()) by_id.emplace(*rows[i].MessageID, i);
  }
  std::vector<size_t> up(rows.size());
  for (size_t i = 0; i < up.size(); ++i) up[i] = i;
  auto find = [&](size_t x) {
    while (up[x] != x) x = up[x] = up[up[x]];
    return x;
  };
  std::vector<bool> has_parent(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> parents;
    if (rows[i].InReplyTo) parents.push_back(*rows[i].InReplyTo);
    if (rows[i].References) {
      // References that do not parse are passed over, and In-Reply-To can still link the row.
      if (auto refs = ParseJSONTexts(*rows[i].References)) parents.insert(parents.end(), refs->begin(), refs->end());
    }
    for (const auto& p : parents) {
      auto it = by_id.find(std::string(TrimSpace(p)));
      // Parents outside the batch and a message naming itself create no link, so has_parent means
      // a parent within this batch.
      if (it == by_id.end() || it->second == i) continue;
      has_parent[i] = true;
      size_t a = find(i), b = find(it->second);
      // The lower index always becomes the root. Links therefore point downwards and cannot form a
      // loop, even when two messages name each other as parent.
      if (a != b) up[std::max(a, b)] = std::min(a, b);
    }
  }
  // Lower wins. A thread found through Gmail or an ancestor beats any other, so a reply tied to
  // stored mail (1) overrides a parent that began a new thread (2). That parent in turn beats a
  // reply matched by subject alone (5).
  auto rank = [&](size_t i) {
    bool root = !has_parent[i];
    switch (rules[i]) {
      case ThreadRule::kGmailThread:
      case ThreadRule::kAncestor:
        return root ? 0 : 1;
      case ThreadRule::kStarted:
        return root ? 2 : 4;
      case ThreadRule::kSubject:
        return root ? 3 : 5;
    }
    return 5;
  };
  std::unordered_map<size_t, size_t> best;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].ThreadID || rows[i].ThreadID->empty()) continue;
    auto [it, fresh] = best.emplace(find(i), i);
    // A strict comparison keeps the earlier row on a tie. For one conversation with a subject
    // reply, a started root and an ancestor reply, the ranks are 5, 2, 1 and all three take the
    // third row's thread.
    if (!fresh && rank(i) < rank(it->second)) it->second = i;
  }
  // A second pass is needed because the best row of a group is known only once every member has
  // been ranked.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = best.find(find(i));
    if (it != best.end()) rows[i].ThreadID = rows[it->second].ThreadID;
  }
}

void healOrphanedDescendantsForBatch(const Context& ctx, db::Database& db, int64_t account_id, const Rows& rows) {
  // Seeds go in batch order. Rows of the batch that refer to each other
  // already share a thread (joinThreadsWithinBatch), so where two seeds of
  // one conversation reach a row they carry the same thread.
  std::vector<size_t> order;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // A seed needs both its Message-ID, which replies point to, and the thread they should move
    // to.
    if (r.MessageID && !r.MessageID->empty() && r.ThreadID && !r.ThreadID->empty()) order.push_back(i);
  }
  if (order.empty()) return;
  // The store pauses between chunks of seeds so that foreground writes get
  // the connection; a seed that nothing answers reaches no row, so only
  // the ones with stored replies are worth a chunk. When that read fails,
  // every seed goes.
  std::vector<std::string> mids;
  for (size_t i : order) mids.push_back(*rows[i].MessageID);
  auto answered = db::MessageIDsWithLiveReplies(db, account_id, mids);
  std::vector<db::ThreadHealSeed> seeds;
  for (size_t i : order) {
    if (answered && !answered->count(*rows[i].MessageID)) continue;
    seeds.push_back({*rows[i].MessageID, *rows[i].ThreadID});
  }
  if (seeds.empty()) return;
  Error err = db::HealOrphanedDescendantsBatch(ctx, db, account_id, seeds);
  // A canceled or timed-out run is not logged as a failure.
  if (!err || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return;
  Logf("sync[%lld]: heal orphans for %zu seeds: %s", ll(account_id), seeds.size(), err.Message().c_str());
}

// Offers the store the distinct subjects of rows without In-Reply-To. Texts are compared exactly
// here, so a subject and its Re: form both go in.
void threadRepliesBySubjectForBatch(db::Database& db, int64_t account_id, const Rows& rows) {
  std::vector<std::string> subjects;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (r.InReplyTo && !TrimSpace(*r.InReplyTo).empty()) continue;
    if (!TrimSpace(r.Subject).empty() && seen.insert(r.Subject).second) subjects.push_back(r.Subject);
  }
  if (subjects.empty()) return;
  std::vector<std::string> joined;
  db::CountResult moved = db::SubjectThreadingForSubjects(db, account_id, subjects, &joined);
  // An error is logged but does not return, since threads may have been joined before it and still
  // need a common tab.
  if (moved.err) {
    Logf("sync[%lld]: subject threading for %zu subjects: %s", ll(account_id), subjects.size(),
         moved.err.Message().c_str());
  }
  if (joined.empty()) return;
  // The batch rows still carry the thread ids they were stored with, so the threads reported as
  // joined are unified here rather than left to unifyThreadCategoriesForBatch, which reads those
  // rows.
  db::CountResult res = db::unifyThreadSplitInboxBatch(db, account_id, joined, false);
  if (res.err) {
    Logf("sync[%lld]: unify %zu threads split inbox: %s", ll(account_id), joined.size(), res.err.Message().c_str());
  }
}

void unifyThreadCategoriesForBatch(db::Database& db, int64_t account_id, const Rows& rows) {
  std::vector<std::string> threads;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    // Each thread goes in once however many of its messages the batch holds, and rows without a
    // thread are passed over.
    if (r.ThreadID && !r.ThreadID->empty() && seen.insert(*r.ThreadID).second) threads.push_back(*r.ThreadID);
  }
  if (threads.empty()) return;
  db::CountResult res = db::unifyThreadSplitInboxBatch(db, account_id, threads, false);
  if (res.err) {
    Logf("sync[%lld]: unify %zu threads split inbox: %s", ll(account_id), threads.size(), res.err.Message().c_str());
  }
}

}  // namespace kestiva::services::ingest

// Bundle heads, bundle members and bundle totals.
//
// A bundle rule (account, sender, mode) collapses all conversations whose
// head comes from that sender in that account into one list row: per sender
// (mode "sender", key "S:" + sender) or per sender and trimmed, lower-cased
// head subject (mode "sender_subject", key "SS:" + sender + U+001F +
// subject). Every other thread is its own row (key "T:" + thread id). A
// bundle row is the head of its newest thread and carries the bundle's
// message count, thread count and unread state; it sorts by its newest
// head's effective_ts.
//
// Members list the threads of one bundle as plain thread heads; totals
// complete the rows that a lazy listing left pending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/lists.h"

namespace kestiva::db {

// ---- Bundle heads. Limit/offset <= 0: none. Empty account ids: all.
Result<std::vector<Email>> ListBundleHeads(Database& db, const std::string& scope, const Args& scope_args,
                                           const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset);
Result<std::vector<Email>> ListBundleHeadsCtx(const Context& ctx, Database& db, const std::string& scope,
                                              const Args& scope_args, bool unread_first,
                                              const std::vector<int64_t>& account_ids, int64_t limit,
                                              int64_t offset);
Result<std::vector<Email>> ListBundleHeadsUnreadFirst(Database& db, const std::string& scope, const Args& scope_args,
                                                      const std::vector<int64_t>& account_ids, int64_t limit,
                                                      int64_t offset);
// On a large list the bundle rows may come back with BundleTotalsPending
// set and BundleCount 0: their counts then cover only the candidate
// threads; BundleTotalsCtx completes them.
Result<std::vector<Email>> ListBundleHeadsLazyCtx(const Context& ctx, Database& db, const std::string& scope,
                                                  const Args& scope_args, bool unread_first,
                                                  const std::vector<int64_t>& account_ids, int64_t limit,
                                                  int64_t offset);

// ---- Members and totals.
struct BundleKey {
  std::string Sender;
  std::string SubjectKey;  // empty for a sender bundle
};

struct BundleTotals {
  std::string Sender;
  std::string SubjectKey;
  int64_t Count = 0;
  bool Unread = false;
  int64_t Threads = 0;
  int64_t UnreadThreads = 0;
};

// The member threads of a bundle, one head row each (IsBundle false). An
// empty sender gives an empty list. Without a subject key a sender bundle
// also takes the sender-and-subject bundle with an empty subject.
Result<std::vector<Email>> ListBundleMembersCtx(const Context& ctx, Database& db, const std::string& scope,
                                                const Args& scope_args, bool unread_first,
                                                const std::vector<int64_t>& account_ids, const std::string& sender,
                                                const std::string& subject_key, int64_t limit, int64_t offset);
Result<std::vector<Email>> ListBundleMembers(Database& db, const std::string& scope, const Args& scope_args,
                                             bool unread_first, const std::vector<int64_t>& account_ids,
                                             const std::string& sender, const std::string& subject_key,
                                             int64_t limit, int64_t offset);
// Totals of the asked bundles that have a row; the order is not defined. A
// sender key also answers for that sender's bundle with an empty subject.
// No keys or no account ids: an empty list.
Result<std::vector<BundleTotals>> BundleTotalsCtx(const Context& ctx, Database& db, const std::string& scope,
                                                  const Args& scope_args, const std::vector<int64_t>& account_ids,
                                                  const std::vector<BundleKey>& keys);

}  // namespace kestiva::db

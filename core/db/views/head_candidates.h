// The head-row source in front of the thread-head and bundle-head queries.
//
// Those queries number every message of every thread in scope before they
// keep one row per thread, whatever page was asked for. For an early page of
// a large list (3,000 messages or more in scope, limit + offset <= 400, not
// unread-first) the source first walks the newest messages by timestamp to
// find the threads that can reach the page, then runs the same head query
// restricted to those threads, inside one read transaction. The restricted
// query gives exactly the rows of the full query: threads whose sort time
// moved (a fired snooze) are always candidates, and a run of messages with
// equal timestamps is always taken whole. Any failure other than a done
// context falls back to the full query.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Bounds of the capped path.
inline constexpr int64_t kCappedMinScope = 3000;   // smaller lists take the full query
inline constexpr int64_t kCappedMaxWant = 400;     // limit + offset
inline constexpr int64_t kMaxDriftThreads = 2000;  // threads whose sort time moved
inline constexpr int64_t kMaxWalkRows = 20000;

struct HeadRequest {
  bool bundle = false;
  bool lazy = false;  // bundle mode: totals of bundles may be left pending
  std::string scope;
  Args scope_args;
  bool unread_first = false;
  int64_t limit = 0;
  int64_t offset = 0;
  std::vector<int64_t> account_ids;
};

struct HeadRowsInfo {
  bool capped = false;   // served from candidate threads
  bool pending = false;  // lazy bundle page whose bundle totals cover only candidates
};

// Runs the head query of the request and hands its rows to `consume` while
// the snapshot is held; the transaction (if any) ends when consume returns,
// on every path. A done context ends the request with the context's error.
Result<HeadRowsInfo> headRowsOpt(const Context& ctx, Database& db, const HeadRequest& req,
                                 const std::function<Error(Rows&)>& consume);
// Thread mode, no lazy totals.
Result<HeadRowsInfo> headRows(const Context& ctx, Database& db, const HeadRequest& req,
                              const std::function<Error(Rows&)>& consume);

struct HeadCandidates {
  std::vector<std::string> ids;  // drift threads first, then in walk order
  std::set<std::string> keys;    // account id, U+001F, lower-case sender with a bundle rule
  bool answered = false;         // false: the walk gave up
  int64_t walked = 0;            // message rows the walk read
};

// The candidate walk on a connection inside a read transaction.
Result<HeadCandidates> headCandidates(const Context& ctx, Conn& q, bool bundle, const std::string& scope,
                                      int64_t want, const Args& scope_args, const std::vector<int64_t>& account_ids);

// A JSON array of strings ("[]" for none), for json_each.
std::string jsonStrings(const std::vector<std::string>& list);
std::string jsonStrings(const std::set<std::string>& set);

// Runs fn on a read connection with ctx's cancellation interrupting the
// statement that is running; a statement cut short reports ctx's error.
Error withReadConnCtx(const Context& ctx, Database& db, const std::function<Error(Conn&)>& fn);

}  // namespace kestiva::db

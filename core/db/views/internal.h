// The views area's own declarations: query builders, scanners and bounds
// shared by its .cc files and its tests, not part of the area's interface.
// Nothing outside core/db/views includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/lists.h"

namespace kestiva::db {

// ---- The head-row source in front of the thread-head and bundle-head
// queries (head_candidates.cc).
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

// ---- Bundle-head builders shared with the capped pages (bundle_heads.cc).

// The prefix up to `bundled`. Head filter over `ranked` columns and br.
SqlCond bundleCTE(const std::string& scope, const Args& scope_args, const std::vector<int64_t>& account_ids,
                  const std::string& head_filter, const Args& head_filter_args, const std::string& thread_cond,
                  const Args& thread_args, bool from_summary = false);
// The page query over `bundled` (53 columns).
SqlCond bundledPageSQL(const SqlCond& prefix, const std::vector<int64_t>& account_ids, const std::string& page_cond,
                       const Args& page_args, const std::string& order, int64_t limit, int64_t offset);
SqlCond bundleHeadsSQLScoped(const std::string& scope, const Args& scope_args,
                             const std::vector<int64_t>& account_ids, bool unread_first,
                             const std::string& head_filter, const Args& head_filter_args,
                             const std::string& thread_cond, const Args& thread_args, int64_t limit,
                             int64_t offset, bool from_summary = false);

struct bundledRow {
  Email email;
  std::string senderEmail;
  std::string subject;
  int64_t threadCount = 0;
  int64_t anyUnread = 0;
  std::string grp;
  int64_t bundleCount = 0;
  int64_t bundleUnread = 0;
  int64_t bundleThreads = 0;
  int64_t bundleUnreadThreads = 0;
  std::string effectiveTS;
};
Result<bundledRow> scanBundled(const Rows& r);

struct SplitGrp {
  std::string sender;
  std::string subject_key;
  bool is_bundle = false;
};
SplitGrp splitBundleGrp(const std::string& grp);

struct MemberCandidates {
  std::vector<std::string> ids;
  std::string cutoff;
  bool exhausted = false;
  bool answered = false;
};
// The member walk over the sender's messages in every account, newest
// first, on a connection inside a read transaction. A head may come from an
// account outside the list's scope, so the walk does not narrow by account.
Result<MemberCandidates> bundleMemberCandidates(const Context& ctx, Conn& q, const std::string& sender, int64_t m);

// ---- Thread-head builders shared with the bundle heads and the capped pages
// (thread_heads.cc).

// What the head prefix is built from. The thread condition restricts the
// threads: an `emails.thread_id IN (...)` test, looked up through
// idx_emails_thread_ts; the head filter (bundle prefix only)
// keeps some heads, over the columns of `ranked` and the rule alias br.
struct HeadPrefixQuery {
  std::string scope;
  Args scope_args;
  std::vector<int64_t> account_ids;
  std::string thread_cond;
  Args thread_args;
  bool bundle = false;
  std::string head_filter;
  Args head_filter_args;
  // The scope is a tab's own (TabScope) and the tab summary is current: the
  // listed threads and their unread flags come from it.
  bool from_summary = false;
};

// "WITH tab_unread AS (...), ranked AS (...), heads AS (...)"; the bundle
// prefix adds thread_totals before ranked and ", bundled AS (...)" after
// heads.
SqlCond headsPrefix(const HeadPrefixQuery& hq);

// The bundle page query over the prefix: the rows of `bundled` meeting
// page_cond, ordered by `order`, paged, and only then widened with the
// list-row columns and the state joins: the 41 list-row columns followed by
// bundled's own 12 columns (the attachment flag worked out for the page's
// rows over the scoped accounts).
SqlCond headPageSQL(const SqlCond& prefix, const std::vector<int64_t>& account_ids, const std::string& page_cond,
                    const Args& page_args, const std::string& order, int64_t limit, int64_t offset);

// ---- List building blocks (lists.cc).

// The account condition: empty for an empty list, else `column` IN the ids,
// bound as one list. `column` is the qualified column to test.
SqlCond accountFilterClause(const std::vector<int64_t>& account_ids,
                            const std::string& column = "emails.account_id");

// The statement of a plain list (see listEmailsCore). The limit and offset
// are bound (see PageClause); an offset without a positive limit pages with
// LIMIT -1.
SqlCond buildListEmailsQuery(const std::string& condition, const Args& condition_args,
                             const std::vector<int64_t>& account_ids, bool include_deleted, int64_t limit,
                             int64_t offset);

// `condition` must be a fixed text of the calling code.
Result<std::vector<Email>> listEmailsCore(Database& db, const std::string& condition, const Args& condition_args,
                                          const std::vector<int64_t>& account_ids, bool include_deleted,
                                          int64_t limit, int64_t offset);

// Counts the rows of `from_where` (a fixed text naming the message as `e`)
// whose message belongs to an account of the group.
Result<int64_t> countByGroup(Database& db, const std::string& from_where, int64_t group_id);

// Shared with the head queries:
// The state joins from `emails` under their fixed aliases.
extern const char* const kStateJoins;
// The 41 list-row columns over `emails` and the state joins, with the given
// expression as sender_name (the head queries use the stored name).
std::string listRowColumns(const std::string& sender_name_expr = "emails.sender_name");
// The user's own addresses with the greatest non-empty display name of
// their accounts: a subquery with columns (address, display_name).
extern const char* const kOwnAddressSet;

// ---- Participants (participants.cc).

// Sets ThreadParticipants, and the partner as Sender (avatar kept), on the
// non-bundle rows whose thread has participants. A failed lookup leaves the
// rows as they are.
void applyThreadParticipants(Database& db, std::vector<Email>& rows, const std::vector<std::string>& thread_ids,
                             const std::vector<int64_t>& account_ids);

// Joins conditions with AND and qualifies the bare columns thread_id,
// is_deleted and account_id (each followed by a space) with "e.".
std::string qualifyEmailClauses(const std::vector<std::string>& clauses);

// ---- Search (fts.cc).

// The marks of a hit are made over the first kFTSMarkedChars characters of
// each of its columns, more than a result row can show of any of them.
// FTS5 weighs every window around each match of a column against every
// other match in it, so a snippet over a whole column costs the square of
// its matches: over a log of 30 MB that names the searched word on every
// line, a quarter of an hour of one core inside one call, which nothing
// can cut short. Within the bound even a column of nothing but the
// searched word costs a few hundredths of a second. A hit whose matches
// all lie past the bound is still a hit: its subject comes unmarked and
// its snippet empty (the list shows its preview).
inline constexpr int kFTSMarkedChars = 16 * 1024;

// Letters and decimal digits of any script, separated by single spaces:
// no match-syntax punctuation. Words such as OR or NOT are kept as they
// are, so a caller quotes each word before matching.
std::string sanitizeFTSTerm(std::string_view text);

// One process-log line per search statement; only with KESTIVA_DEBUG, since
// the arguments carry what the user searched for.
void logSearchSQL(std::string_view sql, const Args& args);

}  // namespace kestiva::db

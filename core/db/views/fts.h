// Full-text search over messages: the FTS5 index `emails_fts`, an
// external-content index over the view `emails_fts_src` (subject, preview,
// canonical body, sender, recipients, labels), kept in step by triggers on
// `emails` and `email_bodies`, including removal of a body row, so that the
// index never holds an entry its 'delete' command cannot match.
//
// One entry point runs every search (flat or one hit per conversation),
// plus the open-time health check with its rebuild and repair steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct FTSQuery {
  std::string MatchExpr;   // an FTS5 match expression; blank: no index join
  std::string ExtraWhere;  // SQL over the aliases e, md, sa, sz, msi, nsd
  Args ExtraArgs;          // bound to ExtraWhere's placeholders; ignored without it
  std::optional<int64_t> GroupID;
  bool IncludeTrash = false;
  bool IncludeSpam = false;
  bool Threaded = false;
  bool IncludeRanks = false;
  int Limit = 0;  // below 1: 50; above 500: 500
  int Offset = 0;
};

struct SearchResult {
  db::Email Email;
  int64_t ThreadCount = 0;
  double Rank = 0;
  // HTML: the message text escaped, matches wrapped in <mark>…</mark>.
  std::string HighlightedSubject;
  std::string Snippet;
};

// The simple prefix search: sanitised words, each taken literally (OR,
// AND and NOT are words here), the last one as a prefix, newest first, at
// most 200 messages outside trash and spam. A text with no word finds
// nothing.
Result<std::vector<Email>> SearchEmails(Database& db, const std::string& text);

// Runs one search on the read pool. An invalid match expression fails with
// the engine's error; callers pass sanitised or compiled expressions.
//
// A flat ranked search (a match expression, IncludeRanks, not Threaded)
// reads hits in the index's own rank order and stops after the page and
// the hits that tie with its last one, so its cost follows the page, not
// the number of hits past it; the order returned is still rank, then
// newest, then highest uid. Other searches return newest first.
//
// Highlights and snippets (HTML, matches in <mark>) come from the same
// match, over at most the first 16,384 characters of each column: a hit
// with a longer column is marked in a copy of its bounded texts, so that
// however large a message its marks cost a bounded amount. A hit whose
// matches all lie past the bound gets its subject unmarked and an empty
// snippet.
//
// The search stops when ctx ends, wherever its statements are, and fails
// with the context's error.
Result<std::vector<SearchResult>> RunFTSSearch(Database& db, const Context& ctx, const FTSQuery& q);
// The same, for a caller that never gives up on it.
Result<std::vector<SearchResult>> RunFTSSearch(Database& db, const FTSQuery& q);

// The given provider ids that already have a row (deleted or not) in the
// folder of the account.
Result<std::unordered_set<std::string>> ExistingProviderMessageIDs(Database& db, int64_t account_id, int64_t folder_id,
                                                                   const std::vector<std::string>& ids);

// ---- Maintenance, run only by the start-up repairs.

// Rebuilds an index that a probe finds empty; the number of messages when
// it rebuilt, else 0.
Result<int64_t> RebuildEmailsFTS(Database& db);
// 'rebuild', or failing that a clear and a re-insert from the view.
Error ForceRebuildEmailsFTS(Database& db);
// Drops and re-creates the index, then rebuilds it from the messages.
Error RepairEmailsFTS(Database& db);
// Re-creates an index whose columns predate the current layout (it is then
// empty and the check below fills it). True when it did.
Result<bool> EnsureEmailsFTSShape(Database& db);
// The open-time check: backfill, row counts, integrity, a read probe, a
// write probe, and a repair when any of them found the index corrupt. Every
// outcome goes to standard error; nothing here fails the open.
void CheckEmailsFTSAtOpen(Database& db);

}  // namespace kestiva::db

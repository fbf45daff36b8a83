// The search compiler: a parsed Query turned into what the store and the
// mail servers understand.
//
//   local search    an FTS5 MATCH expression for the plain words of the
//                   top-level AND chain, plus an SQL condition over the
//                   message table (alias "e") with bound arguments for
//                   everything else (CompileSearchQuery);
//   server hits     an SQL condition that re-checks the hits a server
//                   reported against their stored rows (CompileHitFilter);
//   mail servers    the provider's search criteria (CompileForProvider).
//
// Every value reaches SQL as a bound argument: the condition text holds
// only fixed fragments and "?" placeholders. Full-text tokens hold only
// lower-case letters, digits, spaces, "*" and double quotes, so a word such
// as "or" or "not" is always a word, never an FTS5 operator; LIKE patterns
// escape "%", "_" and the escape character itself.
//
// Recipients: "to" searches the indexed To list; "cc" the stored Cc list
// (not in the full-text index, so a LIKE over the column); the store keeps
// no Bcc of received mail, so "bcc" searches the To list locally, while the
// server is asked for its real Bcc header and, in the hit filter, the
// server's answer stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/views/fts.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/searchlang/query.h"

namespace kestiva::services::searchlang {

// Fills MatchExpr, ExtraWhere, ExtraArgs, GroupID and IncludeRanks of `out`
// (everything else is the caller's). A null query (or one without a tree)
// leaves only the group and IncludeRanks. On error `out` is reset and the
// error returned; the parser never builds a tree that fails here.
Error CompileSearchQuery(const Query* q, std::optional<int64_t> group_id, db::FTSQuery* out);

// The re-check of server hits: SQL over "e" and its arguments. Terms that
// the server already tested and the store may not hold (bare words, body,
// bcc) pass here unless negated. Empty for a null query.
struct HitFilter {
  std::string where;
  db::Args args;
};
HitFilter CompileHitFilter(const Query* q);

// The criteria to send to a provider. With `raw_query` (the provider takes
// a query in its own syntax) one entry whose RawGmail is the text as typed.
//
// Otherwise one entry per alternative: the provider criteria cannot say OR,
// so each OR branch becomes its own criteria and the caller searches them
// all and joins the hits; the union is never narrower than the query, and
// the hit filter narrows it afterwards. NOT contributes nothing (it only
// narrows, which the hit filter does). A query whose alternatives would
// exceed kMaxProviderAlternatives lets its ORs add nothing instead (a
// wider single search). An empty result means there is nothing a server
// can search for (no alternative may be empty: that would be the whole
// mailbox), and the caller searches nothing.
inline constexpr size_t kMaxProviderAlternatives = 8;
Error CompileForProvider(const Query* q, bool raw_query, std::vector<mailprovider::SearchCriteria>* out);

// The MATCH expression of the free-text fallback: each white-space
// separated word made a token and joined with " AND "; empty when no word
// has a letter or digit.
std::string CompileFreeText(std::string_view text);

// One full-text token: the text's letters and digits (every other
// character is a separator), lower-cased; one word becomes a prefix term
// ("word*"), several a quoted phrase. Empty when there is no word.
std::string ftsToken(std::string_view text);

// A LIKE pattern piece that matches `s` literally under ESCAPE '\'.
std::string EscapeLike(std::string_view s);

}  // namespace kestiva::services::searchlang

// The search language: one small query language for the search box, tab
// rules and the clauses that moving mail to a tab appends to them.
//
//   from:alice OR (domain:example.com subject:"weekly report") is:list
//
// A text is parsed once into an immutable tree; this package evaluates the
// tree against one stored message row in memory (the tab walk and the
// move fan-out) and compiles it for the store and the mail servers
// (compile.h). Two modes differ in one lexical rule: in search-box mode a
// leading "-" negates a term, in rule mode it is an ordinary character.
//
// Adjacent terms are joined by AND; NOT binds tighter than AND, AND
// tighter than OR. Fields: from, to, cc, bcc, subject, body, label, domain,
// tag (any text), in (a folder), is (bulk/list, read, unread,
// flagged/starred/important), has (attachment), after and before (a date,
// or a span back from now: 7d, 2w, 3mo, 1y).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/records/records.h"

namespace kestiva::services::searchlang {

// A syntax problem: Pos is the 0-based byte offset in the trimmed text.
// Its Error text is "query: <Msg> (at col <Pos+1>)"; the Error carries the
// ParseError as payload (FindPayload<ParseError>).
struct ParseError {
  int Pos = 0;
  std::string Msg;
};

class Node;

// A parsed query; never changed after parsing, so one instance may be
// evaluated from any number of threads.
class Query {
 public:
  const std::string& raw() const { return raw_; }
  // Whether the message row (with its decoded labels) matches. A query
  // without a tree matches nothing.
  bool Match(const std::vector<std::string>& labels, const db::EmailDB& row) const;
  // True when a tag field is reachable from the root: such queries can only
  // run against the local store.
  bool UsesTags() const;
  // The root of the tree (null only for a query built without one); the
  // compiler walks it.
  const Node* tree() const { return tree_.get(); }

  // Built by the parser.
  Query(std::string raw, std::shared_ptr<const Node> tree);

 private:
  std::string raw_;
  std::shared_ptr<const Node> tree_;
};

using QueryPtr = std::shared_ptr<const Query>;

// The common entry: trims the text, then parses; dash_negation selects
// search-box mode. `now` anchors relative dates (default: the real clock).
Result<QueryPtr> parseQuery(std::string_view text, bool dash_negation, std::optional<TimePoint> now = std::nullopt);
// Rule mode (tab rules).
Result<QueryPtr> ParseQuery(std::string_view text);
// Search-box mode.
Result<QueryPtr> ParseSearchQuery(std::string_view text);
// Search-box mode that falls back to the free-text query of the same text
// when parsing fails; the query is null only when that fallback is empty.
struct LenientQuery {
  QueryPtr query;
  Error err;
};
LenientQuery ParseSearchQueryLenient(std::string_view text);
// Every word (quotes and parentheses turned into blanks) as a bare-word
// term, joined by AND; null when there are no words.
QueryPtr freeTextQuery(std::string_view text);

// Reads a stored message date: RFC 3339, the same without a zone, with a
// blank instead of "T" and no zone, or a date alone (zone-less forms are
// UTC).
std::optional<TimePoint> parseEmailTimestamp(std::string_view text);
// Whether some entry of a JSON array of strings, lower-cased, contains the
// (already lower-cased) needle; false for anything that is not such an
// array.
bool jsonArrayContains(const std::optional<std::string>& json_text, std::string_view needle);

}  // namespace kestiva::services::searchlang

// Full-text search: the search statements (a ranked page read in the
// index's own rank order, every other search newest first), the term
// sanitiser and the open-time index check with its rebuild and repair.
// See fts.h.
#include "core/db/views/fts.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/views/internal.h"

namespace kestiva::db {
namespace {

// The index layout. EnsureEmailsFTSShape compares the stored statement with
// this text, so it must stay identical to the migration that creates it.
constexpr const char* kCreateEmailsFTS =
    "CREATE VIRTUAL TABLE emails_fts USING fts5(subject, preview, body, sender_name, sender_email, to_addrs, "
    "labels, content = 'emails_fts_src', content_rowid = 'rowid', tokenize = 'unicode61 remove_diacritics 2')";
constexpr const char* kColumnsMark = "fts5(subject, preview, body, sender_name, sender_email, to_addrs, labels,";

constexpr const char* kProbe = "the OR to OR com OR http OR www OR email OR unsubscribe OR gmail OR yahoo OR account";

// The 41 list-row columns (the message column list over alias e), without
// any body text.
constexpr const char* kListColumns =
    "e.id, e.account_id, e.folder_id, e.uid, e.message_id, e.sender_name, "
    "e.sender_email, e.sender_avatar, e.subject, e.preview, '', e.timestamp, "
    "e.is_read, md.email_id IS NOT NULL, e.is_important, e.has_attachment, "
    "nsd.email_id IS NOT NULL, e.labels, e.split_inbox_id, COALESCE(e.folder_name, ''), "
    "COALESCE(e.attachment_count, 0), e.attachment_metadata, NULL, COALESCE(e.is_deleted, 0), "
    "COALESCE(e.provider_message_id, ''), e.in_reply_to, e.thread_id, e.to_addrs, "
    "e.email_references, e.cc_addrs, e.list_unsubscribe, e.precedence, msi.split_inbox_id, "
    "sa.email_id IS NOT NULL, sa.set_aside_at, sz.email_id IS NOT NULL, sz.snooze_until, sz.created_at, "
    "sz.kind, sz.condition, sz.fired_at";
constexpr int kListColumnCount = 41;

constexpr const char* kStateJoins =
    " LEFT JOIN email_marks_done md ON md.email_id = e.id"
    " LEFT JOIN email_set_aside sa ON sa.email_id = e.id"
    " LEFT JOIN email_snooze sz ON sz.email_id = e.id"
    " LEFT JOIN email_manual_split_inbox msi ON msi.email_id = e.id"
    " LEFT JOIN email_needs_sender_decision nsd ON nsd.email_id = e.id";

// Match markers: control characters that HTML text cannot hold, so after
// escaping the text they stand only where the engine put them.
constexpr char kMarkOpen = '\x02';
constexpr char kMarkClose = '\x03';
constexpr const char* kHighlightExpr = "highlight(emails_fts, 0, char(2), char(3))";
constexpr const char* kSnippetExpr = "snippet(emails_fts, -1, char(2), char(3), '…', 32)";

// The columns, in order, of a copy of the index over the bounded texts
// (its name is the index's, so the mark expressions above serve both).
constexpr const char* kCreateMarksCopy =
    "CREATE VIRTUAL TABLE emails_fts USING fts5(subject, preview, body, sender_name, sender_email, to_addrs, "
    "labels, tokenize = 'unicode61 remove_diacritics 2')";

// Escapes text for HTML, then turns the match markers into <mark> tags.
// Mail text may carry the marker bytes itself; those can not be told apart
// from the engine's, so a marker that would open a second mark or close
// none is dropped and an open mark is closed at the end: whatever the text
// holds, the result has balanced, unnested tags and no other markup.
std::string MarkedHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool open = false;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case kMarkOpen:
        if (!open) out += "<mark>";
        open = true;
        break;
      case kMarkClose:
        if (open) out += "</mark>";
        open = false;
        break;
      default:
        out += c;
    }
  }
  if (open) out += "</mark>";
  return out;
}

// SQLite's own order of two values under the BINARY collation: NULL, then
// numbers (integers and reals compared by value), then text, then blobs,
// text and blobs bytewise. The ranked search sorts its candidates with it
// so that they come out exactly as an ORDER BY over the same columns would.
int CompareSQLValues(const Value& a, const Value& b) {
  auto cls = [](const Value::Storage& s) -> int {
    if (std::holds_alternative<std::monostate>(s)) return 0;
    if (std::holds_alternative<int64_t>(s) || std::holds_alternative<double>(s)) return 1;
    return std::holds_alternative<std::string>(s) ? 2 : 3;
  };
  const auto& x = a.storage();
  const auto& y = b.storage();
  const int cx = cls(x), cy = cls(y);
  if (cx != cy) return cx < cy ? -1 : 1;
  auto sign = [](auto l, auto r) { return l < r ? -1 : r < l ? 1 : 0; };
  switch (cx) {
    case 0:
      return 0;
    case 1: {
      const int64_t* ix = std::get_if<int64_t>(&x);
      const int64_t* iy = std::get_if<int64_t>(&y);
      if (ix && iy) return sign(*ix, *iy);
      if (!ix && !iy) return sign(std::get<double>(x), std::get<double>(y));
      // Mixed: long double holds every int64 exactly.
      long double lx = ix ? static_cast<long double>(*ix) : std::get<double>(x);
      long double ly = iy ? static_cast<long double>(*iy) : std::get<double>(y);
      return sign(lx, ly);
    }
    default: {
      std::string_view sx, sy;
      if (cx == 2) {
        sx = std::get<std::string>(x);
        sy = std::get<std::string>(y);
      } else {
        const Blob& bx = std::get<Blob>(x);
        const Blob& by = std::get<Blob>(y);
        sx = std::string_view(reinterpret_cast<const char*>(bx.data()), bx.size());
        sy = std::string_view(reinterpret_cast<const char*>(by.data()), by.size());
      }
      int c = sx.compare(sy);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string ArgText(const Value& v) {
  const auto& s = v.storage();
  if (std::holds_alternative<std::monostate>(s)) return "<nil>";
  if (auto* i = std::get_if<int64_t>(&s)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&s)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", *d);
    return buf;
  }
  if (auto* t = std::get_if<std::string>(&s)) return *t;
  return "[" + std::to_string(std::get<Blob>(s).size()) + " bytes]";
}

int ClampedLimit(const FTSQuery& q) { return q.Limit < 1 ? 50 : q.Limit > 500 ? 500 : q.Limit; }

bool HasMatch(const FTSQuery& q) { return !TrimSpace(q.MatchExpr).empty(); }

// A flat search with a match expression and ranks: ordered by relevance.
bool RankedFlat(const FTSQuery& q) { return HasMatch(q) && q.IncludeRanks && !q.Threaded; }

// The conditions of every search, joined with AND, with their arguments
// appended in bind order.
std::string SearchConditions(const FTSQuery& q, Args* args) {
  std::string where = "COALESCE(e.is_deleted, 0) = 0";
  if (HasMatch(q)) {
    where += " AND emails_fts MATCH ?";
    args->push_back(q.MatchExpr);
  }
  if (!TrimSpace(q.ExtraWhere).empty()) {
    where += " AND (" + q.ExtraWhere + ")";
    args->insert(args->end(), q.ExtraArgs.begin(), q.ExtraArgs.end());
  }
  if (q.GroupID && *q.GroupID > 0) {
    where += " AND e.account_id IN (SELECT id FROM accounts WHERE group_id = ?)";
    args->push_back(*q.GroupID);
  }
  if (!q.IncludeTrash || !q.IncludeSpam) {
    std::string types = !q.IncludeTrash && !q.IncludeSpam ? "'trash', 'spam'" : !q.IncludeTrash ? "'trash'" : "'spam'";
    where += " AND e.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN (" + types + "))";
  }
  return where;
}

// Whether every indexed column of the message at alias e lies within the
// bound that marks are made over (kFTSMarkedChars).
const std::string& WithinMarkBound() {
  static const std::string sql =
      "max(length(COALESCE(e.subject, '')), length(COALESCE(e.preview, '')), "
      "length(COALESCE(e.sender_name, '')), length(COALESCE(e.sender_email, '')), "
      "length(COALESCE(e.to_addrs, '')), length(COALESCE(e.labels, '')), "
      "COALESCE((SELECT length(COALESCE(NULLIF(b.content_md, ''), b.content, '')) FROM email_bodies b "
      "WHERE b.email_id = e.id), 0)) <= " +
      std::to_string(kFTSMarkedChars);
  return sql;
}

// The highlight and snippet of the message at alias e as the index makes
// them, NULL for a message with a column past the bound: over such a
// column FTS5's snippet costs the square of its matches, so that message
// is marked over its bounded texts instead (MarkInCopy).
const std::string& BoundedMarkColumns() {
  static const std::string sql = "CASE WHEN " + WithinMarkBound() + " THEN " + kHighlightExpr + " END, CASE WHEN " +
                                 WithinMarkBound() + " THEN " + kSnippetExpr + " END";
  return sql;
}

// Columns of the ranked statement after the list-row columns.
constexpr int kRankedHighlight = kListColumnCount;
constexpr int kRankedSnippet = kListColumnCount + 1;
constexpr int kRankedRank = kListColumnCount + 2;
constexpr int kRankedTimestamp = kListColumnCount + 3;
constexpr int kRankedUID = kListColumnCount + 4;
constexpr int kRankedRowID = kListColumnCount + 5;

// The ranked flat statement: every hit that passes the conditions, best
// rank first, with its highlight and snippet. The index is the outer loop
// and the ORDER BY names only its rank, so FTS5 hands the hits over in its
// own rank order and the caller can stop reading after the page; ordering
// by anything else here would make SQLite score, join and sort every hit
// before the first row. The highlight and snippet are made by the same
// match, for the rows read only (BoundedMarkColumns).
std::string BuildRankedSQL(const FTSQuery& q, Args* args) {
  std::string where = SearchConditions(q, args);
  return std::string("SELECT ") + kListColumns + ", " + BoundedMarkColumns() +
         ", emails_fts.rank, e.timestamp, e.uid, e.rowid FROM emails_fts CROSS JOIN emails e ON e.rowid = "
         "emails_fts.rowid" +
         kStateJoins + " WHERE " + where + " ORDER BY emails_fts.rank";
}

// The ranked statement's order with only the keys of each hit, for
// walking a long run of equal ranks without making a snippet for each.
std::string BuildRankedKeysSQL(const FTSQuery& q, Args* args) {
  std::string where = SearchConditions(q, args);
  return std::string(
             "SELECT emails_fts.rank, e.timestamp, e.uid, e.rowid FROM emails_fts CROSS JOIN emails e ON e.rowid = "
             "emails_fts.rowid") +
         kStateJoins + " WHERE " + where + " ORDER BY emails_fts.rank";
}

// The ranked statement's columns for the given rows only, in one match
// bounded to their rowid range (bound: the match, the lowest and highest
// rowid, the rowids as a JSON list). The unary plus keeps the list from
// becoming a lookup, and a match, per row.
std::string BuildRankedRowsSQL() {
  return std::string("SELECT ") + kListColumns + ", " + BoundedMarkColumns() +
         ", emails_fts.rank, e.timestamp, e.uid, e.rowid FROM emails_fts CROSS JOIN emails e ON e.rowid = "
         "emails_fts.rowid" +
         kStateJoins +
         " WHERE emails_fts MATCH ? AND emails_fts.rowid BETWEEN ? AND ? AND +emails_fts.rowid IN "
         "(SELECT value FROM json_each(?))";
}

// The statement of every other search (unranked, without a match, or one
// hit per conversation), with its arguments in bind order.
std::string BuildSearchSQL(const FTSQuery& q, Args* args) {
  const bool match = HasMatch(q);
  std::string where = SearchConditions(q, args);
  args->push_back(ClampedLimit(q));
  args->push_back(q.Offset);

  const std::string from =
      std::string(" FROM emails e") + (match ? " JOIN emails_fts ON emails_fts.rowid = e.rowid" : "") + kStateJoins;

  std::string page;
  if (!q.Threaded) {
    page = "WITH page AS (SELECT e.rowid AS rid, 0.0 AS rnk, 1 AS tc, e.timestamp AS ts, e.uid AS uid" + from +
           " WHERE " + where + " ORDER BY ts DESC, uid DESC LIMIT ? OFFSET ?) ";
  } else {
    // One hit per conversation: the matching rows once, then each message
    // identity's representative (to count messages, not copies), then each
    // conversation's newest row.
    std::string rank = match ? "bm25(emails_fts)" : "0.0";
    page =
        "WITH matched AS MATERIALIZED (SELECT e.rowid AS rid, e.account_id AS acct, "
        "COALESCE(NULLIF(e.thread_id, ''), 'id:' || e.id) AS tkey, e.timestamp AS ts, e.uid AS uid, "
        "CASE WHEN COALESCE(e.message_id, '') <> '' THEN e.message_id ELSE e.id END AS ident, "
        "CASE WHEN COALESCE(e.split_inbox_id, '') = '' THEN 1 ELSE 0 END AS notab, " +
        rank + " AS rnk" + from + " WHERE " + where +
        "), dedup AS (SELECT m.*, ROW_NUMBER() OVER (PARTITION BY acct, tkey, ident "
        "ORDER BY notab, ts DESC, uid DESC) AS drn FROM matched m), "
        "picked AS (SELECT rid, rnk, tc, ts, uid FROM (SELECT d.*, ROW_NUMBER() OVER (PARTITION BY acct, tkey "
        "ORDER BY ts DESC, notab, uid DESC) AS trn, SUM(drn = 1) OVER (PARTITION BY acct, tkey) AS tc "
        "FROM dedup d) WHERE trn = 1), "
        "page AS (SELECT * FROM picked ORDER BY ts DESC, uid DESC LIMIT ? OFFSET ?) ";
  }
  // The page first; highlights and snippets of a threaded page come from
  // one more match over the page's rows (see PageMarks).
  return page + "SELECT " + kListColumns + ", p.rnk, p.tc, p.rid FROM page p CROSS JOIN emails e ON e.rowid = p.rid" +
         kStateJoins + " ORDER BY p.ts DESC, p.uid DESC";
}

int64_t CountOrZero(Database& db, const char* sql) {
  Row r = db.QueryRow(sql);
  return r.ok() ? r.Int64(0) : 0;
}
// Entries the index holds (one docsize row per indexed message).
int64_t IndexRows(Database& db) { return CountOrZero(db, "SELECT COUNT(*) FROM emails_fts_docsize"); }
int64_t EmailRows(Database& db) { return CountOrZero(db, "SELECT COUNT(*) FROM emails"); }

Result<int64_t> ProbeHits(Database& db) {
  Row r = db.QueryRow("SELECT COUNT(*) FROM (SELECT 1 FROM emails_fts WHERE emails_fts MATCH ? LIMIT 1)", {kProbe});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

std::string Millis(std::chrono::steady_clock::duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

std::string sanitizeFTSTerm(std::string_view text) {
  text = TrimSpace(text);
  std::string out;
  bool pending_space = false;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool keep = c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK || u_charType(c) == U_DECIMAL_DIGIT_NUMBER);
    if (!keep) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

void logSearchSQL(std::string_view sql, const Args& args) {
  if (!DebugEnabled()) return;
  std::string list;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = ArgText(args[i]);
    if (a.size() > 80) a = std::string(CutUTF8(a, 77)) + "...";
    if (i) list += ", ";
    list += a;
  }
  Debugf("FTS query: %s | args=[%s]", CollapseSpace(sql).c_str(), list.c_str());
}

namespace {

// A hit of the ranked search with the keys it is ordered by.
struct RankedHit {
  SearchResult result;
  Value rank, timestamp, uid;
  int64_t rowid = 0;
  bool unmarked = false;  // a column past the bound: marked in a copy
};

// Reads the hit under the cursor, without its marks.
Result<SearchResult> ReadHit(const Rows& rows) {
  auto e = scanEmailDB(rows);
  if (!e) return Fail(Wrap("scan fts row", e.error()));
  SearchResult r;
  r.Email = ToEmail(*e);
  return r;
}

// Reads the ranked hit under the cursor of a ranked statement, with the
// marks the index made.
Result<RankedHit> ReadRankedHit(const Rows& rows) {
  auto r = ReadHit(rows);
  if (!r) return Fail(r.error());
  r->Rank = rows.Double(kRankedRank);
  r->ThreadCount = 1;
  const bool unmarked = rows.IsNull(kRankedHighlight) || rows.IsNull(kRankedSnippet);
  if (!unmarked) {
    r->HighlightedSubject = MarkedHTML(rows.Text(kRankedHighlight));
    r->Snippet = MarkedHTML(rows.Text(kRankedSnippet));
  }
  return RankedHit{std::move(*r),
                   rows.ValueAt(kRankedRank),
                   rows.ValueAt(kRankedTimestamp),
                   rows.ValueAt(kRankedUID),
                   rows.Int64(kRankedRowID),
                   unmarked};
}

// A bounded text as the marks are made from it. The statement reads one
// character more than the bound, which tells a cut text: that character
// goes, and so does the part of a word the cut went through, whose start
// alone would be marked where a search for that start matched it. A "word"
// longer than kCutWordBytes (a line of base64, text without spaces) is
// left cut.
std::string WithoutCutWord(std::string text) {
  constexpr size_t kCutWordBytes = 64;
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars <= static_cast<size_t>(kFTSMarkedChars)) return text;
  // Bytes from 0x80 up belong to characters that may be letters.
  auto word_byte = [](char c) {
    return (static_cast<unsigned char>(c) & 0x80) || std::isalnum(static_cast<unsigned char>(c));
  };
  size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  const bool through_word = last > 0 && word_byte(text[last]) && word_byte(text[last - 1]);
  text.resize(last);
  if (!through_word) return text;
  size_t start = text.size();
  while (start > 0 && word_byte(text[start - 1]) && text.size() - start < kCutWordBytes) --start;
  if (start > 0 && !word_byte(text[start - 1])) text.resize(start);
  return text;
}

// Hits read past the page while they tie with its last one, before the
// rest of the run is walked by keys alone (TiedHits).
constexpr size_t kTieReadAhead = 64;

// Orders hits as the page does: rank, then newest, then highest uid.
bool PageOrder(const Value& rank_a, const Value& ts_a, const Value& uid_a, const Value& rank_b, const Value& ts_b,
               const Value& uid_b) {
  if (int c = CompareSQLValues(rank_a, rank_b)) return c < 0;
  if (int c = CompareSQLValues(ts_a, ts_b)) return c > 0;
  return CompareSQLValues(uid_a, uid_b) > 0;
}

std::string JSONIntList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

// The in-memory copies of the index that marks are made in, kept between
// searches: opening one and creating its tables costs more than marking a
// page of ordinary hits. A copy is lent to one search at a time and holds
// nothing between lendings (each search's rows are rolled back).
class MarksCopies {
 public:
  static constexpr size_t kKept = 8;  // as many as searches run at once, about

  static MarksCopies& Process() {
    // Never destroyed: a search may still be using it while the process ends.
    static MarksCopies* copies = new MarksCopies();
    return *copies;
  }

  Result<std::unique_ptr<Conn>> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    auto c = Conn::Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) return Fail(c.error());
    if (Error e = (*c)->ExecScript(kCreateMarksCopy)) return Fail(e);
    return c;
  }

  // A copy back from a search that rolled its rows back; one that did not
  // (it failed or was stopped midway) is closed instead.
  void Give(std::unique_ptr<Conn> c) {
    if (c->InTransaction()) return;
    std::lock_guard lk(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<Conn>> free_;
};

// The highlighted subject and snippet of hits with a column longer than
// the bound, made over their bounded texts (kFTSMarkedChars) in an
// in-memory copy of the index of the same shape, with the same match.
// `at` gives each hit's place in `page`. Every hit gets its subject at
// least; a hit with no match within the bounds gets no mark.
Error MarkInCopy(Database& db, const Context& ctx, Conn& copy, const std::string& match,
                 const std::vector<int64_t>& rowids, const std::unordered_map<int64_t, size_t>& at,
                 std::vector<SearchResult>* page) {
  StopWhenDone stop(copy, ctx);
  // One character more than the bound: WithoutCutWord tells a cut text
  // by it.
  const Value bound = kFTSMarkedChars + 1;
  auto texts = db.QueryContext(
      ctx,
      "SELECT rowid, substr(subject, 1, ?1), substr(preview, 1, ?1), substr(body, 1, ?1), "
      "substr(sender_name, 1, ?1), substr(sender_email, 1, ?1), substr(COALESCE(to_addrs, ''), 1, ?1), "
      "substr(COALESCE(labels, ''), 1, ?1) FROM emails_fts_src WHERE rowid IN (SELECT value FROM json_each(?2))",
      {bound, JSONIntList(rowids)});
  if (!texts) return texts.error();
  if (Error e = copy.ExecScript("BEGIN")) return e;
  while (texts->Next()) {
    Args row{texts->Int64(0)};
    for (int c = 1; c <= 7; ++c) row.emplace_back(WithoutCutWord(texts->Text(c)));
    // The subject stands unmarked until the copy's match marks it.
    if (auto it = at.find(texts->Int64(0)); it != at.end()) {
      (*page)[it->second].HighlightedSubject = MarkedHTML(row[1].AsText());
    }
    auto put = copy.Exec(
        "INSERT INTO emails_fts (rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        row);
    if (!put) return put.error();
  }
  if (Error e = texts->Err()) return e;
  texts->Close();
  {
    auto marks = copy.Query(std::string("SELECT rowid, ") + kHighlightExpr + ", " + kSnippetExpr +
                                " FROM emails_fts WHERE emails_fts MATCH ?",
                            {match});
    if (!marks) return marks.error();
    while (marks->Next()) {
      auto it = at.find(marks->Int64(0));
      if (it == at.end()) continue;
      (*page)[it->second].HighlightedSubject = MarkedHTML(marks->Text(1));
      (*page)[it->second].Snippet = MarkedHTML(marks->Text(2));
    }
    if (Error e = marks->Err()) return e;
  }
  return copy.ExecScript("ROLLBACK");
}

// The marks of hits the index left unmarked (a column past the bound),
// made in a copy over their bounded texts. `at` gives each hit's place in
// `page`.
Error CopyMarks(Database& db, const Context& ctx, const std::string& match, const std::vector<int64_t>& rowids,
                const std::unordered_map<int64_t, size_t>& at, std::vector<SearchResult>* page) {
  if (rowids.empty()) return {};
  auto copy = MarksCopies::Process().Take();
  if (!copy) return Wrap("fts marks", copy.error());
  Error err = MarkInCopy(db, ctx, **copy, match, rowids, at, page);
  MarksCopies::Process().Give(std::move(*copy));
  if (err) return Wrap("fts marks", err);
  return {};
}

// Highlights and snippets of a threaded page, in one match over the
// page's rows: the match is bounded to the page's rowid range and the rows
// are picked after it, so the index is read once however long the page.
// (A lookup per row would run the whole match again for each, which for a
// prefix term means merging every matching term's entries each time.)
// The rows the index leaves unmarked go to CopyMarks.
Error PageMarks(Database& db, const Context& ctx, const std::string& match, const std::vector<int64_t>& rowids,
                std::vector<SearchResult>* page) {
  if (rowids.empty()) return {};
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < rowids.size(); ++i) at.emplace(rowids[i], i);
  auto [lo, hi] = std::minmax_element(rowids.begin(), rowids.end());
  // The unary plus keeps the row list from becoming a lookup per row.
  std::string sql = "SELECT emails_fts.rowid, " + BoundedMarkColumns() +
                    " FROM emails_fts CROSS JOIN emails e ON e.rowid = emails_fts.rowid WHERE emails_fts MATCH ? AND "
                    "emails_fts.rowid BETWEEN ? AND ? AND +emails_fts.rowid IN (SELECT value FROM json_each(?))";
  Args args{match, *lo, *hi, JSONIntList(rowids)};
  logSearchSQL(sql, args);
  std::vector<int64_t> unmarked;
  {
    auto rows = db.QueryContext(ctx, sql, args);
    if (!rows) return Wrap("fts marks", rows.error());
    while (rows->Next()) {
      auto it = at.find(rows->Int64(0));
      if (it == at.end()) continue;
      if (rows->IsNull(1) || rows->IsNull(2)) {
        unmarked.push_back(rows->Int64(0));
        continue;
      }
      (*page)[it->second].HighlightedSubject = MarkedHTML(rows->Text(1));
      (*page)[it->second].Snippet = MarkedHTML(rows->Text(2));
    }
    if (Error e = rows->Err()) return Wrap("fts marks", e);
  }
  return CopyMarks(db, ctx, match, unmarked, at, page);
}

// The first `slots` hits, in page order, of those whose rank equals
// `rank`. A long run of equal ranks (templated mail, a flood of one
// message) is walked by its keys, keeping the best `slots` of them; only
// those are read whole, with their marks.
Result<std::vector<RankedHit>> TiedHits(Database& db, const Context& ctx, const FTSQuery& q, const Value& rank,
                                        size_t slots) {
  struct Key {
    Value ts, uid;
    int64_t rowid;
  };
  // A heap whose top is the worst key kept.
  auto better = [&rank](const Key& a, const Key& b) { return PageOrder(rank, a.ts, a.uid, rank, b.ts, b.uid); };
  std::vector<Key> best;
  {
    Args args;
    std::string sql = BuildRankedKeysSQL(q, &args);
    logSearchSQL(sql, args);
    auto rows = db.QueryContext(ctx, sql, args);
    if (!rows) return Fail(Wrap("fts query", rows.error()));
    while (rows->Next()) {
      int c = CompareSQLValues(rows->ValueAt(0), rank);
      if (c < 0) continue;
      if (c > 0) break;
      Key k{rows->ValueAt(1), rows->ValueAt(2), rows->Int64(3)};
      if (best.size() < slots) {
        best.push_back(std::move(k));
        std::push_heap(best.begin(), best.end(), better);
      } else if (better(k, best.front())) {
        std::pop_heap(best.begin(), best.end(), better);
        best.back() = std::move(k);
        std::push_heap(best.begin(), best.end(), better);
      }
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  std::vector<RankedHit> out;
  if (best.empty()) return out;
  std::vector<int64_t> ids;
  for (const Key& k : best) ids.push_back(k.rowid);
  auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  Args args{q.MatchExpr, *lo, *hi, JSONIntList(ids)};
  std::string sql = BuildRankedRowsSQL();
  logSearchSQL(sql, args);
  auto rows = db.QueryContext(ctx, sql, args);
  if (!rows) return Fail(Wrap("fts query", rows.error()));
  while (rows->Next()) {
    auto h = ReadRankedHit(*rows);
    if (!h) return Fail(h.error());
    out.push_back(std::move(*h));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The ranked flat search. The page is positions [offset, offset + limit)
// of the hits ordered by rank, then newest, then highest uid. Every hit
// there ranks no worse than the hit at position offset + limit - 1 of the
// rank order alone, so the best offset + limit hits by rank, together with
// every hit that ties with the last of them, hold the whole page: only
// those are read, then ordered by the three keys. When that last rank is
// shared by more hits than kTieReadAhead past the page, the run is
// finished by TiedHits instead. Hits with a column past the bound are
// marked last, for the page's rows only.
Result<std::vector<SearchResult>> RunRankedSearch(Database& db, const Context& ctx, const FTSQuery& q) {
  Args args;
  std::string sql = BuildRankedSQL(q, &args);
  logSearchSQL(sql, args);
  const size_t offset = q.Offset > 0 ? static_cast<size_t>(q.Offset) : 0;
  const size_t want = offset + static_cast<size_t>(ClampedLimit(q));
  auto rows = db.QueryContext(ctx, sql, args);
  if (!rows) return Fail(Wrap("fts query", rows.error()));
  std::vector<RankedHit> hits;
  bool long_run = false;
  while (rows->Next()) {
    Value rank = rows->ValueAt(kRankedRank);
    if (hits.size() >= want) {
      if (CompareSQLValues(rank, hits[want - 1].rank) != 0) break;
      if (hits.size() >= want + kTieReadAhead) {
        long_run = true;
        break;
      }
    }
    auto h = ReadRankedHit(*rows);
    if (!h) return Fail(h.error());
    hits.push_back(std::move(*h));
  }
  if (Error err = rows->Err()) return Fail(err);
  rows->Close();

  if (long_run) {
    // Keep the hits ranked better than the run; the run's page share comes
    // from TiedHits.
    Value run = hits[want - 1].rank;
    auto first = std::find_if(hits.begin(), hits.end(),
                              [&run](const RankedHit& h) { return CompareSQLValues(h.rank, run) == 0; });
    const size_t slots = want - static_cast<size_t>(first - hits.begin());
    hits.erase(first, hits.end());
    auto tied = TiedHits(db, ctx, q, run, slots);
    if (!tied) return Fail(tied.error());
    for (auto& h : *tied) hits.push_back(std::move(h));
  }

  std::stable_sort(hits.begin(), hits.end(), [](const RankedHit& a, const RankedHit& b) {
    return PageOrder(a.rank, a.timestamp, a.uid, b.rank, b.timestamp, b.uid);
  });
  std::vector<SearchResult> out;
  std::unordered_map<int64_t, size_t> at;
  std::vector<int64_t> unmarked;
  for (size_t i = offset; i < hits.size() && i < want; ++i) {
    if (hits[i].unmarked) {
      at.emplace(hits[i].rowid, out.size());
      unmarked.push_back(hits[i].rowid);
    }
    out.push_back(std::move(hits[i].result));
  }
  if (Error err = CopyMarks(db, ctx, q.MatchExpr, unmarked, at, &out)) return Fail(err);
  return out;
}

}  // namespace

Result<std::vector<SearchResult>> RunFTSSearch(Database& db, const FTSQuery& q) {
  return RunFTSSearch(db, Context::Background(), q);
}

Result<std::vector<SearchResult>> RunFTSSearch(Database& db, const Context& ctx, const FTSQuery& q) {
  if (RankedFlat(q)) return RunRankedSearch(db, ctx, q);
  Args args;
  std::string sql = BuildSearchSQL(q, &args);
  logSearchSQL(sql, args);
  auto rows = db.QueryContext(ctx, sql, args);
  if (!rows) return Fail(Wrap("fts query", rows.error()));
  std::vector<SearchResult> out;
  std::vector<int64_t> rowids;
  while (rows->Next()) {
    auto r = ReadHit(*rows);
    if (!r) return Fail(r.error());
    r->Rank = rows->Double(kListColumnCount);
    r->ThreadCount = rows->Int64(kListColumnCount + 1);
    rowids.push_back(rows->Int64(kListColumnCount + 2));
    out.push_back(std::move(*r));
  }
  if (Error err = rows->Err()) return Fail(err);
  rows->Close();
  if (q.Threaded && q.IncludeRanks && HasMatch(q)) {
    if (Error err = PageMarks(db, ctx, q.MatchExpr, rowids, &out)) return Fail(err);
  }
  return out;
}

Result<std::vector<Email>> SearchEmails(Database& db, const std::string& text) {
  // Each word goes in double quotes, so that a word such as OR, AND, NOT or
  // NEAR is searched for and never read as an operator. The sanitised words
  // hold no quote to escape.
  const std::string words = sanitizeFTSTerm(text);
  std::string expr;
  for (size_t at = 0; at < words.size();) {
    size_t end = std::min(words.find(' ', at), words.size());
    if (end > at) {
      if (!expr.empty()) expr += ' ';
      expr += '"';
      expr.append(words, at, end - at);
      expr += '"';
    }
    at = end + 1;
  }
  // Nothing to search for finds nothing, rather than a bare prefix.
  if (expr.empty()) return std::vector<Email>{};
  FTSQuery q;
  q.MatchExpr = expr + "*";
  q.Limit = 200;
  auto hits = RunFTSSearch(db, q);
  if (!hits) return Fail(hits.error());
  std::vector<Email> out;
  out.reserve(hits->size());
  for (auto& h : *hits) out.push_back(std::move(h.Email));
  return out;
}

Result<std::unordered_set<std::string>> ExistingProviderMessageIDs(Database& db, int64_t account_id, int64_t folder_id,
                                                                   const std::vector<std::string>& ids) {
  std::unordered_set<std::string> out;
  constexpr size_t kChunk = 800;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    std::vector<std::string> chunk(ids.begin() + at, ids.begin() + at + n);
    // The unary plus keeps the lookup on (account, provider id) instead of
    // reading the whole folder.
    auto rows = db.Query(
        "SELECT provider_message_id FROM emails WHERE account_id = ? AND +folder_id = ? AND "
        "provider_message_id IN (SELECT value FROM json_each(?))",
        {account_id, folder_id, JSONList(chunk)});
    if (!rows) return Fail(Wrap("existing provider message ids", rows.error()));
    while (rows->Next()) out.insert(rows->Text(0));
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

// ---------------------------------------------------------------- upkeep

Result<int64_t> RebuildEmailsFTS(Database& db) {
  Row c = db.QueryRow("SELECT COUNT(*) FROM emails");
  if (!c.ok()) return Fail(Wrap("count emails", c.Err()));
  int64_t n = c.Int64(0);
  if (n == 0) return 0;
  auto hits = ProbeHits(db);
  if (hits && *hits > 0) return 0;
  if (auto r = db.Exec("INSERT INTO emails_fts(emails_fts) VALUES ('rebuild')"); !r) {
    return Fail(Wrap("backfill rebuild", r.error()));
  }
  return n;
}

Error ForceRebuildEmailsFTS(Database& db) {
  auto rebuilt = db.Exec("INSERT INTO emails_fts(emails_fts) VALUES ('rebuild')");
  if (rebuilt) return {};
  auto cleared = db.Exec("INSERT INTO emails_fts(emails_fts) VALUES ('delete-all')");
  if (!cleared) {
    auto plain = db.Exec("DELETE FROM emails_fts");
    if (!plain) {
      return Error::WithCause("clear emails_fts (rebuild: " + rebuilt.error().Message() +
                                  ", delete-all: " + cleared.error().Message() + "): " + plain.error().Message(),
                              plain.error());
    }
  }
  auto ins = db.Exec(
      "INSERT INTO emails_fts(rowid, subject, preview, body, sender_name, sender_email, to_addrs, labels) "
      "SELECT rowid, subject, preview, body, sender_name, sender_email, COALESCE(to_addrs, ''), "
      "COALESCE(labels, '') FROM emails_fts_src");
  if (!ins) {
    return Error::WithCause(
        "force rebuild insert (after rebuild " + rebuilt.error().Message() + "): " + ins.error().Message(),
        ins.error());
  }
  return {};
}

Error RepairEmailsFTS(Database& db) {
  if (auto r = db.Exec("DROP TABLE IF EXISTS emails_fts"); !r) return Wrap("repair fts: drop corrupt index", r.error());
  if (auto r = db.Exec(kCreateEmailsFTS); !r) return Wrap("repair fts: recreate index", r.error());
  if (auto r = db.Exec("INSERT INTO emails_fts(emails_fts) VALUES ('rebuild')"); !r) {
    return Wrap("repair fts: rebuild from source", r.error());
  }
  return {};
}

Result<bool> EnsureEmailsFTSShape(Database& db) {
  Row r = db.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'emails_fts'");
  if (r.ok() && r.Text(0).find(kColumnsMark) != std::string::npos) return false;
  if (!r.ok() && !Is(r.Err(), kErrNoRows)) return Fail(r.Err());
  Logf("db: re-creating emails_fts with the current column layout");
  if (auto d = db.Exec("DROP TABLE IF EXISTS emails_fts"); !d) return Fail(d.error());
  if (auto c = db.Exec(kCreateEmailsFTS); !c) return Fail(c.error());
  // Filled at once: the repairs that follow write messages through the
  // triggers, whose 'delete' steps need the entries to be there.
  if (auto b = db.Exec("INSERT INTO emails_fts(emails_fts) VALUES ('rebuild')"); !b) return Fail(b.error());
  return true;
}

void CheckEmailsFTSAtOpen(Database& db) {
  auto rebuilt = RebuildEmailsFTS(db);
  if (!rebuilt) {
    Logf("=== FTS5 backfill FAILED: %s ===\n", rebuilt.error().Message().c_str());
  } else if (*rebuilt == 0) {
    Logf("=== FTS5 backfill: nothing to do (index already populated) ===\n");
  } else {
    Logf("=== FTS5 backfill: indexed %lld emails ===\n", static_cast<long long>(*rebuilt));
  }

  int64_t fts = IndexRows(db);
  int64_t emails = EmailRows(db);
  Logf("=== FTS5 status: emails_fts=%lld rows, emails=%lld rows ===\n", static_cast<long long>(fts),
       static_cast<long long>(emails));
  if (emails > 0 && fts != emails) {
    Logf(
        "=== FTS5 WARNING: row counts diverge (fts=%lld, emails=%lld). Forcing full rebuild — searches "
        "were missing rows. ===\n",
        static_cast<long long>(fts), static_cast<long long>(emails));
    auto start = std::chrono::steady_clock::now();
    if (Error e = ForceRebuildEmailsFTS(db)) {
      Logf("=== FTS5 force rebuild FAILED: %s ===\n", e.Message().c_str());
    } else {
      fts = IndexRows(db);
      Logf("=== FTS5 force rebuild done in %s: emails_fts=%lld rows ===\n",
           Millis(std::chrono::steady_clock::now() - start).c_str(), static_cast<long long>(fts));
    }
  }

  bool corrupt = false;
  // The plain check reads the index alone. The thorough form (rank 1)
  // re-reads every message through the view, which costs seconds on a large
  // mailbox at every start; the triggers now keep entries in step on body
  // removal, which was what left stale entries behind, and the tests run the
  // thorough form after every kind of write.
  if (auto r = db.Exec("INSERT INTO emails_fts(emails_fts) VALUES ('integrity-check')"); !r) {
    Logf("=== FTS5 integrity-check FAILED: %s ===\n", r.error().Message().c_str());
    corrupt = true;
  }
  if (!corrupt && emails > 200 && fts > 0) {
    auto hits = ProbeHits(db);
    if (!hits || *hits == 0) {
      Logf("=== FTS5 has %lld rows but is UNSEARCHABLE (probe err=%s, hits=%lld) — no usable postings ===\n",
           static_cast<long long>(fts), hits ? "<nil>" : hits.error().Message().c_str(),
           static_cast<long long>(hits ? *hits : 0));
      corrupt = true;
    }
  }
  if (!corrupt && emails > 0) {
    // The trigger fires only when an indexed value changes, so the probe
    // changes the subject, and never keeps the change.
    if (auto tx = db.Begin()) {
      auto r = tx->Exec("UPDATE emails SET subject = subject || ' ' WHERE rowid = (SELECT MIN(rowid) FROM emails)");
      if (!r) {
        Logf(
            "=== FTS5 index is WRITE-CORRUPT (reads fine, but trigger write fails: %s) — sync/upserts are "
            "silently blocked ===\n",
            r.error().Message().c_str());
        corrupt = true;
      }
      (void)tx->Rollback();
    }
  }
  if (corrupt) {
    Logf("=== FTS5 CORRUPT — repairing the search index from source (email data is untouched) ===\n");
    auto start = std::chrono::steady_clock::now();
    if (Error e = RepairEmailsFTS(db)) {
      Logf("=== FTS5 repair FAILED: %s ===\n", e.Message().c_str());
    } else {
      Logf("=== FTS5 repair done in %s: emails_fts=%lld rows now searchable ===\n",
           Millis(std::chrono::steady_clock::now() - start).c_str(), static_cast<long long>(IndexRows(db)));
    }
  }
}

}  // namespace kestiva::db

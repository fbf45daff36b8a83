// The migration runner, its skip rule and the two reshapes that precede the
// list. The statement texts themselves are in schema_base.cc and
// schema_migrations.cc.
#include "core/db/schema/schema.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/schema/internal.h"

namespace kestiva::db {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string firstLine(std::string_view stmt) {
  size_t pos = 0;
  while (pos <= stmt.size()) {
    size_t end = stmt.find('\n', pos);
    if (end == std::string_view::npos) end = stmt.size();
    std::string_view line = TrimSpace(stmt.substr(pos, end - pos));
    if (!line.empty()) {
      if (line.size() > 120) return std::string(CutUTF8(line, 120)) + "…";
      return std::string(line);
    }
    pos = end + 1;
  }
  return std::string(stmt);
}

bool indexBlockedByDuplicates(std::string_view stmt, std::string_view err_text) {
  return Contains(err_text, "UNIQUE constraint failed") && StartsWith(Upper(TrimSpace(stmt)), "CREATE UNIQUE INDEX");
}

std::string swallowedReason(std::string_view err_text) {
  if (Contains(err_text, "duplicate column name")) return "duplicate column";
  if (Contains(err_text, "already exists")) return "already exists";
  if (Contains(err_text, "no such column")) return "no such column";
  if (Contains(err_text, "UNIQUE constraint failed")) return "index blocked by existing duplicates";
  return "unknown";
}

bool migrationSkippable(std::string_view stmt, std::string_view err_text) {
  return Contains(err_text, "duplicate column name") || Contains(err_text, "already exists") ||
         Contains(err_text, "no such column") || indexBlockedByDuplicates(stmt, err_text);
}

Error ApplyBaseSchema(Conn& conn) { return conn.ExecScript(BaseSchema()); }

namespace {

// Splits the head of a statement into upper-cased words (identifiers keep
// their spelling in `raw`), enough to recognise the shapes the list uses.
std::vector<std::string> HeadWords(std::string_view stmt, size_t n, std::vector<std::string>* raw = nullptr) {
  std::vector<std::string> words;
  size_t i = 0;
  while (words.size() < n && i < stmt.size()) {
    while (i < stmt.size() && (isspace(static_cast<unsigned char>(stmt[i])) || stmt[i] == '(')) ++i;
    size_t start = i;
    while (i < stmt.size() && (isalnum(static_cast<unsigned char>(stmt[i])) || stmt[i] == '_')) ++i;
    if (i == start) break;
    std::string w(stmt.substr(start, i - start));
    if (raw) raw->push_back(w);
    words.push_back(Upper(w));
  }
  return words;
}

struct ColumnStep {
  std::string table, column;
  bool add = false;
};

// "ALTER TABLE t ADD|DROP [COLUMN] c"
std::optional<ColumnStep> ParseColumnStep(std::string_view stmt) {
  std::vector<std::string> raw;
  auto w = HeadWords(stmt, 6, &raw);
  if (w.size() < 5 || w[0] != "ALTER" || w[1] != "TABLE") return std::nullopt;
  if (w[3] != "ADD" && w[3] != "DROP") return std::nullopt;
  size_t col = w[4] == "COLUMN" ? 5 : 4;
  if (col >= w.size()) return std::nullopt;
  return ColumnStep{raw[2], raw[col], w[3] == "ADD"};
}

// Name of the trigger, view or index that "DROP TRIGGER|VIEW|INDEX IF
// EXISTS x" or "CREATE TRIGGER|VIEW|INDEX [IF NOT EXISTS] x" names; empty
// otherwise.
std::string ObjectName(std::string_view stmt, bool* is_drop) {
  std::vector<std::string> raw;
  auto w = HeadWords(stmt, 6, &raw);
  if (w.size() < 3 || (w[1] != "TRIGGER" && w[1] != "VIEW" && w[1] != "INDEX")) return "";
  if (w[0] == "DROP" && w.size() >= 5 && w[2] == "IF" && w[3] == "EXISTS") {
    *is_drop = true;
    return raw[4];
  }
  if (w[0] == "CREATE") {
    *is_drop = false;
    if (w.size() >= 6 && w[2] == "IF" && w[3] == "NOT" && w[4] == "EXISTS") return raw[5];
    return raw[2];
  }
  return "";
}

// The text SQLite keeps in sqlite_master for a CREATE statement: as
// written, without "IF NOT EXISTS".
std::string StoredForm(std::string_view stmt) {
  std::string s(TrimSpace(stmt));
  std::string up = Upper(s);
  for (const char* kind :
       {"CREATE TRIGGER IF NOT EXISTS ", "CREATE VIEW IF NOT EXISTS ", "CREATE INDEX IF NOT EXISTS "}) {
    if (StartsWith(up, kind)) {
      std::string k(kind);
      return k.substr(0, k.size() - std::string("IF NOT EXISTS ").size()) + s.substr(k.size());
    }
  }
  return s;
}

// The work of the list that would change nothing on a file that is
// already up to date, found before the run so that the open of such a
// file neither rewrites tables nor re-creates schema objects:
//  - a column the list adds and later drops again (an old layout kept for
//    its data copies) is added only while some column that the list drops
//    from that table still exists, i.e. while old data may still be moved;
//  - a trigger, view or index that the list drops and re-creates is left
//    alone when its stored definition already equals the list's last one
//    (an index only when that last step creates it, so that an index the
//    list retires is still dropped).
std::set<size_t> UpToDateSteps(Conn& conn, const std::vector<std::string>& list) {
  std::set<size_t> skip;
  std::map<std::string, std::set<std::string>> dropped;  // table -> columns the list drops
  std::map<std::string, std::set<std::string>> added;
  for (const std::string& stmt : list) {
    if (auto step = ParseColumnStep(stmt)) {
      (step->add ? added : dropped)[step->table].insert(step->column);
    }
  }
  for (const auto& [table, cols] : dropped) {
    bool pending = false;
    for (const std::string& col : cols) {
      Row r = conn.QueryRow("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, col});
      if (!Is(r.Err(), kErrNoRows)) pending = true;  // present, or unknown: keep the old path
    }
    if (pending) continue;
    for (size_t i = 0; i < list.size(); ++i) {
      auto step = ParseColumnStep(list[i]);
      if (step && step->add && step->table == table && cols.count(step->column)) skip.insert(i);
    }
  }

  std::map<std::string, std::string> final_def;
  std::set<std::string> recreated;
  std::map<std::string, bool> ends_dropped;  // indexes: is the list's last step on it a drop
  for (const std::string& stmt : list) {
    bool is_drop = false;
    std::string name = ObjectName(stmt, &is_drop);
    if (name.empty()) continue;
    if (HeadWords(stmt, 2)[1] == "INDEX") ends_dropped[name] = is_drop;
    if (is_drop)
      recreated.insert(name);
    else
      final_def[name] = StoredForm(stmt);
  }
  for (const std::string& name : recreated) {
    auto it = final_def.find(name);
    if (it == final_def.end()) continue;
    if (auto idx = ends_dropped.find(name); idx != ends_dropped.end() && idx->second) continue;
    Row r =
        conn.QueryRow("SELECT sql FROM sqlite_master WHERE name = ? AND type IN ('trigger', 'view', 'index')", {name});
    if (!r.ok() || r.Text(0) != it->second) continue;
    for (size_t i = 0; i < list.size(); ++i) {
      bool d = false;
      if (ObjectName(list[i], &d) == name) skip.insert(i);
    }
  }
  return skip;
}

// Index of the first character after the word `word` found at depth 0
// of `s` (outside parentheses and quotes), searching from `from`; npos when
// absent. `s` is upper-cased by the caller.
size_t TopLevelWord(std::string_view s, std::string_view word, size_t from) {
  int depth = 0;
  char quote = 0;
  auto is_word = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && s.compare(i, word.size(), word) == 0 && (i == 0 || !is_word(s[i - 1])) &&
               (i + word.size() >= s.size() || !is_word(s[i + word.size()]))) {
      return i + word.size();
    }
  }
  return std::string_view::npos;
}

// The tables whose rows only mark one-time work as done.
constexpr std::string_view kLatchTables[] = {"MIGRATION_LATCHES", "EMAIL_FEED_STATE", "BACKFILL_CEILING_MIGRATION",
                                             "BACKFILL_CEILING_MIGRATION_V2"};

// Whether a term of a WHERE clause only asks about a latch: an EXISTS or
// scalar subquery over one latch table that names no other table.
bool IsLatchTerm(std::string_view term) {
  std::string t = Upper(TrimSpace(term));
  bool subquery = StartsWith(t, "NOT EXISTS (SELECT ") || StartsWith(t, "EXISTS (SELECT ") || StartsWith(t, "(SELECT ");
  if (!subquery) return false;
  size_t from = t.find(" FROM ");
  if (from == std::string::npos || t.find(" FROM ", from + 1) != std::string::npos) return false;
  std::string_view rest = std::string_view(t).substr(from + 6);
  size_t end = 0;
  while (end < rest.size() && (isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '_')) ++end;
  std::string_view table = rest.substr(0, end);
  bool latch = false;
  for (std::string_view l : kLatchTables) latch = latch || table == l;
  // A reference to the outer row ("emails.x") would make it correlated.
  return latch && t.find('.') == std::string::npos;
}

// The latch terms of an UPDATE or DELETE whose WHERE clause is a plain
// conjunction, joined with AND; empty when there are none.
std::string LatchGuard(std::string_view stmt) {
  std::string up = Upper(TrimSpace(stmt));
  if (!StartsWith(up, "UPDATE") && !StartsWith(up, "DELETE")) return "";
  size_t where = TopLevelWord(up, "WHERE", 0);
  if (where == std::string::npos || TopLevelWord(up, "OR", where) != std::string::npos) return "";
  std::string trimmed(TrimSpace(stmt));
  std::string guard;
  for (size_t start = where; start < up.size();) {
    size_t next = TopLevelWord(up, "AND", start);
    size_t end = next == std::string::npos ? up.size() : next - 3;
    std::string_view term = std::string_view(trimmed).substr(start, end - start);
    if (IsLatchTerm(term)) guard += (guard.empty() ? "(" : " AND (") + std::string(TrimSpace(term)) + ")";
    if (next == std::string::npos) break;
    start = next;
  }
  return guard;
}

// Fills of columns that the store itself writes on every row it stores:
// only rows from before the column existed need them, so once a run has
// filled those the latch row keeps later opens from walking the table.
struct LatchedFill {
  std::string_view statement;
  std::string_view latch;
};
constexpr LatchedFill kLatchedFills[] = {
    // The insert path gives every new row its feed sequence.
    {"UPDATE emails SET feed_seq = rowid WHERE feed_seq IS NULL", "emails_feed_seq_fill"},
};

const LatchedFill* LatchedFillFor(std::string_view stmt) {
  for (const LatchedFill& f : kLatchedFills) {
    if (TrimSpace(stmt) == f.statement) return &f;
  }
  return nullptr;
}

// Whether a data statement would match no row because of a latch that is
// already set. SQLite evaluates a latch term inside its walk of the table,
// so on a large table the statement costs a full scan even when the latch
// stops it; here the latch is asked once. A guard that cannot be evaluated
// (a table or column still missing) leaves the statement to run.
bool Latched(Conn& conn, std::string_view stmt) {
  if (const LatchedFill* fill = LatchedFillFor(stmt)) {
    Row r = conn.QueryRow("SELECT 1 FROM migration_latches WHERE id = ?", {std::string(fill->latch)});
    return r.ok();
  }
  std::string guard = LatchGuard(stmt);
  if (guard.empty()) return false;
  // The guard is made of the list's own fixed text.
  Row r = conn.QueryRow("SELECT " + guard);
  return r.ok() && !r.IsNull(0) && r.Int64(0) == 0;
}

}  // namespace

Result<MigrationStats> RunMigrations(Conn& conn, const std::vector<std::string>& list) {
  MigrationStats stats;
  std::set<size_t> up_to_date = UpToDateSteps(conn, list);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& stmt = list[i];
    if (up_to_date.count(i) || Latched(conn, stmt)) {
      Debugf("db migration[%zu]: skipped (up to date) — %s", i, firstLine(stmt).c_str());
      ++stats.skipped;
      continue;
    }
    // Statements run as a script without arguments: their text is fixed.
    int64_t before = conn.TotalChanges();
    auto started = std::chrono::steady_clock::now();
    Error err = conn.ExecScript(stmt);
    if (DebugEnabled()) {
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      if (ms >= 1) Debugf("db migration[%zu]: %.1f ms — %s", i, ms, firstLine(stmt).c_str());
    }
    if (!err) {
      std::string head = Upper(TrimSpace(stmt));
      if (StartsWith(head, "UPDATE") || StartsWith(head, "DELETE")) {
        int64_t rows = conn.TotalChanges() - before;
        Logf("db migration[%zu]: ran, rows=%lld — %s", i, static_cast<long long>(rows), firstLine(stmt).c_str());
        stats.row_updates += rows;
      }
      if (const LatchedFill* fill = LatchedFillFor(stmt)) {
        // Before the latch table exists the fill simply runs again next time.
        Ignore(
            conn.Exec("INSERT OR IGNORE INTO migration_latches (id, done_at) VALUES (?, "
                      "strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
                      {std::string(fill->latch)}));
      }
      ++stats.ran;
      continue;
    }
    const std::string& text = err.Message();
    if (migrationSkippable(stmt, text)) {
      Logf("db migration[%zu]: skipped (%s) — %s", i, swallowedReason(text).c_str(), firstLine(stmt).c_str());
      ++stats.skipped;
      continue;
    }
    return Fail(Wrap("migration failed (" + stmt + ")", err));
  }
  return stats;
}

void reshapeLegacyEmailsFTS(Conn& conn) {
  Row row = conn.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'emails_fts'");
  if (Is(row.Err(), kErrNoRows)) return;
  if (!row.ok()) {
    Logf("db: emails_fts shape probe failed: %s (leaving index as-is)", row.Err().Message().c_str());
    return;
  }
  if (Contains(row.Text(0), "emails_fts_src")) return;
  Logf("db: migrating legacy emails_fts to external-content shape (one-time)");
  static const char* const kDrops[] = {
      "DROP TRIGGER IF EXISTS emails_fts_ai",      "DROP TRIGGER IF EXISTS emails_fts_ad",
      "DROP TRIGGER IF EXISTS emails_fts_au",      "DROP TRIGGER IF EXISTS emails_fts_body_ai",
      "DROP TRIGGER IF EXISTS emails_fts_body_au", "DROP TABLE IF EXISTS emails_fts",
      "DROP VIEW IF EXISTS emails_fts_src",
  };
  for (const char* stmt : kDrops) {
    if (Error e = conn.ExecScript(stmt)) {
      Logf("db: legacy FTS reshape stmt failed (%s): %s", firstLine(stmt).c_str(), e.Message().c_str());
    }
  }
}

Error rebuildClassificationsTable(Conn& conn) {
  Row exists = conn.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'classifications'");
  if (Is(exists.Err(), kErrNoRows)) return {};
  if (!exists.ok()) return exists.Err();
  Row has_family = conn.QueryRow("SELECT 1 FROM pragma_table_info('classifications') WHERE name = 'family'");
  if (has_family.ok()) return {};
  if (!Is(has_family.Err(), kErrNoRows)) return has_family.Err();

  static const char* const kSteps[] = {
      "DROP TABLE IF EXISTS classifications_c11",
      R"(CREATE TABLE classifications_c11 (
  email_id TEXT NOT NULL REFERENCES emails(id) ON DELETE CASCADE,
  family TEXT NOT NULL,
  tag TEXT NOT NULL,
  classifier_version INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'rules',
  confidence REAL NOT NULL DEFAULT 1.0,
  classified_at TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  prompt_version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (email_id, family, tag)
))",
      R"(INSERT OR IGNORE INTO classifications_c11
  (email_id, family, tag, classifier_version, source, confidence, classified_at)
SELECT c.email_id,
       CASE WHEN instr(c.tag, ':') > 1 THEN substr(c.tag, 1, instr(c.tag, ':') - 1) ELSE 'rule' END,
       c.tag, c.classifier_version, 'rules', c.confidence, c.classified_at
FROM classifications c
WHERE EXISTS (SELECT 1 FROM emails e WHERE e.id = c.email_id)
ORDER BY c.classifier_version DESC)",
      "DROP TABLE classifications",
      "ALTER TABLE classifications_c11 RENAME TO classifications",
  };
  auto tx = Tx::Begin(conn, Tx::Mode::kImmediate);
  if (!tx) return tx.error();
  for (const char* stmt : kSteps) {
    if (Error e = conn.ExecScript(stmt)) {
      Ignore(tx->Rollback());
      return Wrap(firstLine(stmt), e);
    }
  }
  if (Error e = tx->Commit()) return e;
  Logf("db: classifications reshaped to the family-keyed table (C11)");
  return {};
}

}  // namespace kestiva::db

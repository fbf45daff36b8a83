// The migration runner, its skip rule and the two reshapes that precede the
// list. The statement texts themselves are in schema_base.cc and
// schema_migrations.cc.
#include "core/db/schema.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::db {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes of non-ASCII text can be where char is signed.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal and doesn't
// throw.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Shortens a statement for log and error texts: its first non-blank line, trimmed, and cut with an
// ellipsis when over 120 bytes. "\n  UPDATE t\nSET a = 1" gives "UPDATE t". A text of blank lines
// only comes back unchanged.
std::string firstLine(std::string_view stmt) {
  size_t pos = 0;
  // pos equals the size when the text is empty or ends in a newline. substr accepts that and gives
  // an empty line, and the step to size + 1 then ends the loop.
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

// The statement is checked as well as the message, because an INSERT or UPDATE can fail with the
// same constraint text and must stay fatal.
bool indexBlockedByDuplicates(std::string_view stmt, std::string_view err_text) {
  return Contains(err_text, "UNIQUE constraint failed") &&
         StartsWith(Upper(TrimSpace(stmt)), "CREATE UNIQUE INDEX");
}

// Gives the log wording for a skipped failure. It tests the same texts as migrationSkippable, so a
// new skippable error has to be added to both, or it is logged as "unknown".
std::string swallowedReason(std::string_view err_text) {
  if (Contains(err_text, "duplicate column name")) return "duplicate column";
  if (Contains(err_text, "already exists")) return "already exists";
  if (Contains(err_text, "no such column")) return "no such column";
  if (Contains(err_text, "UNIQUE constraint failed")) return "index blocked by existing duplicates";
  return "unknown";
}

// These failures are expected when the list meets a file that already has its changes: adding a
// column twice, creating an object twice, or naming a column that has since been dropped. The
// match is on the message text, wherever it occurs in it.
bool migrationSkippable(std::string_view stmt, std::string_view err_text) {
  return Contains(err_text, "duplicate column name") || Contains(err_text, "already exists") ||
         Contains(err_text, "no such column") || indexBlockedByDuplicates(stmt, err_text);
}

Error ApplyBaseSchema(Conn& conn) { return conn.ExecScript(BaseSchema()); }

// Runs the list in order and stops at the first failure that can't be skipped. No transaction is
// opened here, so statements that ran before the failure are not undone by this function, and a
// later run starts again from the top of the list.
Result<MigrationStats> RunMigrations(Conn& conn, const std::vector<std::string>& list) {
  MigrationStats stats;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& stmt = list[i];
    // Statements run as a script without arguments: their text is fixed.
    int64_t before = conn.TotalChanges();
    Error err = conn.ExecScript(stmt);
    if (!err) {
      std::string head = Upper(TrimSpace(stmt));
      if (StartsWith(head, "UPDATE") || StartsWith(head, "DELETE")) {
        // The connection's counter is a running total, so the difference belongs to this
        // statement: 40 before and 47 after means 7 rows.
        int64_t rows = conn.TotalChanges() - before;
        Logf("db migration[%zu]: ran, rows=%lld — %s", i, static_cast<long long>(rows), firstLine(stmt).c_str());
        stats.row_updates += rows;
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
    // The error carries the whole statement, unlike the log lines, and the counts gathered so far
    // are not returned.
    return Fail(Wrap("migration failed (" + stmt + ")", err));
  }
  return stats;
}

// Only removes the old search index and its helpers. It has to come before the statements that
// create the new shape, since nothing here rebuilds it.
void reshapeLegacyEmailsFTS(Conn& conn) {
  Row row = conn.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'emails_fts'");
  if (Is(row.Err(), kErrNoRows)) return;
  if (!row.ok()) {
    Logf("db: emails_fts shape probe failed: %s (leaving index as-is)", row.Err().Message().c_str());
    return;
  }
  // The stored CREATE text names emails_fts_src once the table has the new shape, which makes
  // later calls do nothing.
  if (Contains(row.Text(0), "emails_fts_src")) return;
  Logf("db: migrating legacy emails_fts to external-content shape (one-time)");
  // Triggers go before the table, since one left behind would make writes to its table fail on the
  // missing index.
  static const char* const kDrops[] = {
      "DROP TRIGGER IF EXISTS emails_fts_ai",      "DROP TRIGGER IF EXISTS emails_fts_ad",
      "DROP TRIGGER IF EXISTS emails_fts_au",      "DROP TRIGGER IF EXISTS emails_fts_body_ai",
      "DROP TRIGGER IF EXISTS emails_fts_body_au", "DROP TABLE IF EXISTS emails_fts",
      "DROP VIEW IF EXISTS emails_fts_src",
  };
  // A failed drop is logged and the rest still run; the caller gets no sign of it.
  for (const char* stmt : kDrops) {
    if (Error e = conn.ExecScript(stmt)) {
      Logf("db: legacy FTS reshape stmt failed (%s): %s", firstLine(stmt).c_str(), e.Message().c_str());
    }
  }
}

// Returns success without touching anything when the table is missing or already has the family
// column, so it can be called repeatedly.
Error rebuildClassificationsTable(Conn& conn) {
  Row exists = conn.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'classifications'");
  if (Is(exists.Err(), kErrNoRows)) return {};
  if (!exists.ok()) return exists.Err();
  Row has_family = conn.QueryRow("SELECT 1 FROM pragma_table_info('classifications') WHERE name = 'family'");
  if (has_family.ok()) return {};
  // Only "no rows" proves that the column is missing. Any other error must not start a rebuild.
  if (!Is(has_family.Err(), kErrNoRows)) return has_family.Err();

  // The table is copied because SQLite can't change a primary key in place. The family is the part
  // of the tag before the colon: "topic:news" has it at 6, giving "topic", while "news" and ":x"
  // give 'rule'. Rows whose email is gone are left out, as they would break the foreign key.
  // Newest classifier versions are inserted first, so OR IGNORE keeps those when a key repeats.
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
  // Immediate mode takes the write lock at the start, so the copy and the swap see no other writer
  // in between.
  auto tx = Tx::Begin(conn, Tx::Mode::kImmediate);
  if (!tx) return tx.error();
  for (const char* stmt : kSteps) {
    if (Error e = conn.ExecScript(stmt)) {
      tx->Rollback();
      return Wrap(firstLine(stmt), e);
    }
  }
  if (Error e = tx->Commit()) return e;
  Logf("db: classifications reshaped to the family-keyed table (C11)");
  return {};
}

}  // namespace kestiva::db

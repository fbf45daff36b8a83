// libFuzzer target for the search language: text typed in the search box or
// stored in a tab rule (which may arrive from another device) is parsed in
// both modes and the result evaluated against a message row. Every query,
// and the free-text fallback of every text, is compiled, and the compiled
// SQL and MATCH expressions must prepare and run against a small store of
// the same shape (a failure aborts).
// Build with clang -fsanitize=fuzzer,address.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/db/records/records.h"
#include "core/services/searchlang/compile.h"
#include "core/services/searchlang/query.h"

namespace {

using kestiva::db::Args;

sqlite3* Store() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    const char* schema =
        "CREATE TABLE emails (id TEXT PRIMARY KEY, sender_email TEXT, sender_name TEXT, subject TEXT, "
        "to_addrs TEXT, cc_addrs TEXT, labels TEXT, folder_name TEXT, timestamp TEXT, is_read INTEGER, "
        "is_important INTEGER, has_attachment INTEGER, list_unsubscribe TEXT, precedence TEXT);"
        "CREATE TABLE classifications (email_id TEXT, family TEXT, tag TEXT);"
        "CREATE VIRTUAL TABLE emails_fts USING fts5(subject, preview, body, sender_name, sender_email, to_addrs, "
        "labels, tokenize = 'unicode61 remove_diacritics 2');"
        "INSERT INTO emails VALUES ('m1', 'a@b.c', 'A', 'Invoice or not', '[\"x@y\"]', '[]', '[\"Work\"]', 'INBOX', "
        "'2024-01-01T00:00:00Z', 0, 0, 1, NULL, 'bulk');"
        "INSERT INTO emails_fts (rowid, subject, sender_email) VALUES (1, 'Invoice or not', 'a@b.c');";
    if (sqlite3_exec(d, schema, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return d;
  }();
  return db;
}

void Bind(sqlite3_stmt* st, int i, const kestiva::db::Value& v) {
  const auto& s = v.storage();
  if (auto* n = std::get_if<int64_t>(&s)) {
    sqlite3_bind_int64(st, i, *n);
  } else if (auto* t = std::get_if<std::string>(&s)) {
    sqlite3_bind_text(st, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, i);
  }
}

// Runs the statement to the end; any error aborts with the SQL shown.
void MustRun(const std::string& sql, const Args& args) {
  sqlite3* db = Store();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s\n%s\n", sqlite3_errmsg(db), sql.c_str());
    std::abort();
  }
  if (sqlite3_bind_parameter_count(st) != static_cast<int>(args.size())) {
    std::fprintf(stderr, "%d placeholders, %zu arguments\n%s\n", sqlite3_bind_parameter_count(st), args.size(),
                 sql.c_str());
    std::abort();
  }
  for (size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "step failed: %s\n%s\n", sqlite3_errmsg(db), sql.c_str());
    std::abort();
  }
  sqlite3_finalize(st);
}

void MustRunMatch(const std::string& match) {
  if (!match.empty()) MustRun("SELECT rowid FROM emails_fts WHERE emails_fts MATCH ?", {match});
}

void MustRunWhere(const std::string& where, const Args& args) {
  if (!where.empty()) MustRun("SELECT e.id FROM emails e WHERE (" + where + ")", args);
}

void Compile(const kestiva::services::searchlang::Query* q) {
  using namespace kestiva::services::searchlang;
  kestiva::db::FTSQuery fq;
  if (CompileSearchQuery(q, 1, &fq)) std::abort();
  MustRunMatch(fq.MatchExpr);
  MustRunWhere(fq.ExtraWhere, fq.ExtraArgs);
  HitFilter hf = CompileHitFilter(q);
  MustRunWhere(hf.where, hf.args);
  std::vector<kestiva::mailprovider::SearchCriteria> criteria;
  if (CompileForProvider(q, false, &criteria)) std::abort();
  if (criteria.size() > kMaxProviderAlternatives) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::services::searchlang;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kestiva::db::EmailDB row;
  row.Subject = "Invoice 42";
  row.SenderEmail = "billing@example.com";
  const std::vector<std::string> labels = {"INBOX", "work"};
  for (bool box : {false, true}) {
    auto q = parseQuery(in, box);
    if (q && *q) {
      (*q)->Match(labels, row);
      Compile(q->get());
    }
  }
  LenientQuery lenient = ParseSearchQueryLenient(in);
  if (lenient.query) {
    lenient.query->Match(labels, row);
    Compile(lenient.query.get());
  }
  MustRunMatch(CompileFreeText(in));
  return 0;
}

// Small helpers the database benchmarks share: where a generated database
// is kept between runs and how it is opened and filled, the time stamps of
// generated mail, and stopping at the first failure while generating.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/tabs/tabs.h"

namespace kestiva::bench {

// $KESTIVA_BENCH_DIR, else /tmp/kestiva-bench-<name>; created when missing.
// Generation is slow, so a benchmark reuses what an earlier run left there.
inline std::string BenchDir(const std::string& name) {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = env && *env ? env : "/tmp/kestiva-bench-" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// RFC 3339 UTC text of 2023-01-01T00:00:00Z plus the given minutes.
inline std::string StampMinutes(int64_t minutes) {
  time_t t = 1672531200 + minutes * 60;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A half-generated database would measure nothing: stop the program.
inline void Check(const Error& e, const char* what = "generate") {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::abort();
  }
}

// Runs one statement of the generation; stops the program on failure.
inline void Exec(db::Database& d, const std::string& sql, const db::Args& args = {}) {
  auto r = d.Exec(sql, args);
  if (!r) Check(r.error());
}

// True when an earlier run already left at least `messages` messages.
inline bool Generated(db::Database& d, int64_t messages) {
  db::Row have = d.QueryRow("SELECT count(*) FROM emails");
  return have.ok() && have.Int64(0) >= messages;
}

// A group of the given name holding one IMAP account, me@example.com on
// host:port; answers the account's id. Stops the program on failure.
inline int64_t AddIMAPAccount(db::Database& d, const std::string& group_name, const std::string& host, int port,
                              bool setup_completed = false) {
  db::NewAccountGroup g;
  g.Name = group_name;
  auto group = db::CreateAccountGroup(d, g);
  if (!group) Check(group.error(), "group");
  db::NewAccount a;
  a.GroupID = group->ID;
  a.Email = "me@example.com";
  a.Provider = "imap";
  a.IMAPHost = host;
  a.IMAPPort = port;
  a.SetupCompleted = setup_completed;
  auto account = db::CreateAccount(d, a);
  if (!account) Check(account.error(), "account");
  return account->ID;
}

// The mail database kept in BenchDir(name), opened (created and migrated
// when new) and filled by generate; stops the program when it cannot be
// opened.
inline std::shared_ptr<db::Database> OpenGenerated(const std::string& name,
                                                   const std::function<void(db::Database&)>& generate,
                                                   const db::OpenOptions& opts = {}) {
  auto opened = db::OpenMailDatabase(BenchDir(name), opts);
  if (!opened) Check(opened.error(), "open");
  generate(**opened);
  return *opened;
}

// Three custom tabs with rules in the group, as a user with a few tabs has
// them.
inline void AddCustomTabs(db::Database& d, int64_t group_id) {
  const char* queries[] = {"from:s1@shop.example OR from:s2@shop.example", "subject:invoice", "domain:news.example"};
  for (int t = 0; t < 3; ++t) {
    db::SplitInbox s;
    s.ID = "custom.000000000000000" + std::to_string(t);
    s.Name = "Tab " + std::to_string(t);
    s.Query = queries[t];
    Check(db::UpsertSplitInbox(d, s));
    Check(db::UpsertAccountGroupSplitInbox(d, group_id, s.ID, true, std::nullopt, t));
  }
}

// The median, 95th percentile and largest of a series of figures (all 0
// for none).
struct Spread {
  double median = 0, p95 = 0, max = 0;
};
inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  s.max = v.back();
  return s;
}

}  // namespace kestiva::bench

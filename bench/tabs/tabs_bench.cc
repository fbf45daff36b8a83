// Tab choice on a generated 200,000-message database: the walk per message
// with a realistic context (six built-ins with two group rules, five stored
// tabs and two activated presets, 600 sender decisions, own aliases), a
// 500-message chunk of it as the ingest step runs it, loading the context,
// and unifying the tabs of 300 conversations on the stored rows.
//
// The messages mix what the walk meets: people, known services, bulk
// newsletters, calendar mail, receipts, security codes, own mail, labels.
// Every conversation has its own subject, so that the store's subject
// threading at open keeps conversations at their generated size (one to
// three messages). The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-tabs) and reused by later runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/senders/decisions.h"
#include "core/db/sqlite/database.h"
#include "core/db/tabs/tabs.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/services/tabs/resolve/presets.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::tabs {
namespace {

constexpr int kMessages = 200000;
constexpr int kWalkRows = 20000;  // rows held in memory for the walk

std::string BenchDir() {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = env && *env ? env : "/tmp/kestiva-bench-tabs";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Stamp(int64_t minutes) {
  time_t t = 1672531200 + minutes * 60;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void Check(const Error& e) {
  if (e) {
    std::fprintf(stderr, "generate: %s\n", e.Message().c_str());
    std::abort();
  }
}

struct Kind {
  const char* sender;  // "%d" is replaced by a number
  const char* subject;
  bool bulk;
  const char* labels;
};

// Weighted by repetition: people most, then services and newsletters.
const Kind kKinds[] = {
    {"p%d@example.org", "Re: our plans for next week", false, nullptr},
    {"p%d@example.org", "Quick question about the draft", false, nullptr},
    {"p%d@example.org", "Photos from the weekend", false, "[\"Personal\"]"},
    {"colleague%d@acme.io", "Notes from today's review", false, nullptr},
    {"news%d@letters.example", "The weekly roundup: what happened", true, nullptr},
    {"digest%d@media.example", "Your daily digest of top stories", true, "[\"Updates\"]"},
    {"promo%d@shop.example", "Spring sale: 30% off everything", true, "[\"Promotions\"]"},
    {"receipts@stripe.com", "Your receipt from Acme Inc #%d", false, nullptr},
    {"no-reply@mail.uber.com", "Your Tuesday evening trip", false, nullptr},
    {"notifications@github.com", "[acme/app] Pull request #%d opened", true, nullptr},
    {"calendar%d@corp.example", "Invitation: project sync @ Wed", false, "[\"Calendar\"]"},
    {"auth%d@service.example", "Your verification code is %d", false, nullptr},
    {"billing%d@vendor.example", "Invoice %d is ready", false, nullptr},
    {"me@acme.io", "note to self %d", false, nullptr},
    {"boss%d@partner.example", "Status update", false, "[\"IMPORTANT\"]"},
    {"alerts%d@bank.example", "New sign-in to your account", false, nullptr},
};

std::string Fill(const char* pattern, int n) {
  char buf[160];
  std::snprintf(buf, sizeof buf, pattern, n, n);
  return buf;
}

void Generate(db::Database& db) {
  db::Row have = db.QueryRow("SELECT count(*) FROM emails");
  if (have.ok() && have.Int64(0) >= kMessages) return;
  auto run = [&](const std::string& sql, const db::Args& args = {}) {
    auto r = db.Exec(sql, args);
    if (!r) Check(r.error());
  };
  run("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Work')");
  run("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port, setup_completed) "
      "VALUES (1, 1, 'me@acme.io', 'imap', 'imap.example.com', 993, 1)");
  run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (10, 1, 'INBOX', 'inbox')");
  run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (11, 1, 'Sent', 'sent')");
  std::mt19937 rng(21);
  int thread = 0, left = 0;
  const Kind* kind = nullptr;
  int n = 0;
  int64_t when = 0;
  for (int start = 0; start < kMessages; start += 5000) {
    Check(db.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        if (left == 0) {
          ++thread;
          left = 1 + static_cast<int>(rng() % 3);
          kind = &kKinds[rng() % std::size(kKinds)];
          n = static_cast<int>(rng() % 400);
        }
        --left;
        when += static_cast<int64_t>(rng() % 8);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, is_important, is_deleted, labels, "
            "list_unsubscribe, folder_name) "
            "VALUES (?, 1, 10, ?, ?, 'Someone', ?, ?, 'preview text of the message', ?, ?, ?, ?, ?, ?, 0, ?, ?, "
            "'INBOX')",
            {"m" + std::to_string(i), i + 1, "<m" + std::to_string(i) + "@bench>", Fill(kind->sender, n),
             Fill(kind->subject, n) + " #" + std::to_string(thread), Stamp(when), Stamp(when),
             "<t" + std::to_string(thread) + "@bench>", rng() % 4 == 0 ? "feed" : "imbox", rng() % 3 != 0,
             rng() % 50 == 0, kind->labels ? db::Value(kind->labels) : db::Value(),
             kind->bulk ? db::Value("<mailto:leave@list.example>") : db::Value()});
        if (!r) return r.error();
      }
      return {};
    }));
  }
  // Sender decisions: VIPs and allowed people, blocked shops.
  for (int i = 0; i < 600; ++i) {
    std::string decision = i % 6 == 0 ? "vip" : i % 6 == 5 ? "block" : "allow";
    std::string sender = i % 6 == 5 ? Fill("promo%d@shop.example", i) : Fill("p%d@example.org", i);
    Check(db::UpsertSenderPreference(db, 1, sender, decision, "user"));
  }
  Check(db::AddAccountAlias(db, 1, "me@home.example"));
  const char* customs[][2] = {
      {"custom.0000000000000001", "subject:\"board meeting\" OR from:ceo@acme.io"},
      {"custom.0000000000000002", "domain:letters.example AND is:list"},
      {"custom.0000000000000003", "label:Personal"},
      {"custom.0000000000000004", "from:billing AND subject:invoice"},
      {"custom.0000000000000005", "subject:\"travel itinerary\""},
  };
  int order = 0;
  for (auto& c : customs) {
    db::SplitInbox s;
    s.ID = c[0];
    s.Name = c[0];
    s.Query = c[1];
    Check(db::UpsertSplitInbox(db, s));
    Check(db::UpsertAccountGroupSplitInbox(db, 1, s.ID, true, std::nullopt, ++order));
  }
  for (const db::SplitInbox& p : PresetLibrary()) {
    if (p.ID != "preset.github" && p.ID != "preset.stripe") continue;
    Check(db::UpsertSplitInbox(db, p));
    Check(db::UpsertAccountGroupSplitInbox(db, 1, p.ID, true, std::nullopt, ++order));
  }
  Check(db::UpsertSplitInboxRule(db, 1, "feed", "domain:media.example"));
  Check(db::UpsertSplitInboxRule(db, 1, "vip", "from:boss1@partner.example"));
}

struct Fixture {
  std::shared_ptr<db::Database> db;
  catContext ctx;
  db::Account account;
  db::Folder inbox;
  std::vector<db::EmailDB> rows;
  std::vector<std::vector<std::string>> labels;
  std::vector<std::string> threads;
};

Fixture& F() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    auto opened = db::OpenMailDatabase(BenchDir());
    if (!opened) Check(opened.error());
    fx->db = *opened;
    Generate(*fx->db);
    InstallSecurityCodeHook();
    auto a = db::GetAccount(*fx->db, 1);
    if (!a) Check(a.error());
    fx->account = *a;
    fx->ctx = loadCatContext(*fx->db, fx->account);
    auto folder = db::GetFolderByID(*fx->db, 10);
    if (!folder) Check(folder.error());
    fx->inbox = *folder;
    auto rows = fx->db->Query("SELECT id FROM emails ORDER BY timestamp DESC LIMIT ?", {kWalkRows});
    if (!rows) Check(rows.error());
    std::vector<std::string> ids;
    while (rows->Next()) ids.push_back(rows->Text(0));
    rows->Close();
    for (const std::string& id : ids) {
      auto e = db::GetEmail(*fx->db, id);
      if (!e) Check(e.error());
      fx->labels.push_back(parseLabelsJSON(e->Labels));
      fx->rows.push_back(std::move(*e));
    }
    auto t = fx->db->Query("SELECT DISTINCT thread_id FROM emails ORDER BY timestamp DESC LIMIT 300");
    if (!t) Check(t.error());
    while (t->Next()) fx->threads.push_back(t->Text(0));
    return fx;
  }();
  return *f;
}

// One message per iteration, cycling through the newest rows.
void BM_WalkPerMessage(benchmark::State& state) {
  Fixture& f = F();
  size_t i = 0;
  std::optional<db::Folder> folder = f.inbox;
  for (auto _ : state) {
    ResolveResult r = f.ctx.resolve(f.labels[i], f.rows[i], folder);
    benchmark::DoNotOptimize(r);
    if (++i == f.rows.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkPerMessage);

// What an ingest chunk pays for tab choice: labels decoded and the walk,
// for 500 messages.
void BM_WalkChunk500(benchmark::State& state) {
  Fixture& f = F();
  size_t at = 0;
  std::optional<db::Folder> folder = f.inbox;
  for (auto _ : state) {
    for (int k = 0; k < 500; ++k) {
      const db::EmailDB& e = f.rows[(at + k) % f.rows.size()];
      ResolveResult r = f.ctx.resolve(parseLabelsJSON(e.Labels), e, folder);
      benchmark::DoNotOptimize(r);
    }
    at = (at + 500) % f.rows.size();
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_WalkChunk500)->Unit(benchmark::kMillisecond);

void BM_LoadCatContext(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    catContext ctx = loadCatContext(*f.db, f.account);
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_LoadCatContext)->Unit(benchmark::kMillisecond);

// The stored-tab unification of a fetched batch: 300 conversations in one
// statement (after the first run the tabs already agree, as they mostly do
// after an ingest pass).
void BM_UnifyThreads300(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    db::CountResult r = db::UnifyThreadSplitInboxBatch(*f.db, 1, f.threads);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UnifyThreads300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::services::tabs

BENCHMARK_MAIN();

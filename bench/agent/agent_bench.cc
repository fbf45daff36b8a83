// The AI engine's own overhead, with a model fake that answers at once.
//
//  - Complete: one 64 KB prompt and an 8 KB reply on the loopback fake, CPU
//    time per call and the connections 100 calls used; and a 9 MiB reply,
//    which must fail without raising the peak resident size much. The fake
//    runs in a child process so that neither its CPU nor its memory counts.
//  - The agent store at size: the newest outputs of 200 subjects among
//    500,000 outputs, a 500-row page of the change feed, the prune of 1,000
//    expired outputs, and a kind's events since a time among 100,000.
//  - A Drain of 32 requests whose producer asks the fake once each.
//  - 1,000 learnings and 1,000 ask turns read back, and the thread
//    summary's context of 40 messages of 1.4 KB (60 KB in all).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/common/bench_util.h"
#include "bench/common/proc_status.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/agent/agent.h"
#include "core/agent/llm/llm.h"
#include "core/agent/producers/thread_summary.h"
#include "core/db/agent/agent.h"
#include "core/db/assistant/assistant.h"
#include "testing/fake_model/fake_model.h"

namespace kestiva {

namespace llm = agent::llm;

namespace {

std::string g_base;  // the fake's base URL
// The parent's ends of two pipes, one to write to the child and one to read from it. main sets
// them together with g_base before a benchmark runs; until then -1 makes the write in Connections
// fail.
int g_to_child = -1, g_from_child = -1;

constexpr int64_t kOutputs = 500000;
constexpr int64_t kEvents = 100000;
// 500,000 outputs over 2,000 subjects give one subject 250 generations, so a lookup of the newest
// has many older rows beside it. The number is even, which ties a subject to one kind, because
// Generate picks the kind by the parity of the same counter.
constexpr int kSubjects = 2000;

// How many connections the fake has seen.
long Connections() {
  // One byte asks, and a decimal number without a terminator answers. The strict turn of write and
  // read keeps two answers from running together in the pipe. The buffer is zeroed and read one
  // byte short, so atol finds its terminating zero.
  if (write(g_to_child, "c", 1) != 1) return -1;
  char buf[32] = {};
  ssize_t n = read(g_from_child, buf, sizeof buf - 1);
  return n > 0 ? std::atol(buf) : -1;
}

std::shared_ptr<llm::OpenAICompatible> Model() {
  auto m = std::make_shared<llm::OpenAICompatible>();
  m->BaseURL = g_base;
  m->Model = "bench";
  return m;
}

void BM_Complete64KPrompt8KReply(benchmark::State& state) {
  auto model = Model();
  llm::CompletionReq req;
  req.SystemPrompt = "You summarise.";
  req.Messages = {{"user", std::string(64 * 1024, 'q')}};
  // The fake counts from its own start, so only the difference belongs to this run. Asking goes
  // over the pipe and opens no connection itself.
  const long before = Connections();
  for (auto _ : state) {
    auto got = model->Complete(Context(), req);
    // The fake's default reply is 8 * 1024 = 8,192 bytes, so a size under 8,000 means that text
    // was lost on the way.
    if (!got || got->Content.size() < 8000) {
      state.SkipWithError(got ? "short reply" : got.error().Message().c_str());
      return;
    }
  }
  state.counters["connections"] = static_cast<double>(Connections() - before);
}
BENCHMARK(BM_Complete64KPrompt8KReply)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_Complete9MiBReplyFails(benchmark::State& state) {
  auto model = Model();
  llm::CompletionReq req;
  // The word selects the oversized body that main registers with the fake.
  req.Messages = {{"user", "HUGE"}};
  for (auto _ : state) {
    // VmHWM keeps the highest mark of the whole process, so without the reset it could show an
    // earlier benchmark's peak. For scale, holding the 9,437,184 bytes of the body just once would
    // add about 9.4 to the counter.
    bench::ResetPeakRSS();
    const long long before = bench::ProcStatus("VmRSS:");
    auto got = model->Complete(Context(), req);
    const long long peak = bench::ProcStatus("VmHWM:");
    if (got) {
      state.SkipWithError("a 9 MiB reply was accepted");
      return;
    }
    state.counters["peak_rise_MB"] = (peak - before) / 1e6;
  }
}
BENCHMARK(BM_Complete9MiBReplyFails)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The store at size.

std::shared_ptr<db::Database> g_db;
// Filled in by Generate while the database is opened, so a benchmark has to call DB() before it
// reads this.
int64_t g_group = 0;

void Generate(db::Database& d) {
  // The group's name marks a database that is already filled. Its id is then read back and nothing
  // is inserted, since a second fill would upset the exact counts that the readers below check.
  db::Row g = d.QueryRow("SELECT id FROM account_groups WHERE name = 'Bench'");
  if (g.ok()) {
    g_group = g.Int64(0);
    return;
  }
  bench::AddIMAPAccount(d, "Bench", "imap.example.com", 993);
  g_group = d.QueryRow("SELECT id FROM account_groups WHERE name = 'Bench'").Int64(0);
  std::fprintf(stderr, "generating %lld outputs and %lld events...\n", static_cast<long long>(kOutputs),
               static_cast<long long>(kEvents));
  // One transaction holds the whole fill, as a commit for each of the 600,000 and more rows would
  // take far longer.
  bench::Check(d.WriteTx(Context(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
    for (int64_t i = 0; i < kOutputs; ++i) {
      // Row 2007 is odd and becomes a thread.summary of subject t7, as do rows 7 and 4007. Every
      // tenth row gets an expiry one year after its creation; those row numbers are even, so only
      // ask.rank rows can expire and the summaries stay.
      auto r = tx.Exec(
          "INSERT INTO agent_outputs (group_id, kind, subject_key, source_message_ids, payload, model, "
          "prompt_version, produced_by, created_at, expires_at) VALUES (?, ?, ?, '[]', ?, 'm', 2, 'device', ?, ?)",
          {g_group, i % 2 ? "thread.summary" : "ask.rank", "t" + std::to_string(i % kSubjects),
           R"({"summary":"the thread in a few words","points":["one","two"]})", bench::StampMinutes(i),
           i % 10 == 0 ? db::Value(bench::StampMinutes(i + 60 * 24 * 365)) : db::Value(nullptr)});
      if (!r) return r.error();
    }
    // Three rows of four are edition.ai, 75,000 in all, and the other 25,000 are of a different
    // kind that a count by kind has to leave out.
    for (int64_t i = 0; i < kEvents; ++i) {
      auto r = tx.Exec(
          "INSERT INTO agent_events (group_id, kind, status, prompt_tokens, completion_tokens, started_at, "
          "completed_at) VALUES (?, ?, 'success', 100, 20, ?, ?)",
          {g_group, i % 4 ? "edition.ai" : "thread.summary", bench::StampMinutes(i), bench::StampMinutes(i)});
      if (!r) return r.error();
    }
    // The readers expect exactly 1,000 rows from either table. The stamps are the same 'x'
    // throughout, so they put no row before another.
    for (int i = 0; i < 1000; ++i) {
      auto r = tx.Exec(
          "INSERT INTO agent_learnings (group_id, text, status, created_at, updated_at) "
          "VALUES (?, ?, 'active', 'x', 'x')",
          {g_group, "Learning number " + std::to_string(i) + " about how the user wants mail handled"});
      if (!r) return r.error();
      r = tx.Exec(
          "INSERT INTO ask_turns (group_id, thread_key, question, answer, created_at) VALUES (?, 'inbox', ?, ?, 'x')",
          {g_group, "What did Ann say about the budget " + std::to_string(i) + "?",
           std::string(600, 'a')});
      if (!r) return r.error();
    }
    return {};
  }));
}

db::Database& DB() {
  // Opened on first use and kept for the later benchmarks. The callers do this ahead of their
  // timed loop, so neither the opening nor the fill is measured.
  if (!g_db) g_db = bench::OpenGenerated("agent", Generate);
  return *g_db;
}

void BM_LatestOutputsFor200Subjects(benchmark::State& state) {
  db::Database& d = DB();
  std::vector<std::string> keys;
  // Steps of 7 spread the keys over the subjects, from t0 to t1393, which stays below kSubjects,
  // so every key exists.
  for (int i = 0; i < 200; ++i) keys.push_back("t" + std::to_string(i * 7));
  const TimePoint now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto got = db::LatestAgentOutputsForSubjects(Context(), d, g_group, "thread.summary", keys, now);
    // An odd subject has only summaries and an even one only ranks. i * 7 is odd for 100 of the
    // 200 keys, so 100 hits are the full answer and the other half are keys without a row of this
    // kind.
    if (!got || got->size() < 100) {
      state.SkipWithError("lookup failed");
      return;
    }
  }
}
BENCHMARK(BM_LatestOutputsFor200Subjects)->Unit(benchmark::kMillisecond);

void BM_FeedPageOf500(benchmark::State& state) {
  db::Database& d = DB();
  // The first page starts deep in the feed, where a query that walked over the skipped rows would
  // show it in its time.
  int64_t after = 100000;
  for (auto _ : state) {
    auto got = db::AgentOutputsAfter(d, g_group, {"thread.summary", "ask.rank"}, after, 500);
    if (!got || got->size() != 500) {
      state.SkipWithError("feed failed");
      return;
    }
    // Moves on by one page and wraps to 0 at 400,000. The last start is 399,500, far enough from
    // the end of the 500,000 generated rows for a page to be full.
    after = (after + 500) % 400000;
  }
}
BENCHMARK(BM_FeedPageOf500)->Unit(benchmark::kMillisecond);

void BM_PruneExpired1000(benchmark::State& state) {
  db::Database& d = DB();
  // Serves as both creation and expiry time, so the rows have run out by the time the prune
  // compares them with the clock.
  const std::string past = bench::StampMinutes(-10);
  for (auto _ : state) {
    // The inserts are left out of the time. Each round adds 1,000 rows and prunes 1,000, so the
    // table is back at its size before the next one.
    state.PauseTiming();
    bench::Check(d.WriteTx(Context(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = 0; i < 1000; ++i) {
        auto r = tx.Exec(
            "INSERT INTO agent_outputs (group_id, kind, subject_key, payload, produced_by, created_at, expires_at) "
            "VALUES (?, 'edition.summary', ?, '{}', 'device', ?, ?)",
            {g_group, "e" + std::to_string(i), past, past});
        if (!r) return r.error();
      }
      return {};
    }));
    state.ResumeTiming();
    // Generate writes neither of these kinds, so its expiring ask.rank rows are left alone and the
    // count is that of the rows just inserted.
    auto n = db::PruneExpiredAgentOutputs(Context(), d, {"edition.summary", "edition.topics"},
                                          std::chrono::system_clock::now(), 1000);
    if (!n || *n != 1000) {
      state.SkipWithError("prune failed");
      return;
    }
  }
}
BENCHMARK(BM_PruneExpired1000)->Unit(benchmark::kMillisecond);

void BM_CountEventsSince(benchmark::State& state) {
  db::Database& d = DB();
  // Starts at event 98,560, 1,440 from the end. A quarter of those are thread.summary, which
  // leaves 1,080 edition.ai events to count.
  auto since = ParseRFC3339(bench::StampMinutes(kEvents - 24 * 60));
  for (auto _ : state) {
    auto n = db::CountAgentEventsSince(d, "edition.ai", *since);
    if (!n || *n == 0) {
      state.SkipWithError("count failed");
      return;
    }
  }
}
BENCHMARK(BM_CountEventsSince)->Unit(benchmark::kMicrosecond);

void BM_Learnings1000(benchmark::State& state) {
  db::Database& d = DB();
  for (auto _ : state) {
    auto got = db::ListActiveLearnings(d, g_group);
    if (!got || got->size() != 1000) {
      state.SkipWithError("list failed");
      return;
    }
  }
}
BENCHMARK(BM_Learnings1000)->Unit(benchmark::kMillisecond);

void BM_AskTurns1000(benchmark::State& state) {
  db::Database& d = DB();
  for (auto _ : state) {
    auto got = db::GetAskTurns(d, g_group, "inbox");
    if (!got || got->size() != 1000) {
      state.SkipWithError("turns failed");
      return;
    }
  }
}
BENCHMARK(BM_AskTurns1000)->Unit(benchmark::kMillisecond);

// A producer that asks the model once, as every producer does.
class OneCall final : public agent::Producer {
 public:
  // Has to equal the kind given to Enqueue in BM_DrainOf32.
  std::string Kind() const override { return "bench.one"; }
  int PromptVersion() const override { return 1; }
  Result<std::vector<agent::Artifact>> Run(const Context& ctx, int64_t, const std::string& params,
                                           const agent::Deps& deps) const override {
    auto r = deps.Complete->Complete(ctx, {.Messages = {{"user", "rank " + params}}, .MaxTokens = 16});
    // A failed call fails the whole run, and Drain's result then shows it to the benchmark.
    if (!r) return Fail(r.error());
    agent::Artifact a;
    // The params differ by i within a round, so the 32 artifacts get different subjects. The next
    // round uses the same values of i again.
    a.SubjectKey = params;
    a.Payload = {{"band", "high"}};
    a.Model = r->Model;
    return std::vector<agent::Artifact>{a};
  }
};

void BM_DrainOf32(benchmark::State& state) {
  // Called for its effect: it sets g_db, which the engine shares below, and g_group.
  db::Database& d = DB();
  agent::Engine e;
  e.DB = g_db;
  e.Host = "device";
  e.Mode = [](int64_t) { return std::string("local"); };
  // One client serves all requests of this run; the lambda holds a reference that keeps it alive
  // as long as the engine.
  std::shared_ptr<const llm::Completer> model = Model();
  e.Complete = [model](int64_t) { return model; };
  e.Producers.Register(std::make_shared<OneCall>());
  // Request ids stay unique across runs of this function and of the
  // program (the database is kept).
  static const std::string prefix = RandomHex(8);
  static int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 32; ++i) {
      bench::Check(e.Enqueue(g_group, "bench.one", prefix + "-" + std::to_string(n++), OrderedJson{{"i", i}}));
    }
    state.ResumeTiming();
    agent::Counted ran = e.Drain(Context(), g_group);
    // A round must run exactly what it queued. With fewer or more requests the time would not be
    // that of 32.
    if (ran.err || ran.count != 32) {
      std::string why = ran.err ? ran.err.Message() : "ran " + std::to_string(ran.count);
      state.SkipWithError(why.c_str());
      return;
    }
  }
  (void)d;
}
// Much of a drain may be spent waiting for the fake's process, which CPU time would miss, so wall
// time is reported and sets the number of iterations.
BENCHMARK(BM_DrainOf32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SummaryContext40Messages(benchmark::State& state) {
  db::Database& d = DB();
  std::vector<std::string> ids;
  // The messages stay in the kept database, so they are inserted only when the first one is
  // missing.
  if (!d.QueryRow("SELECT 1 FROM emails WHERE id = 'sum-0'").ok()) {
    int64_t account = d.QueryRow("SELECT id FROM accounts LIMIT 1").Int64(0);
    bench::Exec(d, "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                {account});
    int64_t folder = d.QueryRow("SELECT id FROM folders WHERE account_id = ?", {account}).Int64(0);
    for (int i = 0; i < 40; ++i) {
      const std::string id = "sum-" + std::to_string(i);
      bench::Exec(d,
                  "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, "
                  "timestamp, thread_id) VALUES (?, ?, ?, ?, 'Ann', 'ann@example.com', 'Budget', '', ?, 'sum')",
                  {id, account, folder, 900000 + i, bench::StampMinutes(i)});
      bench::Exec(d, "INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {id, std::string(1400, 'w')});
    }
  }
  // Runs on a reused database too, so the bodies have their full size whatever was stored: 40 *
  // 1,400 = 56,000 bytes, just under the 60 KB of the context.
  bench::Exec(d, "UPDATE email_bodies SET content = ? WHERE email_id LIKE 'sum-%'", {std::string(1400, 'w')});
  // Newest first, as the stamps rise with i.
  for (int i = 39; i >= 0; --i) ids.push_back("sum-" + std::to_string(i));
  for (auto _ : state) {
    auto [text, included] = agent::buildSummaryContext(d, ids);
    if (included != 40) {
      state.SkipWithError("context short");
      return;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SummaryContext40Messages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  // The fake runs in a child started before any thread exists; it ends
  // with this process. It answers "c" on the pipe with its connection count.
  int up[2], down[2], ready[2];
  // up carries the requests to the child, down its counts back, and ready the URL, once.
  if (pipe(up) != 0 || pipe(down) != 0 || pipe(ready) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    // The child inherits a copy of up's write end, so its read below sees no end of file when the
    // parent goes. This signal ends it even if the parent crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto server = kestiva::testing::FakeModelServer::Start();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which are the
    // parent's to run and flush.
    if (!server) _exit(1);
    kestiva::testing::FakeModelServer::Reply eight;
    eight.content = std::string(8 * 1024, 'r');
    (*server)->SetDefault(eight);
    kestiva::testing::FakeModelServer::Reply huge;
    // Spaces before a value are valid JSON, so nothing looks wrong to a reader until it has taken
    // in far too much.
    huge.raw_body = std::string(9 * 1024 * 1024, ' ') + "{}";
    (*server)->When("HUGE", huge);
    std::string url = (*server)->BaseURL() + "\n";
    if (write(ready[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
    char c;
    while (read(up[0], &c, 1) == 1) {
      std::string n = std::to_string((*server)->Connections());
      if (write(down[1], n.data(), n.size()) < 0) _exit(1);
    }
    _exit(0);
  }
  char buf[256] = {};
  ssize_t n = read(ready[0], buf, sizeof buf - 1);
  if (n <= 0) return 1;
  // Drops the newline that ends the URL. The line is short enough for one pipe write to arrive
  // whole, so one read is enough.
  kestiva::g_base = std::string(buf, n - 1);
  kestiva::g_to_child = up[1];
  kestiva::g_from_child = down[0];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGKILL);
  return 0;
}

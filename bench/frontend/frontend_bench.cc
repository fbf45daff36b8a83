// The frontend as the user meets it: the built `kestiva` program on a private
// Xvfb server over a generated 100,000-message database, driven through its
// automation door. Three figures:
//   - start: from starting the process to the inbox's first rows painted
//     (the page marks "kestiva:first-rows" two frames after they are in the
//     document), over several cold starts of the program;
//   - open: from the click on a row to its stored body painted, over a
//     series of rows;
//   - scroll: frame times while the list scrolls through 10,000 rows at a
//     steady pace, one step per animation frame.
// A small timed driver rather than Google Benchmark: every figure is taken
// inside another process and read back.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-frontend) and reused; the program opens it in place.
//
//   frontend_bench [--starts N] [--opens N] [--scroll-rows N]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "testing/proc_memory.h"
#include "core/base/json.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kMessages = 100000;

// One account of one group; threads of one to three messages over about
// two years; seven in ten in the inbox's main tab, the rest in other tabs,
// Sent and the archive. Every message has its body stored, as synced mail
// that has been read once does.
void Generate(db::Database& d) {
  if (bench::Generated(d, kMessages)) return;
  // A loopback server that the address guard refuses at once, so the
  // program's sync gives up without waiting on the network.
  const int64_t id = bench::AddIMAPAccount(d, "Personal", "127.0.0.1", 9, true);
  const char* types[] = {"inbox", "sent", "archive"};
  const char* names[] = {"INBOX", "Sent", "Archive"};
  int64_t folders[3];
  for (int f = 0; f < 3; ++f) {
    auto r = d.Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                    {id, std::string(names[f]), std::string(types[f])});
    if (!r) bench::Check(r.error());
    folders[f] = r->last_insert_id;
  }
  std::mt19937 rng(11);
  int thread = 0, left_in_thread = 0;
  int64_t when = 0;
  std::string tid;
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(d.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        if (left_in_thread == 0) {
          ++thread;
          left_in_thread = 1 + static_cast<int>(rng() % 3);
          tid = "<t" + std::to_string(thread) + "@bench>";
        }
        --left_in_thread;
        when += 1 + static_cast<int64_t>(rng() % 10);
        int r = static_cast<int>(rng() % 10);
        int64_t folder = r < 8 ? folders[0] : r < 9 ? folders[1] : folders[2];
        std::string tab = r < 7 ? "imbox" : "other";
        std::string who = "p" + std::to_string(rng() % 2000);
        std::string ts = bench::StampMinutes(when);
        std::string mid = "m" + std::to_string(i);
        auto e = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, has_attachment, is_deleted) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
            {mid, id, folder, i + 1, "<" + mid + "@bench>", "Person " + who, who + "@example.com",
             "Subject " + std::to_string(thread % 700), "A short preview of message " + mid, ts, ts, tid, tab,
             rng() % 3 != 0, rng() % 12 == 0});
        if (!e) return e.error();
        std::string body = "Hello,\n\nthis is message " + mid + " of the generated mailbox.\n";
        for (int p = 0; p < 6; ++p) body += "A line of ordinary text that fills the body of the message.\n";
        auto b = tx.Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {mid, body});
        if (!b) return b.error();
      }
      return Error();
    }));
  }
}

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "frontend_bench: %s\n", what.c_str());
  shell::StopPrivateXServer();
  std::exit(1);
}

// One start of the program over the generated data.
struct Run {
  std::unique_ptr<testing::Process> program;
  std::unique_ptr<shell::AutomationClient> page;
  double first_rows_ms = 0;
  double first_paint_ms = -1;
};

Run Start(const std::string& door, const std::string& log) {
  Run run;
  const double t0 = Now();
  auto p = testing::Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, log});
  if (!p) Die(p.error().Message());
  run.program = std::move(*p);
  auto c = shell::AutomationClient::Connect(door, seconds(60));
  if (!c) Die(c.error().Message() + "\n" + testing::ReadFileTail(log));
  run.page = std::move(*c);
  const auto until = std::chrono::steady_clock::now() + seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    auto got = run.page->Run(
        "const m = performance.getEntriesByName('kestiva:first-rows')[0];"
        "return m ? performance.timeOrigin + m.startTime : null;",
        seconds(2));
    if (got && got->is_number()) {
      run.first_rows_ms = got->get<double>() - t0;
      // The window's first frame with content, when the engine records it.
      auto paint = run.page->Run(
          "const p = performance.getEntriesByName('first-contentful-paint')[0] ?? "
          "performance.getEntriesByType('paint')[0];"
          "return p ? performance.timeOrigin + p.startTime : null;",
          seconds(2));
      if (paint && paint->is_number()) run.first_paint_ms = paint->get<double>() - t0;
      return run;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  auto text = run.page->Run("return document.body.innerText.slice(0, 1500);", seconds(5));
  Die("the inbox's rows never appeared; the page shows:\n" + (text ? text->dump() : text.error().Message()));
}

// Opens row i of the list and answers the milliseconds from the click to
// its body painted (the frame after the body is in the document).
constexpr char kOpenRow[] = R"JS(
  const row = document.getElementById('row-' + i);
  if (!row) throw new Error('no row ' + i);
  const t0 = performance.now();
  row.click();
  return await new Promise((done, fail) => {
    const limit = setTimeout(() => fail(new Error('the body never appeared')), 20000);
    const check = () => {
      const body = document.querySelector('.reader .message.open pre.plain, .reader .message.open iframe.mail-frame');
      if (body && (body.tagName === 'IFRAME' || body.textContent.length)) {
        requestAnimationFrame(() => { clearTimeout(limit); done(performance.now() - t0); });
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  });
)JS";

// Makes the list hold at least n rows, paging as the user's scrolling
// would, and answers how many it holds.
constexpr char kLoadRows[] = R"JS(
  const s = document.querySelector('.scroller');
  const count = () => Math.round(document.querySelector('.scroller .spacer').offsetHeight / 72);
  let last = -1, still = 0;
  while (count() < n && still < 100) {
    s.scrollTop = s.scrollHeight;
    await new Promise((r) => setTimeout(r, 50));
    if (count() === last) still++; else { still = 0; last = count(); }
  }
  s.scrollTop = 0;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return count();
)JS";

// Scrolls through n rows, `step` rows per frame, and answers every frame's
// length in milliseconds.
constexpr char kScroll[] = R"JS(
  const s = document.querySelector('.scroller');
  const end = n * 72;
  const frames = [];
  return await new Promise((done) => {
    let last = null;
    const tick = (t) => {
      if (last !== null) frames.push(t - last);
      last = t;
      if (s.scrollTop + s.clientHeight >= end || s.scrollTop + s.clientHeight >= s.scrollHeight) return done(frames);
      s.scrollTop += step * 72;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
)JS";

std::string WithArgs(const std::string& body, const std::vector<std::pair<std::string, int>>& args) {
  std::string out;
  for (const auto& [k, v] : args) out += "const " + k + " = " + std::to_string(v) + ";";
  return out + body;
}

// ---- The program at rest: memory and processor over the generated data.

// User and system time of a process so far, in seconds.
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double TreeCPUSeconds(const std::vector<pid_t>& tree) {
  double s = 0;
  for (pid_t p : tree) s += CPUSeconds(p);
  return s;
}

int Main(int argc, char** argv) {
  int starts = 3, opens = 20, scroll_rows = 10000, idle_seconds = 30, cpu_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--idle-seconds")) idle_seconds = std::max(0, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--cpu-seconds")) cpu_seconds = std::max(0, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--starts")) starts = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--opens")) opens = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--scroll-rows")) scroll_rows = std::max(100, std::atoi(argv[i + 1]));
  }
  const std::string data = bench::BenchDir("frontend") + "/data";
  std::filesystem::create_directories(data);
  chmod(data.c_str(), 0700);
  {
    std::fprintf(stderr, "frontend_bench: preparing the %d-message database in %s\n", kMessages, data.c_str());
    auto d = db::OpenMailDatabase(data);
    if (!d) Die(d.error().Message());
    Generate(**d);
  }

  testing::TempDir tmp("kestiva-frontend-bench");
  const std::string root = tmp.path();
  const std::string door = e2e::PrepareProgramEnv(root);
  ::setenv("KESTIVA_DATA_DIR", data.c_str(), 1);
  const std::string log = root + "/program.err";
  if (!shell::StartPrivateXServer()) Die("could not start Xvfb");
  auto bus = e2e::StartPrivateSessionBus(root);
  if (!bus) Die(bus.error().Message());

  std::vector<double> first_rows;
  Run run;
  for (int s = 0; s < starts; ++s) {
    if (run.program) run.program->Stop(seconds(10));
    run = Start(door, log);
    first_rows.push_back(run.first_rows_ms);
    std::printf("start %d: first rows painted %.0f ms after the process started (first frame of the page: %.0f ms)\n",
                s + 1, run.first_rows_ms, run.first_paint_ms);
    std::fflush(stdout);
  }

  // At rest after the last start: resident memory once the start's work
  // has settled, then the processor time of a quiet stretch.
  long main_rss_kib = 0, tree_pss_kib = 0, later_rss_kib = 0, later_pss_kib = 0;
  double idle_cpu_percent = 0;
  if (idle_seconds > 0 || cpu_seconds > 0) {
    std::this_thread::sleep_for(seconds(idle_seconds));
    const pid_t pid = run.program->pid();
    main_rss_kib = testing::KiB(pid, "status", "VmRSS");
    tree_pss_kib = testing::TreePssKiB(pid);
    const double before = TreeCPUSeconds(testing::ProcessTree(pid));
    std::this_thread::sleep_for(seconds(cpu_seconds));
    const double after = TreeCPUSeconds(testing::ProcessTree(pid));
    if (cpu_seconds > 0) idle_cpu_percent = 100.0 * (after - before) / cpu_seconds;
    later_rss_kib = testing::KiB(pid, "status", "VmRSS");
    later_pss_kib = testing::TreePssKiB(pid);
  }

  std::vector<double> open_ms;
  for (int i = 0; i < opens; ++i) {
    auto got = run.page->Run(WithArgs(kOpenRow, {{"i", i % 8}}), seconds(30));
    if (!got || !got->is_number()) Die("open: " + (got ? got->dump() : got.error().Message()));
    open_ms.push_back(got->get<double>());
    // Escape closes the reader before the next open.
    (void)run.page->Run(
        "document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
        "await new Promise((r) => requestAnimationFrame(r)); return true;",
        seconds(10));
  }

  const long opened_rss_kib = testing::KiB(run.program->pid(), "status", "VmRSS");
  const long opened_pss_kib = testing::TreePssKiB(run.program->pid());

  auto loaded = run.page->Run(WithArgs(kLoadRows, {{"n", scroll_rows}}), seconds(600));
  if (!loaded || !loaded->is_number()) Die("load rows: " + (loaded ? loaded->dump() : loaded.error().Message()));
  const int rows = loaded->get<int>();
  auto frames = run.page->Run(WithArgs(kScroll, {{"n", std::min(rows, scroll_rows)}, {"step", 6}}), seconds(600));
  if (!frames || !frames->is_array()) Die("scroll: " + (frames ? frames->dump() : frames.error().Message()));
  std::vector<double> frame_ms;
  for (const auto& f : *frames) frame_ms.push_back(f.get<double>());
  // Again with a conversation open beside the list, as the user reads:
  // the reader's own listeners must not make the list's steps dearer.
  (void)run.page->Run(
      "document.querySelector('.scroller').scrollTop = 0;"
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
      seconds(10));
  auto opened = run.page->Run(WithArgs(kOpenRow, {{"i", 0}}), seconds(30));
  if (!opened || !opened->is_number()) Die("open before scroll: " + (opened ? opened->dump() : opened.error().Message()));
  auto reading = run.page->Run(WithArgs(kScroll, {{"n", std::min(rows, scroll_rows)}, {"step", 6}}), seconds(600));
  if (!reading || !reading->is_array()) Die("scroll: " + (reading ? reading->dump() : reading.error().Message()));
  std::vector<double> reading_ms;
  for (const auto& f : *reading) reading_ms.push_back(f.get<double>());
  run.program->Stop(seconds(10));

  bench::Spread st = bench::SpreadOf(first_rows), op = bench::SpreadOf(open_ms), fr = bench::SpreadOf(frame_ms);
  int over = static_cast<int>(std::count_if(frame_ms.begin(), frame_ms.end(), [](double f) { return f > 32; }));
  std::printf("\n%-58s %9s %9s %9s  target\n", "", "median", "p95", "max");
  std::printf("%-58s %9.0f %9.0f %9.0f  <= 1500 ms\n",
              ("process start to first rows painted (" + std::to_string(starts) + " starts), ms").c_str(), st.median,
              st.p95, st.max);
  std::printf("%-58s %9.1f %9.1f %9.1f  <= 100 ms\n",
              ("open a stored message to its body painted (" + std::to_string(opens) + "), ms").c_str(), op.median,
              op.p95, op.max);
  std::printf("%-58s %9.1f %9.1f %9.1f  no frame > 32 ms\n",
              ("scroll " + std::to_string(std::min(rows, scroll_rows)) + " rows, frame length, ms").c_str(), fr.median,
              fr.p95, fr.max);
  std::printf("scroll: %zu frames, %d over 32 ms; the list held %d rows\n", frame_ms.size(), over, rows);
  bench::Spread rd = bench::SpreadOf(reading_ms);
  std::printf("%-58s %9.1f %9.1f %9.1f  no frame > 32 ms\n", "the same with a conversation open, frame length, ms",
              rd.median, rd.p95, rd.max);
  std::printf("scroll with a conversation open: %zu frames, %d over 32 ms\n", reading_ms.size(),
              static_cast<int>(std::count_if(reading_ms.begin(), reading_ms.end(), [](double f) { return f > 32; })));
  std::printf(
      "at rest %d s after the start: program %ld MiB resident (target <= 150), with the web engine's "
      "processes %ld MiB proportional; processor over %d s: %.2f%% of one core (target < 1%%)\n",
      idle_seconds, main_rss_kib / 1024, tree_pss_kib / 1024, cpu_seconds, idle_cpu_percent);
  // Memory must not grow while nothing is asked of the program, nor stay
  // taken by conversations that were opened and closed again.
  std::printf("memory with no input: program %ld MiB resident at %d s, %ld MiB at %d s (tree %ld -> %ld MiB "
              "proportional; target: no growth)\n",
              main_rss_kib / 1024, idle_seconds, later_rss_kib / 1024, idle_seconds + cpu_seconds, tree_pss_kib / 1024,
              later_pss_kib / 1024);
  std::printf("memory after %d opens: program %ld MiB resident (%+ld MiB), tree %ld MiB proportional (%+ld MiB)\n",
              opens, opened_rss_kib / 1024, (opened_rss_kib - later_rss_kib) / 1024, opened_pss_kib / 1024,
              (opened_pss_kib - later_pss_kib) / 1024);
  shell::StopPrivateXServer();
  return 0;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) { return kestiva::Main(argc, argv); }

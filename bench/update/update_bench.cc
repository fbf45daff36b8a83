// The updater and the phone shell audit against the loopback update server
// (testing/fake_update, in a child process so that its buffers do not count
// in this process's memory):
//   - a 200 MiB package downloaded and verified while it streams, with the
//     growth of this process's peak resident memory and the shortest gap
//     between two progress events while the body streams (counters
//     "rss_growth_mib", "progress_gap_ms", "progress_events");
//   - a 100 MiB package at 40 MiB/s: the shortest gap between two progress
//     reports;
//   - the private copy and second check of a 150 MiB download before an
//     install;
//   - a requested check: manifest, signature, verification, the decision;
//   - the audit of a 30-file, 6 MiB phone shell over HTTPS.
// Run by hand: build/bench/update/update_bench
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/common/proc_status.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/db/open.h"
#include "core/encryption/base64.h"
#include "core/events/emitter.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/shellaudit/shellaudit.h"
#include "core/services/update/update.h"
#include "testing/fake_update/fake_update.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace {

using namespace kestiva;
using Clock = std::chrono::steady_clock;

// What the child process reports once its server is up: the base URL, the CA file and the server's
// root folder, in the order the three lines come through the pipe.
struct Server {
  std::string base, ca, root;
};
// Set once in main before the benchmarks run. PackageService reads the address and CA from it, and
// Publish and the benchmarks write the served files under its root.
Server g_server;
std::string g_dir;
// The 32-byte Ed25519 seed behind both sides of each check: it signs the manifests and the shell's
// file list, and the services get their PubKey from it. With different seeds, each signature would
// be refused.
const std::string g_seed = std::string(32, '\x2a');

// Runs the update server in a child that lives as long as this process.
Server StartServerChild(const std::string& dir) {
  // The parent reads this pipe until end of file, which comes only when each copy of the write end
  // is closed. That is why both processes close the ends they don't use.
  int out[2];
  if (::pipe(out) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    auto srv = testing::FakeUpdateServer::Start(dir);
    // _exit skips the exit handlers and static destructors the child inherited from the parent.
    // The parent then reads end of file with no text and aborts below.
    if (!srv) _exit(1);
    // The package of the spacing benchmark comes at 40 MiB/s.
    (*srv)->Set("/updates/prod/kestiva_9.2.0_amd64.deb", testing::FakeUpdateServer::Switches{.bytes_per_second = 40 << 20});
    std::string line = (*srv)->BaseURL() + "\n" + (*srv)->CAFile() + "\n" + (*srv)->Root() + "\n";
    (void)!::write(out[1], line.data(), line.size());
    ::close(out[1]);
    // Returning from here would run main's benchmarks a second time in the child. The loop also
    // keeps srv in scope, and so the server alive, until SIGTERM arrives; pause comes back after a
    // handled signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(out[1]);
  // The read blocks until the child has written its lines and closed the pipe, so the server has
  // started by the time this function returns.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  Server s;
  // When nothing was read, a is npos, a + 1 wraps to 0 and the second search fails as well, so the
  // test on b alone covers a child that gave up.
  size_t a = text.find('\n'), b = text.find('\n', a + 1);
  if (b == std::string::npos) std::abort();
  // With the text "u\nc\nr\n", a is 1 and b is 3: base is "u", ca is one character from position
  // 2, and root is 5 - 3 - 1 = 1 character from position 4.
  s.base = text.substr(0, a);
  s.ca = text.substr(a + 1, b - a - 1);
  s.root = text.substr(b + 1, text.find('\n', b + 1) - b - 1);
  return s;
}

// A file of `size` pseudo-random bytes (so nothing compresses it), made once.
std::string BigFile(const std::string& path, int64_t size) {
  // For a missing file, file_size gives the largest uintmax_t, which matches no size asked for, so
  // the file is written. An existing file is kept on its size alone.
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == static_cast<uintmax_t>(size)) return path;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The fixed seed gives the same bytes in each run, so a smaller file is a prefix of a larger
  // one.
  std::mt19937_64 rng(7);
  std::string chunk(1 << 20, '\0');
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
    // The chunk length of 1 MiB is a multiple of 8, so the last copy ends exactly at the end of
    // the chunk.
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    // The last write is cut to what remains. The sizes used here are whole MiB, so 200 MiB takes
    // 200 full writes.
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(chunk.size(), size - done)));
  }
  return path;
}

// Holds the whole file in memory while hashing. The benchmarks call it before their loops, so
// neither its time nor its buffer falls into a measured section.
std::string FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return keys::Hex(keys::SHA256({all}));
}

// Replaces the one manifest of the prod channel, so only the version published last is on offer.
// Each benchmark that checks for an update must publish its own first.
void Publish(const std::string& version, const std::string& key, const services::update::Artifact& art) {
  OrderedJson arts{{key, OrderedJson{{"filename", art.Filename}, {"sha256", art.SHA256}, {"size", art.Size}}}};
  // The signature covers these exact bytes, so one string is both written and signed; a second
  // dump or an added newline could make them differ.
  const std::string m = DumpJSON(OrderedJson{
      {"schema", 1}, {"channel", "prod"}, {"version", version}, {"published_at", "2026-12-19T09:00:00Z"}, {"artifacts", arts}});
  // The temporary stream is flushed and closed at the end of the statement, so the file is on disk
  // before the next check asks for it.
  std::ofstream(g_server.root + "/updates/prod/manifest.json", std::ios::binary) << m;
  std::ofstream(g_server.root + "/updates/prod/manifest.json.sig", std::ios::binary)
      << encryption::Base64Encode(*keys::Ed25519Sign(g_seed, m));
}

// Collects the service's events for a benchmark that waits on cv. The mutex guards progress and
// ready, since events may arrive on another thread than the one waiting.
class Recorder final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json&) override {
    std::lock_guard lk(mu);
    // The time is taken under the lock, so the entries stand in time order and no gap between
    // neighbours is negative.
    if (name == "update:progress") progress.push_back(Clock::now());
    if (name == "update:ready") ready = true;
    // Progress events wake nobody, which keeps the waiting thread out of the measured stream. A
    // wake by update:changed is harmless, because the waiters test ready again.
    if (name == "update:changed" || name == "update:ready") cv.notify_all();
  }
  bool IsAppFocused() const override { return false; }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> progress;
  bool ready = false;
};

// A service that says it runs v1.0.0, older than each version published here, so that a check has
// something to offer. Its files stay inside the benchmark's temporary folder.
std::shared_ptr<services::update::UpdateService> PackageService(std::shared_ptr<events::Emitter> ev,
                                                                const std::string& downloads) {
  services::update::UpdateConfig c;
  c.Version = "v1.0.0";
  c.Channel = "prod";
  c.BaseURL = g_server.base;
  c.PubKey = testing::ReleaseKeyOf(g_seed);
  c.ArtifactHosts = {g_server.base.substr(std::string("https://").size())};
  c.CAFile = g_server.ca;
  c.Kind = "package";
  const std::string home = g_dir + "/home";
  // Answers HOME with a folder inside the temporary directory and everything else with an empty
  // string, so the real environment does not reach the service this way. home is captured by value
  // because the function outlives this call.
  c.Env = [home](const char* name) -> std::string { return std::string_view(name) == "HOME" ? home : ""; };
  auto svc = services::update::UpdateService::New(nullptr, ev, c);
  svc->Hooks.pm = "dpkg";
  svc->Hooks.downloadDir = downloads;
  svc->Hooks.tempBase = g_dir;
  return svc;
}

void BM_DownloadAndVerify200MiB(benchmark::State& state) {
  const int64_t size = int64_t{200} << 20;
  const std::string file = BigFile(g_server.root + "/updates/prod/kestiva_9.0.0_amd64.deb", size);
  // The digest and size are taken from the served file itself, so the verification of the download
  // can succeed.
  services::update::Artifact art{"kestiva_9.0.0_amd64.deb", FileSHA256(file), size, ""};
  Publish("v9.0.0", "linux-x86_64-deb", art);
  // The gap starts far above any real one and is only lowered. It stays at 1e9 when a run gives
  // fewer than three progress reports.
  double worst_growth = 0, shortest_gap = 1e9, events = 0;
  for (auto _ : state) {
    // The new folder, the service and the check are left out of the time. The random folder name
    // keeps an iteration from finding the package of an earlier one.
    state.PauseTiming();
    const std::string downloads = g_dir + "/dl-" + RandomHex(4);
    auto rec = std::make_shared<Recorder>();
    auto svc = PackageService(rec, downloads);
    // The download works on what this check found. SkipWithError does not leave the loop body by
    // itself, so each failure here also breaks.
    if (auto st = svc->CheckNow(Context::Background()); !st || st->State != "available") {
      state.SkipWithError("the check did not offer the package");
      break;
    }
    // The baseline is read after the check and just before the peak is reset, so the later VmHWM
    // covers the download and not the hashing or the earlier iterations.
    const long long before = bench::ProcStatus("VmRSS:");
    bench::ResetPeakRSS();
    state.ResumeTiming();
    // The finish is taken from the update:ready event and not from this return, hence the wait
    // below.
    if (auto st = svc->DownloadUpdate(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    {
      // The predicate is tested before the first sleep, so an event that came before this line is
      // not missed. The wait ends after five minutes at the latest.
      std::unique_lock lk(rec->mu);
      rec->cv.wait_for(lk, std::chrono::minutes(5), [&] { return rec->ready; });
    }
    state.PauseTiming();
    if (!rec->ready) {
      state.SkipWithError("the download did not finish");
      break;
    }
    worst_growth = std::max(worst_growth, static_cast<double>(bench::ProcStatus("VmHWM:") - before) / (1 << 20));
    // The last report is the one the finished check makes at once; the
    // spacing holds for the reports while the body streams.
    for (size_t i = 1; i + 1 < rec->progress.size(); ++i) {
      // With reports at 0, 100, 200 and 205 ms, the two gaps of 100 ms are compared and the final
      // 5 ms is left out.
      shortest_gap = std::min(
          shortest_gap, std::chrono::duration<double, std::milli>(rec->progress[i] - rec->progress[i - 1]).count());
    }
    events = static_cast<double>(rec->progress.size());
    // The service goes before its download folder, so the folder is not removed beneath a live
    // service.
    svc.reset();
    std::filesystem::remove_all(downloads);
    state.ResumeTiming();
  }
  state.counters["rss_growth_mib"] = worst_growth;
  state.counters["progress_gap_ms"] = shortest_gap;
  state.counters["progress_events"] = events;
  state.SetBytesProcessed(state.iterations() * size);
}
// Much of the run is spent waiting for other threads and the child process, which this thread's
// CPU time would not show; real time does.
BENCHMARK(BM_DownloadAndVerify200MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A 100 MiB package at 40 MiB/s: the reports while it streams, and the
// shortest gap between two of them.
void BM_ProgressSpacingAt40MiBps(benchmark::State& state) {
  // The file name below must match the one given its rate in StartServerChild. At 40 MiB/s the 100
  // MiB take about 2.5 s.
  const int64_t size = int64_t{100} << 20;
  const std::string file = BigFile(g_server.root + "/updates/prod/kestiva_9.2.0_amd64.deb", size);
  services::update::Artifact art{"kestiva_9.2.0_amd64.deb", FileSHA256(file), size, ""};
  Publish("v9.2.0", "linux-x86_64-deb", art);
  double shortest_gap = 1e9, events = 0;
  for (auto _ : state) {
    const std::string downloads = g_dir + "/dl-" + RandomHex(4);
    auto rec = std::make_shared<Recorder>();
    auto svc = PackageService(rec, downloads);
    if (auto st = svc->CheckNow(Context::Background()); !st || st->State != "available") {
      state.SkipWithError("the check did not offer the package");
      break;
    }
    if (auto st = svc->DownloadUpdate(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    // The lock is held while the reports are read, so Emit cannot append meanwhile. It is released
    // before the service is destroyed, so a late Emit is not left waiting for it.
    std::unique_lock lk(rec->mu);
    rec->cv.wait_for(lk, std::chrono::minutes(5), [&] { return rec->ready; });
    if (!rec->ready) {
      state.SkipWithError("the download did not finish");
      break;
    }
    for (size_t i = 1; i + 1 < rec->progress.size(); ++i) {
      shortest_gap = std::min(
          shortest_gap, std::chrono::duration<double, std::milli>(rec->progress[i] - rec->progress[i - 1]).count());
    }
    events = static_cast<double>(rec->progress.size());
    lk.unlock();
    svc.reset();
    std::filesystem::remove_all(downloads);
  }
  state.counters["progress_gap_ms"] = shortest_gap;
  state.counters["progress_events"] = events;
}
BENCHMARK(BM_ProgressSpacingAt40MiBps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PrivateCopyAndRecheck150MiB(benchmark::State& state) {
  const int64_t size = int64_t{150} << 20;
  // Lies outside the server's root, as this benchmark uses only local files. The digest is
  // computed once, before the timed loop.
  const std::string file = BigFile(g_dir + "/downloads/kestiva_9.1.0_amd64.deb", size);
  services::update::Artifact art{"kestiva_9.1.0_amd64.deb", FileSHA256(file), size, ""};
  for (auto _ : state) {
    const std::string copy = g_dir + "/copy-" + RandomHex(4);
    if (Error e = services::update::CopyNoFollow(file, copy, size)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    // Checks the copy, not the source, against the digest of the source, so a byte changed in
    // copying would show here.
    if (Error e = services::update::VerifyFile(copy, art)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    state.PauseTiming();
    // Removed untimed in each iteration, so no more than one 150 MiB copy takes up disk space.
    std::filesystem::remove(copy);
    state.ResumeTiming();
  }
  // Counts the file once per iteration, although its bytes are copied and then read again for the
  // check.
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_PrivateCopyAndRecheck150MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ManifestCheck(benchmark::State& state) {
  // Nothing is downloaded here, so the digest only needs the form of a real one, 64 hex digits,
  // and no file has to match it.
  services::update::Artifact art{"kestiva_9.0.0_amd64.deb", std::string(64, 'a'), 1000, ""};
  Publish("v9.0.0", "linux-x86_64-deb", art);
  // One service answers all 50 iterations, so the later ones measure a repeated check.
  auto svc = PackageService(std::make_shared<Recorder>(), g_dir + "/dl-check");
  for (auto _ : state) {
    auto st = svc->CheckNow(Context::Background());
    if (!st || st->State != "available") {
      state.SkipWithError("the check did not offer the package");
      break;
    }
  }
}
BENCHMARK(BM_ManifestCheck)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_ShellAudit30Files6MiB(benchmark::State& state) {
  // A static host of the shell: 30 files, 6 MiB in all.
  static std::map<std::string, std::string> files;
  // Filled once and kept, since the library may call this function more than once. Two small files
  // and 28 scripts of 210 KiB make 5,880 KiB, about 5.7 MiB.
  if (files.empty()) {
    std::mt19937_64 rng(11);
    files["index.html"] = "<!doctype html><script src=app.js></script>";
    files["sw.js"] = "self.addEventListener('fetch', () => {})";
    // Bounded by the size of the map: i = 0 gives app.js, and 1 to 27 give the chunks.
    for (int i = 0; files.size() < 30; ++i) {
      std::string body(210 * 1024, '\0');
      for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
      files[i == 0 ? "app.js" : "assets/chunk-" + std::to_string(i) + ".js"] = body;
    }
  }
  OrderedJson digests = OrderedJson::object();
  for (const auto& [name, body] : files) digests[name] = keys::Hex(keys::SHA256({body}));
  const std::string list =
      DumpJSON(OrderedJson{{"schema", 1}, {"kind", "kestiva-lumbet-shell"}, {"build", "b200"}, {"files", digests}});
  // Signs the very string the handler serves as manifest.json, for the same reason as in Publish.
  const std::string sig = encryption::Base64Encode(*keys::Ed25519Sign(g_seed, list));
  auto cert = testing::MakeTestCert(g_dir + "/shell-cert");
  if (!cert) return state.SkipWithError(cert.error().Message().c_str());
  net::HttpServerOptions o;
  o.tls_cert_file = cert->cert_file;
  o.tls_key_file = cert->key_file;
  // The handler holds list and sig by reference. srv is declared after them and so destroyed
  // first, which keeps both valid for as long as it answers.
  auto srv = net::HttpServer::Start(o, [&](net::ServerRequest& req, net::ResponseWriter& w) {
    // The prefix has 10 characters, so "/h/lumbet/sw.js" becomes "sw.js". The minimum keeps substr
    // from throwing on a shorter path, which ends up empty and gets index.html.
    std::string name = req.path.substr(std::min(req.path.size(), std::string("/h/lumbet/").size()));
    if (name.empty()) name = "index.html";
    const std::string* body = name == "manifest.json" ? &list : name == "manifest.json.sig" ? &sig : nullptr;
    if (!body) {
      auto it = files.find(name);
      if (it == files.end()) return w.SetStatus(404);
      body = &it->second;
    }
    Ignore(w.Write(*body));
  });
  if (!srv) return state.SkipWithError(srv.error().Message().c_str());
  struct Target final : services::shellaudit::ShellAuditTarget {
    std::optional<services::shellaudit::DeviceSync> DeviceSyncMode() override {
      return services::shellaudit::DeviceSync{"remote_hub", "h", ""};
    }
  };
  services::shellaudit::LumbetShellAuditService audit;
  audit.Target = std::make_shared<Target>();
  audit.PubKey = testing::ReleaseKeyOf(g_seed);
  // The port is known only once the server has started. The path must equal the prefix the handler
  // cuts off.
  const std::string base = "https://127.0.0.1:" + std::to_string((*srv)->port()) + "/h/lumbet/";
  audit.BaseURLFor = [base](const std::string&) { return base; };
  // The shared client settings plus the CA of the test certificate, without which the TLS
  // handshake with this server would fail.
  net::ClientOptions co = net::Transport();
  co.timeout = std::chrono::seconds(30);
  co.ca_file = cert->ca_file;
  audit.HTTPClient = net::Client(co);
  for (auto _ : state) {
    // A state other than "ok" ends the benchmark, so the time of an audit that stopped early is
    // not reported as a full one.
    auto info = audit.RunAndRecord(Context::Background());
    if (info.state != "ok") {
      state.SkipWithError(("audit: " + info.state + ": " + info.detail).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ShellAudit30Files6MiB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Static, so the folder lasts until the process exits, after the benchmarks are done with it.
  static testing::TempDir dir("update-bench");
  g_dir = dir.path();
  // Before any thread of this process starts.
  g_server = StartServerChild(g_dir + "/server");
  // Both servers are on loopback, which counts as a private address. It is set after the fork and
  // so holds for this process only.
  netguard::SetAllowPrivateForTesting(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

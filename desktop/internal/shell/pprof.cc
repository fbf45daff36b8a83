/*
 * Serves diagnostics of the running process over HTTP, on a loopback address and only when the
 * environment names one. startPprofIfAsked checks the address, writes a fresh token to a file and
 * then starts the server, whose handler compares the token before it looks at the path. For a CPU
 * profile, a timer raises SIGPROF, the signal handler stores program counters in a global array,
 * and CollectCPUProfile folds them into counts once the timer is off. That sampling state is
 * shared by the process, so g_busy admits one profile at a time.
 */
#include "desktop/internal/shell/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/netguard/netguard.h"

namespace kestiva::shell {
namespace {

constexpr int kSampleHz = 100;
constexpr size_t kMaxSamples = 1 << 18;  // 43 minutes at 100 Hz: more than any request asks
constexpr int kDefaultSeconds = 30;

// Sampling state shared with the SIGPROF handler: plain words and atomics
// only, so the handler does nothing that is unsafe in a signal.
std::atomic<bool> g_busy{false};    // a profile is being collected
std::atomic<bool> g_active{false};  // the handler records samples
// Ticks seen in this profile, including those that found g_pcs full, so a reader must cap it at
// kMaxSamples.
std::atomic<size_t> g_count{0};
// Static storage, because a signal handler must not allocate. Slots past the current count may
// still hold addresses of an earlier profile.
uintptr_t g_pcs[kMaxSamples];

// Runs on whichever thread the signal interrupts, possibly on several at once; fetch_add gives
// each run a slot of its own, so no lock is needed. Once the array is full, further samples are
// dropped.
void OnProfSignal(int, siginfo_t*, void* raw) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  const auto* uc = static_cast<const ucontext_t*>(raw);
#if defined(__x86_64__)
  uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  uintptr_t pc = 0;
  (void)uc;
#endif
  size_t i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxSamples) g_pcs[i] = pc;
}

// The handler stays installed once installed: a SIGPROF still pending when
// a profile ends must never meet the default action, which ends the process.
void InstallHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnProfSignal;
    // SA_SIGINFO passes the context that holds the program counter. SA_RESTART lets system calls
    // that support it resume after the signal, and SA_ONSTACK uses a thread's alternate signal
    // stack where it has one.
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, nullptr);
  });
}

// With hz 0 the value stays all zero, which disarms the timer. At 100 Hz the interval is 1000000 /
// 100 = 10000 microseconds of CPU time, summed over the process's threads, so an idle process gets
// hardly any ticks.
void SetTimer(int hz) {
  itimerval tv{};
  if (hz > 0) {
    tv.it_interval.tv_usec = 1000000 / hz;
    tv.it_value = tv.it_interval;
  }
  setitimer(ITIMER_PROF, &tv, nullptr);
}

// Words go out in this machine's own size and byte order.
void PutWord(std::string& out, uintptr_t w) { out.append(reinterpret_cast<const char*>(&w), sizeof w); }

// Reads until the stream ends and does not ask for a size, since files under /proc report 0. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsLoopback(const std::vector<uint8_t>& ip) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  if (std::memcmp(ip.data(), kMapped, 12) == 0) return ip[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

// Only splits: neither part is checked, and either may come out empty, as the host does for
// ":6060". "[::1]:6060" gives "::1" and "6060". Without brackets the last colon is taken as the
// port's, so "::1:6060" leaves the host "::1", whose own colons make it an error.
Error SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return Errorf("address %s: missing ']' in address", std::string(addr).c_str());
    if (end + 1 >= addr.size() || addr[end + 1] != ':') {
      return Errorf("address %s: missing port in address", std::string(addr).c_str());
    }
    *host = std::string(addr.substr(1, end - 1));
    *port = std::string(addr.substr(end + 2));
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Errorf("address %s: missing port in address", std::string(addr).c_str());
    }
    *host = std::string(addr.substr(0, colon));
    if (host->find(':') != std::string::npos) {
      return Errorf("address %s: too many colons in address", std::string(addr).c_str());
    }
    *port = std::string(addr.substr(colon + 1));
  }
  return {};
}

// Every thread of the process grouped by name, state and wait channel.
std::string ThreadsProfile() {
  std::map<std::string, int> groups;
  int total = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      // A thread can end while the directory is being read; its files then read as empty, and it
      // is still counted, with state '?'.
      std::string comm(TrimSpace(ReadFile(base + "/comm")));
      std::string stat = ReadFile(base + "/stat");
      std::string wchan(TrimSpace(ReadFile(base + "/wchan")));
      char state = '?';
      // The name in stat stands in parentheses and may itself hold spaces or a ')', so the search
      // starts from the end: in "7 (a) b) S 1" the state S is two characters after the last ')'.
      if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) state = stat[p + 2];
      // Two sleeping threads named worker with no wait channel share the key "worker [S]" and come
      // out as the line "2 worker [S]".
      groups[comm + " [" + state + (wchan.empty() || wchan == "0" ? "" : " " + wchan) + "]"]++;
      ++total;
    }
    closedir(dir);
  }
  std::string out = "threads: total " + std::to_string(total) + "\n";
  for (const auto& [key, n] : groups) out += std::to_string(n) + " " + key + "\n";
  return out;
}

// Gives an empty string when dladdr knows no name for the address. A plain C name does not
// demangle and is returned as it stands. The demangled text comes from malloc, so it is freed
// here; free accepts the null of a failed attempt.
std::string Symbolize(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_sname) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// The symbol lookup protocol of the profile tools: without addresses the
// count of symbols (any positive number says lookup works); with
// "0xADDR+0xADDR", one "0xADDR name" line per address that has a name.
std::string SymbolAnswer(std::string_view addrs) {
  if (addrs.empty()) return "num_symbols: 1\n";
  std::string out;
  while (!addrs.empty()) {
    size_t plus = addrs.find('+');
    std::string word(addrs.substr(0, plus));
    addrs = plus == std::string_view::npos ? std::string_view() : addrs.substr(plus + 1);
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the "0x" prefix select hexadecimal. Words that are empty, too large or followed
    // by other characters are skipped without an error, so "0x10+zz" looks up 0x10 alone.
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || errno != 0 || *end != '\0') continue;
    std::string name = Symbolize(static_cast<uintptr_t>(pc));
    if (name.empty()) continue;
    char head[32];
    std::snprintf(head, sizeof head, "%#llx ", pc);
    out += head + name + "\n";
  }
  return out;
}

// Writes beside the target and renames over it at the end, so a reader of path finds the old
// content or the whole new one, never a part. Each failure after the open removes the temporary
// file.
Error WriteSecretFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("write %s: %s", tmp.c_str(), std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than it was given; the loop goes on from done.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return Errorf("write %s: %s", tmp.c_str(), std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(tmp.c_str());
    return Errorf("write %s: %s", tmp.c_str(), std::strerror(errno));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Errorf("rename %s: %s", tmp.c_str(), std::strerror(e));
  }
  return {};
}

// The raw query without its "token=" part, the other parts joined by "+".
std::string WithoutToken(std::string_view query) {
  // "token=ab&0x10&0x20" becomes "0x10+0x20", the form that SymbolAnswer splits.
  std::string rest;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.rfind("token=", 0) == 0) continue;
    if (!rest.empty()) rest += '+';
    rest += part;
  }
  return rest;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading characters matched.
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void Answer(net::ResponseWriter& w, int status, std::string_view type, std::string_view body) {
  w.SetHeader("Content-Type", type);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  // A client that went away needs no answer.
  Ignore(w.Write(body));
}

net::Handler PprofHandler(std::string token) {
  return [token = std::move(token)](net::ServerRequest& r, net::ResponseWriter& w) {
    // Comes before the path check, so an unknown path without the token also answers 401, and no
    // profile is started for such a request.
    if (!SameToken(r.query.Get("token"), token)) {
      Answer(w, 401, "text/plain; charset=utf-8", "missing or wrong token\n");
      return;
    }
    constexpr std::string_view kPrefix = "/debug/pprof/";
    if (r.path.compare(0, kPrefix.size(), kPrefix) != 0) {
      Answer(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
    const std::string name = r.path.substr(kPrefix.size());
    // Each link on the index page carries the token, since the routes behind them ask for it
    // again.
    const std::string q = "?token=" + token;
    if (name.empty()) {
      Answer(w, 200, "text/html; charset=utf-8",
             "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>Types of profiles "
             "available:<br><a href=\"threads" + q + "\">threads</a><br><a href=\"cmdline" + q +
                 "\">cmdline</a><br><a href=\"profile" + q + "\">profile</a> (CPU, ?seconds=N)<br><a href=\"symbol" +
                 q + "\">symbol</a><br></body></html>\n");
    } else if (name == "threads") {
      Answer(w, 200, "text/plain; charset=utf-8", ThreadsProfile());
    } else if (name == "cmdline") {
      std::string cmd = ReadFile("/proc/self/cmdline");
      // The kernel ends every argument with a NUL. The last one is dropped; those between the
      // arguments stay as separators.
      if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
      Answer(w, 200, "text/plain; charset=utf-8", cmd);
    } else if (name == "symbol") {
      // A GET carries the addresses as the query itself, beside the token.
      std::string addrs = r.method == "POST" ? r.body : WithoutToken(r.raw_query);
      Answer(w, 200, "text/plain; charset=utf-8", SymbolAnswer(TrimSpace(addrs)));
    } else if (name == "profile") {
      int seconds = kDefaultSeconds;
      if (std::string s = r.query.Get("seconds"); !s.empty()) {
        char* end = nullptr;
        long v = std::strtol(s.c_str(), &end, 10);
        // The end check refuses "5x". A number too large for long is clamped by strtol and then
        // fails the upper bound.
        if (*end != '\0' || v <= 0 || v > 3600) {
          Answer(w, 400, "text/plain; charset=utf-8", "bad seconds\n");
          return;
        }
        seconds = static_cast<int>(v);
      }
      // Holds this request for the whole sampling time.
      auto prof = CollectCPUProfile(r.ctx, seconds);
      if (!prof) {
        Answer(w, 500, "text/plain; charset=utf-8", "Could not enable CPU profiling: " + prof.error().Message() + "\n");
        return;
      }
      // Set only after success, so that errors are not offered as a download, and before Answer,
      // which writes the body.
      w.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
      Answer(w, 200, "application/octet-stream", *prof);
    } else if (name == "trace") {
      Answer(w, 501, "text/plain; charset=utf-8", "execution traces are not available in this program\n");
    } else {
      Answer(w, 404, "text/plain; charset=utf-8", "Unknown profile\n");
    }
  };
}

}  // namespace

void PprofEndpoint::Stop() {
  if (server) Ignore(server->Stop(Duration::zero()));
  // Dropping the server makes a second Stop do nothing.
  server.reset();
}

Result<bool> PprofAddressAllowed(std::string_view addr) {
  std::string host, port;
  if (Error e = SplitHostPort(addr, &host, &port)) return Fail(e);
  if (host == "localhost") return true;
  return IsLoopback(netguard::ParseIP(host));
}

Result<std::string> CollectCPUProfile(const Context& ctx, int seconds) {
  // The exchange tests and claims the flag in one step. Release is declared only after it, so a
  // refused call cannot clear the flag of the profile that is running, while every later return
  // does clear its own.
  if (g_busy.exchange(true)) return Fail(Error::New("cpu profiling already in use"));
  struct Release {
    ~Release() { g_busy.store(false); }
  } release;
  // The order matters. The handler must be in place before the timer can raise a signal, and the
  // count is reset before g_active lets the handler store anything. At the end the timer stops
  // first, and a signal still pending then finds g_active false.
  InstallHandlerOnce();
  g_count.store(0);
  g_active.store(true);
  SetTimer(kSampleHz);
  // This waits by the clock while the ticks follow CPU time: one thread busy throughout gives
  // about 100 samples per second. A cancelled wait discards what was sampled.
  bool full = SleepFor(ctx, std::chrono::seconds(seconds));
  SetTimer(0);
  g_active.store(false);
  if (!full) return Fail(ctx.Err());

  const size_t n = std::min(g_count.load(), kMaxSamples);
  std::map<uintptr_t, uintptr_t> counts;
  // Equal addresses become one record: three hits at one pc are written as 3, 1, pc. A count here
  // is at least 1, so the 0 that starts the trailer cannot be taken for a record.
  for (size_t i = 0; i < n; ++i) counts[g_pcs[i]]++;
  std::string out;
  for (uintptr_t w : {0, 3, 0, 1000000 / kSampleHz, 0}) PutWord(out, w);
  for (const auto& [pc, count] : counts) {
    PutWord(out, count);
    PutWord(out, 1);
    PutWord(out, pc);
  }
  for (uintptr_t w : {0, 1, 0}) PutWord(out, w);
  out += ReadFile("/proc/self/maps");
  return out;
}

std::unique_ptr<PprofEndpoint> startPprofIfAsked(const std::string& data_dir, const version::EnvLookup& env) {
  const std::string addr = env("KESTIVA_PPROF_ADDR");
  if (addr.empty()) return nullptr;
  auto allowed = PprofAddressAllowed(addr);
  if (!allowed) {
    Logf("pprof: bad KESTIVA_PPROF_ADDR %s: %s", Quote(addr).c_str(), allowed.error().Message().c_str());
    return nullptr;
  }
  if (!*allowed) {
    Logf("pprof: refused %s — loopback addresses only", Quote(addr).c_str());
    return nullptr;
  }
  auto ep = std::make_unique<PprofEndpoint>();
  ep->token = RandomHex(16);
  ep->token_file = data_dir + "/pprof-token";
  // Written before the server starts, so the token can be read by the time a request can be
  // answered. If it cannot be written, nothing is served.
  if (Error e = WriteSecretFile(ep->token_file, ep->token + "\n")) {
    Logf("pprof: %s", e.Message().c_str());
    return nullptr;
  }
  std::string host, port;
  if (Error e = SplitHostPort(addr, &host, &port)) {
    Logf("pprof: bad KESTIVA_PPROF_ADDR %s: %s", Quote(addr).c_str(), e.Message().c_str());
    return nullptr;
  }
  net::HttpServerOptions opts;
  opts.host = host;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // An empty port would parse as 0 with nothing left over, hence its own test. A written 0 is
  // accepted and lets the system pick a free port.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    Logf("pprof: bad KESTIVA_PPROF_ADDR %s: invalid port %s", Quote(addr).c_str(), Quote(port).c_str());
    return nullptr;
  }
  opts.port = static_cast<uint16_t>(p);
  opts.header_timeout = std::chrono::seconds(5);
  opts.read_timeout = std::chrono::hours(1);  // a CPU profile may run for as long as it was asked to
  opts.max_body_bytes = 1 << 20;
  opts.log_prefix = "pprof: ";
  auto server = net::HttpServer::Start(opts, PprofHandler(ep->token));
  if (!server) {
    Logf("pprof: %s", server.error().Message().c_str());
    return nullptr;
  }
  ep->server = std::move(*server);
  // Names the file and not the token, which keeps the token out of the log. The address is shown
  // as configured, so a port of 0 appears as 0.
  Logf("pprof: serving on http://%s/debug/pprof/ (requests need ?token= with the token in %s)", addr.c_str(),
       ep->token_file.c_str());
  return ep;
}

}  // namespace kestiva::shell

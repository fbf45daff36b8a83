#include "desktop/internal/localsync/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::localsync {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A one-shot signal with the error it was fired with; waits on it also wake
// for a timer of the context's clock and for the context's end.
struct Supervisor::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  Error err;
  void Fire(Error e = {}) {
    {
      std::lock_guard lk(mu);
      if (fired) return;
      fired = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  void Poke() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  bool Fired() {
    std::lock_guard lk(mu);
    return fired;
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return fired; });
  }
};

namespace {

enum class Woke { kTimer, kSignal, kCancel };

// Waits for the first of: `d` on the context's clock (none when not
// positive), `sig` firing, the context ending.
Woke WaitFirst(const Context& ctx, Duration d, Supervisor::Run* sig) {
  auto due = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Timer> timer;
  if (d > Duration::zero()) {
    timer = ctx.clock().AfterFunc(d, [due, sig] {
      due->store(true);
      sig->Poke();
    });
  }
  CancelRegistration reg = ctx.OnCancel([sig] { sig->Poke(); });
  Woke how;
  {
    std::unique_lock lk(sig->mu);
    sig->cv.wait(lk, [&] { return sig->fired || ctx.Done() || due->load(); });
    how = ctx.Done() ? Woke::kCancel : sig->fired ? Woke::kSignal : Woke::kTimer;
  }
  if (timer) timer->Stop();
  reg.Stop();
  return how;
}

net::Client LoopbackClient(Duration timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.control = nullptr;  // only loopback addresses are ever asked
  o.max_idle_conns = 0;
  return net::Client(o);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "exited";
}

struct Child {
  pid_t pid = 0;
  int out = -1;
};

// Starts the program with no arguments in a process group of its own, its
// output into a pipe, and SIGTERM when this thread's process dies. An exec
// failure is reported here, not as an early exit.
Result<Child> Spawn(const std::string& bin, const std::vector<std::string>& env) {
  int out[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Fail(Errorf("pipe: %s", std::strerror(errno)));
  }
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], status[0], status[1]}) ::close(fd);
    return Fail(Errorf("fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(s, &dfl, nullptr);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(argv[0], argv, envp.data());
    int e = errno;
    ssize_t ignored = ::write(status[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(status[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    ::waitpid(pid, &st, 0);
    ::close(out[0]);
    return Fail(Error::New(std::strerror(child_errno)));
  }
  // The group exists before the parent signals it, whichever side runs first.
  ::setpgid(pid, pid);
  return Child{pid, out[0]};
}

}  // namespace

void LogChildOutput(const std::function<void(const std::string&)>& log, const std::string& prefix,
                    std::string_view chunk) {
  while (!chunk.empty() && (chunk.back() == '\n' || chunk.back() == '\r')) chunk.remove_suffix(1);
  size_t start = 0;
  while (start <= chunk.size()) {
    size_t nl = chunk.find('\n', start);
    std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!TrimSpace(piece).empty()) log(prefix + ": " + std::string(piece));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

bool PingHealth(const Context& ctx, const std::string& base_url, Duration timeout) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto r = LoopbackClient(timeout).Get(ctx, url + "/healthz");
  return r && r->status == 200;
}

Supervisor::Supervisor(Config cfg) : cfg_(std::move(cfg)) {}

Supervisor::~Supervisor() { StopWithin(Duration::zero()); }

void Supervisor::log(const std::string& line) {
  if (cfg_.Logger) {
    cfg_.Logger(line);
  } else {
    Logf("%s", line.c_str());
  }
}

void Supervisor::SetRelayConfig(const std::string& url, const std::string& id, const std::string& token) {
  std::lock_guard lk(mu_);
  cfg_.RelayURL = url;
  cfg_.RelayID = id;
  cfg_.RelayToken = token;
}

void Supervisor::OnHealthy(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_healthy_ = std::move(fn);
}

void Supervisor::OnAnswering(std::function<void(bool)> fn) {
  std::lock_guard lk(mu_);
  on_answering_ = std::move(fn);
}

SupervisorStatus Supervisor::Status() {
  std::lock_guard lk(mu_);
  SupervisorStatus s;
  s.state = state_;
  s.Running = pid_ != 0 || adopted_;
  s.Healthy = state_ == "healthy";
  s.BaseURL = base_url_;
  s.BinPath = bin_path_;
  s.PID = pid_;
  s.Restarts = restarts_;
  s.LastError = last_err_ ? last_err_.Message() : "";
  return s;
}

std::string Supervisor::BaseURL() {
  std::lock_guard lk(mu_);
  return base_url_;
}

std::string Supervisor::Token() {
  std::lock_guard lk(mu_);
  return token_;
}

void Supervisor::setError(const Error& err) {
  {
    std::lock_guard lk(mu_);
    last_err_ = err;
    if (state_ != "stopped") state_ = "error";
  }
  log("localsync: " + err.Message());
}

void Supervisor::clearAdopted() {
  std::lock_guard lk(mu_);
  adopted_ = false;
  token_.clear();
  if (state_ != "stopped") state_ = "starting";
}

void Supervisor::fireHealthy() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_healthy_;
  }
  if (fn) fn();
}

std::optional<FolderHolder> Supervisor::holder() {
  auto held = FolderLock::HeldBy(cfg_.DataDir + "/" + kHubLockFile);
  if (held) return *held;
  // Not known: the hub we would start tests the lock itself, and ends
  // when the folder is another's.
  log("localsync: " + held.error().Message());
  return std::nullopt;
}

void Supervisor::tellSilent(const FolderHolder& h, const std::string& url) {
  const std::string who = h.pid > 0 ? " (process " + std::to_string(h.pid) + ")" : "";
  Error err = Error::New("This computer's sync server" + who +
                         " is not answering. Kestiva uses it again once it answers, and starts a new one only once "
                         "it has ended.");
  std::function<void(bool)> fn;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    last_err_ = err;
    if (state_ != "stopped") state_ = "error";
    first = !std::exchange(silent_told_, true);
    fn = on_answering_;
  }
  if (!first) return;
  log("localsync: the kestiva-sync that holds " + cfg_.DataDir + who + (url.empty() ? "" : " at " + url) +
      " is not answering; waiting for it to answer again or to end, and starting no second one beside it");
  if (fn) fn(false);
}

void Supervisor::tellAnswering() {
  std::function<void(bool)> fn;
  {
    std::lock_guard lk(mu_);
    if (!std::exchange(silent_told_, false)) return;
    fn = on_answering_;
  }
  if (fn) fn(true);
}

bool Supervisor::trusted(const Context& ctx, const std::string& url) {
  if (!services::crossdevice::isLoopbackHost(url)) return false;
  if (!PingHealth(ctx, url, seconds(2))) return false;
  return LoopbackListenerOwnedBy(PortOf(url), ::geteuid());
}

Error Supervisor::Start(const Context& ctx) {
  std::lock_guard life(life_mu_);
  Config snapshot;
  {
    std::lock_guard lk(mu_);
    if (started_) return {};
    snapshot = cfg_;
  }
  auto bin = resolveServerBinary(snapshot);
  if (!bin) {
    Error missing = serverBinaryMissing(snapshot);
    {
      std::lock_guard lk(mu_);
      state_ = "unavailable";
      last_err_ = missing;
    }
    log("localsync: " + missing.Message() + "; local sync backend stays off");
    return {};
  }
  if (TrimSpace(snapshot.DataDir).empty()) {
    Error err = Error::New("localsync: DataDir is required");
    std::lock_guard lk(mu_);
    state_ = "error";
    last_err_ = err;
    return err;
  }
  std::error_code ec;
  std::filesystem::create_directories(snapshot.DataDir, ec);
  if (ec) {
    Error err = Errorf("create data dir: %s", ec.message().c_str());
    std::lock_guard lk(mu_);
    state_ = "error";
    last_err_ = err;
    return err;
  }
  if (task_.joinable()) task_.join();  // the task of an earlier start has ended
  auto [run_ctx, cancel] = WithCancel(ctx);
  auto done = std::make_shared<Run>();
  {
    std::lock_guard lk(mu_);
    bin_path_ = *bin;
    started_ = true;
    state_ = "starting";
    last_err_ = {};
    kill_grace_ = seconds(5);
    run_cancel_ = cancel;
    run_done_ = done;
  }
  task_ = std::thread([this, run_ctx = run_ctx, done] { supervise(run_ctx, done); });
  return {};
}

void Supervisor::StopWithin(Duration grace) {
  std::lock_guard life(life_mu_);
  CancelFunc cancel;
  std::shared_ptr<Run> done;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(run_cancel_);
    done = std::move(run_done_);
    run_cancel_ = nullptr;
    started_ = false;
    if (grace > Duration::zero()) kill_grace_ = grace;
  }
  if (cancel) cancel();
  if (done) done->Wait();
  if (task_.joinable()) task_.join();
  std::lock_guard lk(mu_);
  if (state_ != "unavailable") state_ = "stopped";
  pid_ = 0;
  token_.clear();
  adopted_ = false;
}

void Supervisor::supervise(Context ctx, std::shared_ptr<Run> done) {
  Duration delay = milliseconds(500);
  auto idle = std::make_shared<Run>();
  // Looks in a row at a held folder whose hub did not answer; as many as
  // an adopted hub may miss before it is said to be silent.
  constexpr int kQuietLooks = 3;
  int quiet = 0;
  bool lost = false;  // the hub in use just stopped answering: its lock is looked at first
  while (!ctx.Done()) {
    if (!std::exchange(lost, false) && adoptExisting(ctx)) {
      delay = milliseconds(500);
      quiet = kQuietLooks;
      lost = true;
      continue;
    }
    // Nothing answers for the folder. A hub that still holds it is waited
    // for; only a free folder gets a hub of ours.
    if (std::optional<FolderHolder> h = holder()) {
      if (++quiet >= kQuietLooks) {
        std::string url;
        if (auto ep = readEndpointFile(cfg_.DataDir)) url = "http://" + *ep;
        tellSilent(*h, url);
      }
      if (WaitFirst(ctx, seconds(2), idle.get()) == Woke::kCancel) break;
      continue;
    }
    quiet = 0;
    auto [healthy_for, exit_err] = runOnce(ctx);
    if (ctx.Done()) break;
    {
      std::lock_guard lk(mu_);
      ++restarts_;
      pid_ = 0;
      state_ = "starting";
    }
    Duration wait = healthy_for >= seconds(30) ? Duration(milliseconds(500)) : delay;
    log("localsync: kestiva-sync exited unexpectedly (" + (exit_err ? exit_err.Message() : std::string("<nil>")) +
        "); restarting in " + FormatDuration(wait));
    if (WaitFirst(ctx, wait, idle.get()) == Woke::kCancel) break;
    delay = std::min<Duration>(wait * 2, seconds(30));
  }
  done->Fire();
}

bool Supervisor::adoptExisting(const Context& ctx) {
  auto endpoint = readEndpointFile(cfg_.DataDir);
  if (!endpoint) return false;
  const std::string url = "http://" + *endpoint;
  // Only a hub on this computer that runs as this user gets our trust: the
  // file could name any host, and any account can listen on a loopback port.
  if (!trusted(ctx, url)) return false;
  auto token = readTokenFile(cfg_.DataDir);
  {
    std::lock_guard lk(mu_);
    adopted_ = true;
    base_url_ = url;
    pid_ = 0;
    if (!token) {
      last_err_ = Errorf("adopted kestiva-sync at %s but read %s: %s", url.c_str(), kTokenFile,
                         token.error().Message().c_str());
      if (state_ != "stopped") state_ = "error";
    } else {
      token_ = *token;
      last_err_ = {};
      if (state_ != "stopped") state_ = "healthy";
    }
  }
  log("localsync: a kestiva-sync already serves " + cfg_.DataDir + " at " + url +
      "; using it instead of starting a second");
  if (token) fireHealthy();
  tellAnswering();
  auto idle = std::make_shared<Run>();
  int failures = 0;
  while (failures < 3) {
    if (WaitFirst(ctx, seconds(2), idle.get()) == Woke::kCancel) {
      clearAdopted();
      return true;
    }
    failures = PingHealth(ctx, url, seconds(2)) ? 0 : failures + 1;
  }
  clearAdopted();
  log("localsync: the adopted kestiva-sync at " + url + " stopped answering");
  return true;
}

std::pair<Duration, Error> Supervisor::runOnce(const Context& ctx) {
  Config snapshot;
  std::string bin;
  {
    std::lock_guard lk(mu_);
    snapshot = cfg_;
    bin = bin_path_;
  }
  // The hub picks its own free port and writes it to its endpoint file, so
  // no other process can take a port between our choice and its listen. A
  // file left by an earlier run must not be mistaken for the new one.
  const std::string listen = "127.0.0.1:0";
  ::unlink((snapshot.DataDir + "/" + kEndpointFile).c_str());
  auto child = Spawn(bin, childEnv(snapshot, listen, ProcessEnvironment()));
  if (!child) {
    Error err = Errorf("start %s: %s", bin.c_str(), child.error().Message().c_str());
    setError(err);
    return {Duration::zero(), err};
  }
  const pid_t pid = child->pid;
  {
    std::lock_guard lk(mu_);
    pid_ = pid;
    state_ = "starting";
  }
  log("localsync: started kestiva-sync pid=" + std::to_string(pid) + " addr=" + listen + " dataDir=" +
      snapshot.DataDir);
  // Output lines go to the log as they come; the reader ends at the pipe's
  // end and owns nothing the supervisor frees.
  std::thread([fd = child->out, logger = cfg_.Logger] {
    auto sink = [&](const std::string& line) {
      if (logger) {
        logger(line);
      } else {
        Logf("%s", line.c_str());
      }
    };
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      LogChildOutput(sink, "kestiva-sync", std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  }).detach();
  auto exited = std::make_shared<Run>();
  std::thread waiter([pid, exited] {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    exited->Fire(Error::New(r < 0 ? std::string(std::strerror(errno)) : ExitText(st)));
  });

  // Health: the endpoint file names the port once the hub listens.
  std::optional<TimePoint> healthy_at;
  {
    Duration interval = milliseconds(200);
    const Duration timeout = snapshot.HealthTimeout > Duration::zero() ? snapshot.HealthTimeout : seconds(15);
    const TimePoint deadline = ctx.clock().Now() + timeout;
    bool deadline_passed = false;
    for (;;) {
      std::string url;
      if (auto ep = readEndpointFile(snapshot.DataDir)) url = "http://" + *ep;
      if (!url.empty() && trusted(ctx, url)) {
        std::lock_guard lk(mu_);
        base_url_ = url;
        healthy_at = ctx.clock().Now();
        break;
      }
      Duration wait = interval;
      if (!deadline_passed) wait = std::min(interval, std::max<Duration>(deadline - ctx.clock().Now(), Duration(1)));
      Woke w = WaitFirst(ctx, wait, exited.get());
      if (w == Woke::kCancel) break;
      if (w == Woke::kSignal) {
        setError(Error::New("kestiva-sync exited before it became healthy"));
        break;
      }
      if (!deadline_passed && ctx.clock().Now() >= deadline) {
        deadline_passed = true;
        setError(Error::New("kestiva-sync health check timed out after " + FormatDuration(timeout) +
                            "; still waiting"));
        interval = seconds(1);
      }
    }
  }
  if (healthy_at) {
    auto token = readTokenFile(snapshot.DataDir);
    const Error token_err = token ? Error() : Errorf("read %s: %s", kTokenFile, token.error().Message().c_str());
    std::string url;
    {
      std::lock_guard lk(mu_);
      url = base_url_;
      last_err_ = token_err;
      if (token) token_ = *token;
      if (state_ != "stopped") state_ = "healthy";
    }
    if (token_err) log("localsync: " + token_err.Message());
    log("localsync: healthy at " + url);
    if (token) fireHealthy();
    tellAnswering();
  }
  // Until it exits, or we are told to stop it.
  std::shared_ptr<Timer> kill_timer;
  if (WaitFirst(ctx, Duration::zero(), exited.get()) == Woke::kCancel) {
    Duration grace;
    {
      std::lock_guard lk(mu_);
      grace = kill_grace_ > Duration::zero() ? kill_grace_ : seconds(5);
    }
    ::kill(-pid, SIGTERM);
    // The escalation runs on a real clock: the context that timed the
    // child has ended, and a stop must finish however its clock is driven.
    kill_timer = RealClock().AfterFunc(grace, [pid, exited] {
      if (!exited->Fired()) ::kill(-pid, SIGKILL);
    });
    exited->Wait();
    std::lock_guard lk(mu_);
    pid_ = 0;
    token_.clear();
  }
  waiter.join();
  if (kill_timer) kill_timer->Stop();
  Error exit_err;
  {
    std::lock_guard lk(exited->mu);
    exit_err = exited->err;
  }
  Duration healthy_for = healthy_at ? ctx.clock().Now() - *healthy_at : Duration::zero();
  return {healthy_for, exit_err};
}

}  // namespace kestiva::localsync

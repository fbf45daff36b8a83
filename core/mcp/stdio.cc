// The standard-streams transport; see stdio.h.
//
// Threads. One reader per client is the only reader of the child's output
// and the only one to hand answers to waiting calls; a second thread copies
// the child's standard error into a bounded buffer and drops the rest, so
// the child never blocks on it. Both poll an eventfd besides their pipe, so
// the destructor can always stop and join them, even when some process that
// escaped the child's group still holds the pipes open. Writers poll too:
// a child that stops reading cannot hold a call past its deadline, nor
// Close behind a blocked write.
#include "core/mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mcp/internal.h"

extern char** environ;

namespace kestiva::mcp {

namespace {

const Error kEOF = Error::New("EOF");
const Error kClosedClient = Error::New("mcp: stdio client is closed");

Error Errno(std::string_view what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

void CloseFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void Signal(int efd) {
  uint64_t one = 1;
  if (efd >= 0) Ignore(::write(efd, &one, sizeof one));
}

// Milliseconds until ctx's deadline for poll(), capped so that a
// cancellation without a deadline is seen within a short while too.
int PollMillis(const Context& ctx) {
  int ms = 200;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().Now()).count();
    if (left < ms) ms = left < 0 ? 0 : static_cast<int>(left);
  }
  return ms;
}

// Writes all of data to a non-blocking pipe, waiting for room while ctx
// lives and `stop` is not signalled. SIGPIPE is held back in this thread
// for the write, so a child that has gone costs an EPIPE, not the process.
Error WriteAll(int fd, int stop, std::string_view data, const Context& ctx) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      int e = errno;
      if (e == EPIPE) {
        // Take the SIGPIPE this write raised before the mask is lifted.
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
      }
      err = Errno("write", e);
      break;
    }
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    int r = ::poll(fds, 2, PollMillis(ctx));
    if (r < 0 && errno != EINTR) {
      err = Errno("poll", errno);
      break;
    }
    if (fds[1].revents & POLLIN) {
      err = kClosedClient;
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The child's environment: the program's own less KESTIVA_* and less every
// name the connector sets, then the connector's variables.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (name.starts_with("KESTIVA_")) continue;
    if (env.count(std::string(name))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Slot {
  bool filled = false;
  Result<Json> outcome = Json(nullptr);
};

}  // namespace

struct StdioClient::State {
  StdioOptions options;
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int close_efd = -1;  // signalled by Close: writers give up
  int stop_efd = -1;   // signalled at destruction: the threads end
  std::thread reader;
  std::thread stderr_copier;

  std::atomic<int64_t> next_id{0};
  std::atomic<uint64_t> written{0};
  std::mutex write_mu;  // held for one whole write; guards stdin_fd

  mutable std::mutex mu;  // guards pending, closed, read_done, read_err
  std::condition_variable cv;
  std::map<int64_t, std::shared_ptr<Slot>> pending;
  bool closed = false;
  bool read_done = false;
  Error read_err;

  mutable std::mutex stderr_mu;  // guards stderr_buf, stderr_done
  std::condition_variable stderr_cv;
  std::string stderr_buf;
  bool stderr_done = false;

  std::mutex reap_mu;  // guards reaped
  bool reaped = false;

  void Deliver(int64_t id, Result<Json> outcome) {
    {
      std::lock_guard lk(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // abandoned, or never issued
      it->second->outcome = std::move(outcome);
      it->second->filled = true;
      pending.erase(it);
    }
    cv.notify_all();
  }

  void EndReading(Error why) {
    std::map<int64_t, std::shared_ptr<Slot>> old;
    {
      std::lock_guard lk(mu);
      read_err = why;
      read_done = true;
      old.swap(pending);
      for (auto& [id, slot] : old) {
        slot->outcome = Fail(Wrap("mcp: stdio connection closed", why));
        slot->filled = true;
      }
    }
    cv.notify_all();
  }

  void Line(std::string_view line) {
    line = TrimSpace(line);
    if (line.empty()) return;
    auto env = internal::DecodeEnvelope(line);
    // Log lines a server prints on its output, notifications and the
    // server's own requests (which get no answer) are passed over.
    if (!env || !env->ID || !env->Method.empty()) return;
    int64_t id = *env->ID;
    Deliver(id, internal::ResultFrom(std::move(*env), id, ""));
  }

  void ReadLoop() {
    std::string buf;
    char chunk[64 * 1024];
    Error why = kEOF;
    for (;;) {
      pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stop_efd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        why = Errno("poll", errno);
        break;
      }
      if (fds[1].revents & POLLIN) {
        why = kClosedClient;
        break;
      }
      ssize_t n = ::read(stdout_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        why = Errno("read", errno);
        break;
      }
      if (n == 0) {
        // The child's output ended, most likely with the child. Give its
        // last words on standard error a moment to arrive, so that the
        // calls failed below can be explained by StderrLog.
        std::unique_lock lk(stderr_mu);
        stderr_cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return stderr_done; });
        break;
      }
      size_t scan = buf.size();
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', scan)) != std::string::npos; scan = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Line(line);
        start = nl + 1;
      }
      buf.erase(0, start);
      if (buf.size() > kMaxBodyBytes) {
        why = Error::New("mcp: a line from the server is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
        break;
      }
    }
    EndReading(why);
  }

  void CopyStderr() {
    CopyStderrLoop();
    {
      std::lock_guard lk(stderr_mu);
      stderr_done = true;
    }
    stderr_cv.notify_all();
  }

  void CopyStderrLoop() {
    char chunk[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{stderr_fd, POLLIN, 0}, {stop_efd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      ssize_t n = ::read(stderr_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (n == 0) return;
      std::lock_guard lk(stderr_mu);
      size_t room = kMaxStderrBytes - stderr_buf.size();
      stderr_buf.append(chunk, std::min(room, static_cast<size_t>(n)));
    }
  }

  // Waits up to `limit` for the child to exit by itself; true when it has.
  bool WaitExit(Duration limit, const Context& ctx) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int ms = std::min<int64_t>(left.count(), 50);
      if (ctx.Done()) return false;
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) return true;
    }
  }

  // Kills whatever is left of the child's group (while the unreaped child
  // still holds the group's id) and reaps the child; once only.
  void KillAndReap() {
    std::lock_guard lk(reap_mu);
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

  void CloseInput() {
    Signal(close_efd);
    std::lock_guard lk(write_mu);
    CloseFD(stdin_fd);
  }
};

Result<std::shared_ptr<StdioClient>> StdioClient::Spawn(const Context& ctx, const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::map<std::string, std::string>& env,
                                                        StdioOptions options) {
  std::string cmd(TrimSpace(command));
  if (cmd.empty()) return Fail(Error::New("mcp: stdio command is empty"));
  if (Error e = ctx.Err()) return Fail(e);
  if (cmd.find('\0') != std::string::npos) return Fail(Error::New("mcp: start " + Quote(cmd) + ": NUL in the command"));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return Fail(Error::New("mcp: start " + Quote(cmd) + ": NUL in an argument"));
  }
  for (const auto& [k, v] : env) {
    if (!ValidName(k) || v.find('\0') != std::string::npos) {
      return Fail(Error::New("mcp: start " + Quote(cmd) + ": environment variable " + Quote(k) + " is not valid"));
    }
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Wrap("mcp: stdin pipe", Errno("pipe", errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    Error e = Errno("pipe", errno);
    CloseFD(in[0]);
    CloseFD(in[1]);
    return Fail(Wrap("mcp: stdout pipe", e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    Error e = Errno("pipe", errno);
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) CloseFD(*fd);
    return Fail(Wrap("mcp: stderr pipe", e));
  }
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFD(*fd);
  };

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing else of this program (database files, sockets) reaches the
  // server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_list = ChildEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{cmd};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cmd.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Fail(Wrap("mcp: start " + Quote(cmd), Errno("exec", rc)));
  }
  CloseFD(in[0]);
  CloseFD(out[1]);
  CloseFD(err[1]);

  auto s = std::make_shared<State>();
  s->options = options;
  s->pid = pid;
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  s->stdin_fd = in[1];
  s->stdout_fd = out[0];
  s->stderr_fd = err[0];
  SetNonBlocking(s->stdin_fd);
  SetNonBlocking(s->stdout_fd);
  SetNonBlocking(s->stderr_fd);
  s->close_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->stop_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->reader = std::thread([st = s.get()] { st->ReadLoop(); });
  s->stderr_copier = std::thread([st = s.get()] { st->CopyStderr(); });
  return std::shared_ptr<StdioClient>(new StdioClient(s));
}

StdioClient::~StdioClient() {
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }
  s_->CloseInput();
  s_->KillAndReap();
  Signal(s_->stop_efd);
  if (s_->reader.joinable()) s_->reader.join();
  if (s_->stderr_copier.joinable()) s_->stderr_copier.join();
  for (int* fd : {&s_->pidfd, &s_->stdout_fd, &s_->stderr_fd, &s_->close_efd, &s_->stop_efd}) CloseFD(*fd);
}

std::string StdioClient::StderrLog() const {
  std::lock_guard lk(s_->stderr_mu);
  return s_->stderr_buf;
}

bool StdioClient::Dead() const {
  std::lock_guard lk(s_->mu);
  return s_->read_done;
}

pid_t StdioClient::pid() const { return s_->pid; }

uint64_t StdioClient::MessagesWritten() const { return s_->written; }

namespace {

// Writes one message; the caller's context bounds a write that waits for a
// child that does not read.
Error WriteMessage(StdioClient::State& s, const internal::Envelope& env, const Context& ctx) {
  std::string line = internal::EncodeEnvelope(env);
  line += '\n';
  std::lock_guard wl(s.write_mu);
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return kClosedClient;
  }
  if (s.stdin_fd < 0) return kClosedClient;
  if (Error e = WriteAll(s.stdin_fd, s.close_efd, line, ctx)) {
    if (e.SameAs(kClosedClient)) return e;
    return Wrap("mcp: write to stdin", e);
  }
  s.written++;
  return {};
}

}  // namespace

Error StdioClient::notify(const Context& ctx, const std::string& method, Json params) {
  internal::Envelope env;
  env.Method = method;
  env.Params = std::move(params);
  auto [cctx, cancel] = WithTimeout(ctx, s_->options.call_timeout);
  Error e = WriteMessage(*s_, env, cctx);
  cancel();
  return e;
}

Result<Json> StdioClient::roundTrip(const Context& ctx, const std::string& method, Json params) {
  State& s = *s_;
  {
    std::lock_guard lk(s.mu);
    if (s.read_done) return Fail(Wrap("mcp: stdio connection closed", s.read_err));
  }
  int64_t id = ++s.next_id;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(s.mu);
    s.pending[id] = slot;
  }
  auto [cctx, cancel] = WithTimeout(ctx, s.options.call_timeout);
  auto done = [&] { cancel(); };
  internal::Envelope env;
  env.ID = id;
  env.Method = method;
  env.Params = std::move(params);
  if (Error e = WriteMessage(s, env, cctx)) {
    std::lock_guard lk(s.mu);
    s.pending.erase(id);
    done();
    return Fail(e);
  }
  auto reg = cctx.OnCancel([&s] {
    { std::lock_guard lk(s.mu); }
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return slot->filled || s.read_done || cctx.Done(); });
  // An answer already in is taken before the end of the connection.
  if (slot->filled) {
    Result<Json> out = std::move(slot->outcome);
    lk.unlock();
    done();
    return out;
  }
  if (s.read_done) {
    Error why = s.read_err;
    lk.unlock();
    done();
    return Fail(Wrap("mcp: " + method + ": connection closed", why));
  }
  s.pending.erase(id);
  lk.unlock();
  Error why = cctx.Err();
  done();
  return Fail(Wrap("mcp: " + method, why));
}

Result<ServerInfo> StdioClient::Initialize(const Context& ctx) {
  auto raw = roundTrip(ctx, "initialize", internal::InitializeParams(kDefaultClientName, kDefaultClientVersion));
  if (!raw) return Fail(raw.error());
  auto info = internal::ParseInitializeResult(*raw);
  if (!info) return Fail(info.error());
  if (Error e = notify(ctx, "notifications/initialized", Json::object())) {
    return Fail(Wrap("mcp: notifications/initialized", e));
  }
  return info;
}

Result<std::vector<Tool>> StdioClient::ListTools(const Context& ctx) {
  return internal::ListToolsWith(
      [&](const std::string& method, Json params) { return roundTrip(ctx, method, std::move(params)); });
}

Result<ToolResult> StdioClient::CallTool(const Context& ctx, const std::string& name, std::string_view args) {
  auto params = internal::ToolCallParams(name, args);
  if (!params) return Fail(params.error());
  auto raw = roundTrip(ctx, "tools/call", std::move(*params));
  if (!raw) return Fail(raw.error());
  return internal::ParseToolCallResult(*raw);
}

Error StdioClient::Close(const Context& ctx) {
  State& s = *s_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return {};
    s.closed = true;
  }
  // A well-behaved server exits at the end of its input.
  s.CloseInput();
  if (!s.WaitExit(s.options.close_grace, ctx)) {
    Debugf("mcp: stdio server %d ignored the end of its input; killing its group", static_cast<int>(s.pid));
  }
  s.KillAndReap();
  return {};
}

}  // namespace kestiva::mcp

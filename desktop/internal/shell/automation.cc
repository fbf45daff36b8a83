/*
 * Lets a local program of the same user run JavaScript in the app's page over a Unix socket, one
 * JSON line per request and one per answer. StartAutomationIfAsked builds the evaluator and hands
 * it to Automation::Listen, whose thread accepts one client at a time and parses its lines. The
 * evaluator posts each body to the main thread through EvaluateInPageAsync and blocks the socket
 * thread until the page answers, the time is up or the door closes. AutomationClient is the other
 * end of the same protocol. The door must be destroyed before the App it drives.
 */
#include "desktop/internal/shell/automation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/base/log.h"
#include "core/netguard/netguard.h"
#include "desktop/internal/shell/app.h"

namespace kestiva::shell {
namespace {

// A request without "timeout_ms" gets the default; a longer wish is cut to the maximum.
constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr auto kMaxTimeout = std::chrono::minutes(10);

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// The folder must be the user's alone: anyone else who could reach the
// socket could act as the user in the page.
Error CheckPrivateFolder(const std::string& dir) {
  // lstat does not follow links, so a symbolic link to a good folder is refused as not a
  // directory.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Errno("folder " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::New("folder " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return Error::New("folder " + dir + " is not owned by the current user");
  // Any bit for group or others refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (st.st_mode & 077) return Error::New("folder " + dir + " is open to other users (it must be mode 0700)");
  return {};
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below that of sun_path, so that the zero-filled address keeps a terminating
  // NUL after the copy.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail(Error::New("socket path is empty or too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Asks the kernel who opened the connection, as a second check beside the folder and socket modes.
// A failed query counts as another user.
bool SamePeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return; without it SIGPIPE could end the whole program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Answer(const Result<Json>& r) {
  Json out = r ? Json{{"ok", true}, {"value", *r}} : Json{{"ok", false}, {"error", r.error().Message()}};
  // The newline ends the message: RoundTrip reads up to it.
  return DumpJSON(out) + "\n";
}

// Reads one request and turns it into a body and a timeout.
Result<std::pair<std::string, std::chrono::milliseconds>> ParseRequest(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j) return Fail(Error::New("request is not JSON"));
  if (!j->is_object() || !j->contains("body") || !(*j)["body"].is_string()) {
    return Fail(Error::New("request needs a string \"body\""));
  }
  std::chrono::milliseconds timeout = kDefaultTimeout;
  if (auto t = j->find("timeout_ms"); t != j->end()) {
    // Checked like a bound method's integer: a fraction is refused, never
    // truncated; anything above the cap (also beyond 64 bits) is the cap.
    const Error bad = Error::New("\"timeout_ms\" must be a positive whole number");
    if (!t->is_number()) return Fail(bad);
    const double d = t->get<double>();
    if (!(d > 0) || std::trunc(d) != d) return Fail(bad);
    auto ms = ExactInteger<int64_t>(*t);
    // The cap is 600000 ms: 1500 stays 1500 and 900000 becomes 600000, while 0, -5 and 2.5 were
    // refused above.
    const std::chrono::milliseconds cap = kMaxTimeout;
    timeout = ms && *ms < cap.count() ? std::chrono::milliseconds(*ms) : cap;
  }
  return std::make_pair((*j)["body"].get<std::string>(), timeout);
}

}  // namespace

// May be called from any thread, since the work goes through Post; done then runs on the main
// thread. The arguments are copied into the job because the caller may have returned by then.
// Values in args must be strings or numbers, and each number reaches the script as a double.
void EvaluateInPageAsync(App& app, const std::string& body, const Json& args, const std::string& world,
                         std::function<void(Result<Json>)> done) {
  app.Post([&app, body, args, world, done = std::move(done)]() mutable {
    // Without a view, done is dropped uncalled, so a caller that waits needs a time limit of its
    // own.
    if (!app.WebView()) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (auto& [k, v] : args.items()) {
      GVariant* gv =
          v.is_string() ? g_variant_new_string(v.get<std::string>().c_str()) : g_variant_new_double(v.get<double>());
      g_variant_builder_add(&b, "{sv}", k.c_str(), gv);
    }
    using Done = std::function<void(Result<Json>)>;
    // The text runs as the body of an async function, so it uses "return" to give a value, and a
    // returned promise is awaited. An empty world name means the page's own script world.
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(app.WebView()), body.c_str(), -1, g_variant_builder_end(&b),
        world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer user) {
          // Takes back the heap copy made for the user pointer below, so it is freed however this
          // callback ends.
          std::unique_ptr<Done> done(static_cast<Done*>(user));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          Result<Json> result = Json(nullptr);
          if (err) {
            result = Fail(Error::New(err->message));
            g_error_free(err);
          } else {
            // undefined has no JSON form, so it keeps the null set above.
            char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            if (text) result = ParseJSON(text);
            g_free(text);
          }
          if (v) g_object_unref(v);
          (*done)(std::move(result));
        },
        new Done(std::move(done)));
  });
}

// The folder is checked before anything in it is touched, and the thread starts last, when every
// field it uses is set. On an early return the destructor closes whatever was opened.
Result<std::unique_ptr<Automation>> Automation::Listen(const std::string& path, Evaluator eval) {
  auto addr = SocketAddress(path);
  if (!addr) return Fail(addr.error());
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path and lives in the current folder.
  if (dir.empty()) dir = ".";
  if (Error err = CheckPrivateFolder(dir)) return Fail(err);
  // Only a socket may be replaced: a stale one from an earlier run.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Error::New(path + " exists and is not a socket"));
    ::unlink(path.c_str());
  }
  std::unique_ptr<Automation> a(new Automation());
  a->path_ = path;
  a->eval_ = std::move(eval);
  a->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (a->listen_fd_ < 0) return Fail(Errno("socket"));
  if (::bind(a->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return Fail(Errno("bind"));
  // The folder is closed to others, so the moment before the mode is set
  // gives nobody a way in.
  if (::chmod(path.c_str(), 0600) != 0) {
    // The message is built before the unlink, which may change errno.
    Error err = Errno("chmod");
    ::unlink(path.c_str());
    return Fail(err);
  }
  if (::listen(a->listen_fd_, 4) != 0) {
    Error err = Errno("listen");
    ::unlink(path.c_str());
    return Fail(err);
  }
  // Wakes the thread from polls that have no timeout. Nothing reads the counter back, so once
  // written it stays readable and both Serve and ServeClient see it.
  a->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (a->wake_fd_ < 0) {
    ::unlink(path.c_str());
    return Fail(Errno("eventfd"));
  }
  // The raw pointer stays valid because the destructor joins the thread before the object goes.
  a->thread_ = std::thread([p = a.get()] { p->Serve(); });
  return a;
}

// The order matters: the flag ends a running evaluation, the write ends a blocked poll, and only
// after the join are the descriptors closed, since the thread uses them until then.
Automation::~Automation() {
  stopping_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Automation::Serve() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between poll and accept; the loop just polls again.
    if (fd < 0) continue;
    if (SamePeerUser(fd)) ServeClient(fd);
    ::close(fd);
  }
}

// Lines already buffered are answered in order before the socket is read again. If "A\nB" arrives
// in one read, A is answered and B waits for its newline.
void Automation::ServeClient(int fd) {
  std::string buf;
  while (!stopping_.load()) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      // Checked before each read, so buf never grows past the limit by more than one chunk.
      if (buf.size() > kMaxRequestBytes) {
        WriteAll(fd, Answer(Fail(Error::New("request too long"))));
        return;
      }
      // The listening socket is watched too, so that a second client hears "busy" while this one
      // is idle. During an evaluation it waits in the backlog.
      pollfd fds[3] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // The client first: one that has gone makes room for a client that
      // connected meanwhile, which must not be sent away as busy.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // The client closed or failed; an unfinished line is dropped.
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (fds[2].revents & POLLIN) {
        // One driver at a time: a second one is told so and let go.
        int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (other >= 0) {
          WriteAll(other, Answer(Fail(Error::New("busy: another client is connected"))));
          ::close(other);
        }
      }
      continue;
    }
    // The newline can arrive in the very chunk that crosses the limit, which the check above does
    // not see.
    if (nl > kMaxRequestBytes) {
      WriteAll(fd, Answer(Fail(Error::New("request too long"))));
      return;
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    auto req = ParseRequest(line);
    // A malformed request gets an error answer and the connection stays open; only an overlong one
    // ends it.
    Result<Json> result = req ? eval_(req->first, req->second, stopping_) : Result<Json>(Fail(req.error()));
    if (!WriteAll(fd, Answer(result))) return;
  }
}

// Null means either not asked for or failed to start; a failure is only logged, and the app runs
// on without the door.
std::unique_ptr<Automation> StartAutomationIfAsked(App& app) {
  const char* path = std::getenv(kAutomationSocketEnv);
  if (!path || !*path) return nullptr;
  auto eval = [&app](const std::string& body, std::chrono::milliseconds timeout,
                     const std::atomic<bool>& stopping) -> Result<Json> {
    struct State {
      std::mutex mu;  // guards done, result
      std::condition_variable cv;
      bool done = false;
      Result<Json> result = Json(nullptr);
    };
    // Shared with the callback, because the page may answer after this wait has given up; the late
    // result then lands in a state that is still alive.
    auto st = std::make_shared<State>();
    EvaluateInPageAsync(app, body, Json::object(), "", [st](Result<Json> r) {
      std::lock_guard lk(st->mu);
      st->result = std::move(r);
      st->done = true;
      st->cv.notify_all();
    });
    // Checked in short steps so that closing the door never waits for a
    // page that will not answer.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(st->mu);
    while (!st->done) {
      if (stopping.load()) return Fail(Error::New("the program is closing"));
      if (std::chrono::steady_clock::now() >= until) return Fail(Error::New("the page did not answer in time"));
      // An answer wakes the wait at once through the condition variable; the 100 ms only bound how
      // late a stop or the time limit is noticed.
      st->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    return st->result;
  };
  auto door = Automation::Listen(path, std::move(eval));
  if (!door) {
    Logf("automation: not started: %s", door.error().Message().c_str());
    return nullptr;
  }
  Logf("automation: listening on %s", path);
  // Only the exact value "1" counts, and only once the door is listening. The switches are not
  // turned back here when the door closes.
  if (const char* v = std::getenv(kAutomationPrivateServersEnv); v && std::string_view(v) == "1") {
    netguard::SetAllowPrivateForTesting(true);
    // What a hub run under its test switch counts as servers on the
    // internet (the checks made for the hub's sake).
    netguard::SetTestPublicAddressesForTesting(true);
    Logf("automation: connections to private and loopback servers are allowed for this run");
  }
  return std::move(*door);
}

// Retries every 50 ms, so a client may start before the program has opened its socket. At least
// one attempt is made, even with a wait of zero.
Result<std::unique_ptr<AutomationClient>> AutomationClient::Connect(const std::string& path,
                                                                    std::chrono::milliseconds wait) {
  auto addr = SocketAddress(path);
  if (!addr) return Fail(addr.error());
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Each attempt takes a new socket, as the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errno("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      return std::unique_ptr<AutomationClient>(new AutomationClient(fd));
    }
    Error err = Errno("connect " + path);
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until) return Fail(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

AutomationClient::~AutomationClient() { ::close(fd_); }

Result<std::string> AutomationClient::RoundTrip(const std::string& line, std::chrono::milliseconds wait) {
  // A door that refused us (busy, too long) may have answered and closed
  // before the line was all out: its answer is still worth reading.
  Error send_error;
  if (!WriteAll(fd_, line + "\n")) send_error = Errno("send");
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string reply = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return reply;
    }
    // After a failed send, only an answer that has already begun to arrive is worth waiting for;
    // with nothing to read, the send error is returned at once.
    if (send_error && buffered_.empty()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return Fail(send_error);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error::New("no answer in time"));
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // On a timeout the loop goes round once more and the check of the time left reports it.
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // An earlier send error says more than the closed connection that followed it.
    if (n <= 0) return Fail(send_error ? send_error : Error::New("the connection closed"));
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

// A timeout of zero or less is refused by the door and comes back as an error. For 30 s the client
// itself waits 35 s.
Result<Json> AutomationClient::Run(const std::string& body, std::chrono::milliseconds timeout) {
  Json req{{"body", body}, {"timeout_ms", timeout.count()}};
  // The door's own bound comes first; this one only catches a door that
  // went away.
  auto line = RoundTrip(DumpJSON(req), timeout + std::chrono::seconds(5));
  if (!line) return Fail(line.error());
  auto reply = ParseJSON(*line);
  if (!reply || !reply->is_object()) return Fail(Error::New("the door answered something that is not JSON"));
  // A success without a "value" reads as null.
  if (reply->value("ok", false)) return reply->contains("value") ? (*reply)["value"] : Json(nullptr);
  return Fail(Error::New(reply->value("error", std::string("the page refused the request"))));
}

}  // namespace kestiva::shell

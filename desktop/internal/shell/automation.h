// The automation door: lets a test driver or a benchmark drive the running
// program's page the way a user would, without a browser driver. Off unless
// the program is started with KESTIVA_AUTOMATION_SOCKET naming a UNIX socket
// path.
//
// Whoever reaches the socket can run script in the page and so act as the
// user, so the door is kept as narrow as a test allows:
// - the socket's folder must exist, be a real folder owned by the user and
//   closed to group and others (mode 0700 or tighter), else the door stays
//   shut and the refusal is logged;
// - the socket is made with mode 0600 and only peers of the same user are
//   served (SO_PEERCRED);
// - one client at a time: a second connection is answered "busy" and closed;
// - a request is one line of at most kMaxRequestBytes; longer lines end the
//   connection;
// - requests and answers are never logged.
//
// Protocol, one JSON object per line each way:
//   request: {"body": "<async function body>", "timeout_ms": 30000}
//   answer:  {"ok": true, "value": <the body's result as JSON>}
//            {"ok": false, "error": "<why>"}
// The body runs as an async function in the page's own script world, as the
// window harness's EvalInPage does; "timeout_ms" (default 30 s, at most 10
// minutes) bounds the wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::shell {

class App;

inline constexpr char kAutomationSocketEnv[] = "KESTIVA_AUTOMATION_SOCKET";
// With the door open and this set to "1", connections to private and
// loopback servers are allowed, so a test can point an account at its own
// IMAP and SMTP servers. Ignored while the door is shut.
inline constexpr char kAutomationPrivateServersEnv[] = "KESTIVA_AUTOMATION_ALLOW_PRIVATE_SERVERS";
// With the door open, a whole number of milliseconds (may be negative):
// the clock that stamps this desktop's changes for the other devices runs
// that far ahead of the wall clock, so a test can play a desktop whose
// clock is wrong. Ignored while the door is shut.
inline constexpr char kAutomationClockLeadEnv[] = "KESTIVA_AUTOMATION_CLOCK_LEAD_MS";
// With the door open, a factor from 0.01 to 1: every wait of a queued mail
// change before its next try, of a mail session before it connects again
// and of a new connection before its first full look at the mailbox is
// that much shorter, so a test walks the whole schedule quickly.
// Ignored while the door is shut.
inline constexpr char kAutomationRetryPaceEnv[] = "KESTIVA_AUTOMATION_RETRY_PACE";
// With the door open and this set to "1", the matching of mail the sync
// server gave with the mail server's copies (after "Sign in on this
// computer…") holds its write open, the rows' addresses written but not
// yet committed, until a change of the user waits for the database (at most
// 20 s), so that a test can make a change in the middle of the matching.
// The log says when it holds and when it goes on. Ignored while the door
// is shut.
inline constexpr char kAutomationHoldMatchingEnv[] = "KESTIVA_AUTOMATION_HOLD_MATCHING";
inline constexpr size_t kMaxRequestBytes = 1 << 20;

// Runs body as an async function in the page (args as named parameters:
// strings and numbers) and calls done with its result as JSON, on the main
// thread. `world` names the script world; empty is the page's own. Call from
// any thread; done is never called when the main loop is not running or the
// window has no view yet, so a caller bounds its own wait.
void EvaluateInPageAsync(App& app, const std::string& body, const Json& args, const std::string& world,
                         std::function<void(Result<Json>)> done);

class Automation {
 public:
  // Runs one request body; answers its value or an error. May block up to
  // the request's timeout; `stopping` turns true when the door is closing.
  using Evaluator = std::function<Result<Json>(const std::string& body, std::chrono::milliseconds timeout,
                                               const std::atomic<bool>& stopping)>;

  // Checks the folder of path (see above), makes the socket and starts
  // serving on a thread of its own. A stale socket left at path by an
  // earlier run is replaced.
  static Result<std::unique_ptr<Automation>> Listen(const std::string& path, Evaluator eval);
  // Stops serving, closes the connection in progress and removes the
  // socket.
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  const std::string& path() const { return path_; }

 private:
  Automation() = default;
  void Serve();
  void ServeClient(int fd);

  std::string path_;
  Evaluator eval_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: written once to stop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The program's door: reads kAutomationSocketEnv and, when set, opens the
// door over app's page. Null when the variable is unset or the door was
// refused (the reason is logged). Call after the App is made, before Run;
// keep the result until Run returns.
std::unique_ptr<Automation> StartAutomationIfAsked(App& app);

// The driver's side: one connection to a door.
class AutomationClient {
 public:
  // Connects to the socket at path, trying again until `wait` has passed
  // (the program may still be starting).
  static Result<std::unique_ptr<AutomationClient>> Connect(const std::string& path, std::chrono::milliseconds wait);
  ~AutomationClient();
  AutomationClient(const AutomationClient&) = delete;
  AutomationClient& operator=(const AutomationClient&) = delete;

  // Runs body in the page; the page's error, a timeout or a closed
  // connection is an error.
  Result<Json> Run(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends one raw line and answers the raw reply line (tests of the door).
  Result<std::string> RoundTrip(const std::string& line, std::chrono::milliseconds wait);

 private:
  explicit AutomationClient(int fd) : fd_(fd) {}
  int fd_;
  std::string buffered_;
};

}  // namespace kestiva::shell

// Driving the built `kestiva` program from a GoogleTest test: starting it in
// the environment program_env.h prepares, and acting on its page through the
// automation door the way a user would (typing into fields, clicking,
// pressing keys, polling until the page shows a state). Header-only, like
// program_env.h, so every program test shares one copy.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/frontend/e2e/wait_until.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::e2e {

// A started program and the door's connection to it.
struct RunningProgram {
  std::unique_ptr<testing::Process> process;
  std::unique_ptr<shell::AutomationClient> client;
};

// What the program logs once it has taken a retry pace
// (shell::kAutomationRetryPaceEnv).
inline constexpr char kDeskPacedLine[] = "automation: mail changes are tried again and mail sessions connect again";

// Starts program (the environment must already be prepared) with its
// output appended to log_file and connects to its door at door_path. A
// program that was stopped may leave its socket behind; the new one
// replaces it. A program that ends before its door opens fails the start
// at once, with how it ended and what it printed.
inline Result<RunningProgram> StartProgram(const std::string& program, const std::string& door_path,
                                           const std::string& log_file,
                                           std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  RunningProgram out;
  auto process = testing::Process::Start({program}, testing::ProcessIO{false, false, log_file});
  if (!process) return Fail(process.error());
  out.process = std::move(*process);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto client = shell::AutomationClient::Connect(door_path, std::chrono::milliseconds(500));
    if (client) {
      out.client = std::move(*client);
      return out;
    }
    if (out.process->Exited()) {
      int status = out.process->Stop();
      return Fail(Error::New("the program ended before its door opened (" +
                             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status))) +
                             "):\n" + testing::ReadFileTail(log_file)));
    }
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(Error::New("the program's door at " + door_path + " did not open within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                             " s (last: " + client.error().Message() + "):\n" + testing::ReadFileTail(log_file)));
    }
  }
}

// Starts program with every wait before a change, a send or a session is
// tried again at `pace` (shell::kAutomationRetryPaceEnv, for this start
// only), once it has said that it took that pace.
inline Result<RunningProgram> StartPacedProgram(const std::string& program, const std::string& door_path,
                                                const std::string& log_file, const std::string& pace) {
  ::setenv(shell::kAutomationRetryPaceEnv, pace.c_str(), 1);
  auto started = StartProgram(program, door_path, log_file);
  ::unsetenv(shell::kAutomationRetryPaceEnv);
  if (!started) return started;
  if (!WaitUntil("the program to say it retries at the test's pace", std::chrono::seconds(30),
                 [&] { return ReadWholeFile(log_file).find(kDeskPacedLine) != std::string::npos; },
                 [&] { return testing::ReadFileTail(log_file); })) {
    return Fail(Error::New("the program never said it retries at the test's pace:\n" + testing::ReadFileTail(log_file)));
  }
  return started;
}

// SIGTERM, as a session's end sends it, and the wait for the exit (killed
// after `grace`).
inline void StopProgram(RunningProgram& p, std::chrono::milliseconds grace = std::chrono::seconds(20)) {
  p.client.reset();
  if (p.process) p.process->Stop(grace);
  p.process.reset();
}

// Polls cond until it holds or `wait` has passed; its last answer. The
// caller says what it waited for and shows what it saw (or uses WaitUntil).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds wait) {
  return PollUntil(wait, cond, std::chrono::milliseconds(100));
}

// What to show when the page never reaches a state or the program ends
// badly: every sanitizer report the program printed, whole (its standard
// error goes to its log file once logging is up, so they are looked for in
// log_file and in each of its log files), then the tail of its output
// (log_file) and of each of its log files.
inline std::string ProgramLogs(const std::string& log_file, const std::string& data_dir) {
  std::vector<std::string> logs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir + "/logs", ec)) logs.push_back(e.path().string());
  std::string out;
  auto reports_of = [&out](const std::string& file) {
    if (const std::string reports = testing::SanitizerReports(file); !reports.empty()) {
      out += "sanitizer reports in " + file + ":\n" + reports;
    }
  };
  reports_of(log_file);
  for (const std::string& file : logs) reports_of(file);
  out += "program stderr:\n" + testing::ReadFileTail(log_file);
  for (const std::string& file : logs) out += "\n" + file + ":\n" + testing::ReadFileTail(file, 8192);
  return out;
}

// A program test's main after InitGoogleTest: a temporary root prepared by
// PrepareProgramEnv (root and door receive its paths), a private X server
// and session bus, and the tests run inside them.
inline int RunProgramTests(const char* name, std::string& root, std::string& door,
                           const std::string& screen = "1920x1200x24") {
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  testing::TempDir dir(name);
  root = dir.path();
  door = PrepareProgramEnv(root);
  if (!shell::StartPrivateXServer(screen)) {
    std::fprintf(stderr, "%s: could not start Xvfb\n", name);
    return 1;
  }
  int result = 1;
  if (auto bus = StartPrivateSessionBus(root); !bus) {
    std::fprintf(stderr, "%s: %s\n", name, bus.error().Message().c_str());
  } else {
    result = RUN_ALL_TESTS();
  }
  shell::StopPrivateXServer();
  return result;
}

// What the first-run form asks for a password account whose servers are
// entered by hand (nothing is published for a test's domain).
struct AccountForm {
  std::string address, password;
  std::string imap_host = "127.0.0.1";
  uint16_t imap_port = 0;
  std::string smtp_host = "127.0.0.1";
  uint16_t smtp_port = 0;
};

// Presses keys as the keyboard does (through the X server, not events made
// up in the page), so the window and the web engine handle them as they
// handle a person's: Tab moves focus, and each key carries the time it was
// pressed.
inline void RealKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> argv = {"/usr/bin/xdotool", "key", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto p = testing::Process::Start(argv, testing::ProcessIO{false, false, ""});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Wait(std::chrono::seconds(30))) << "xdotool did not end";
  EXPECT_EQ((*p)->Stop(), 0);
}

class ProgramDriver {
 public:
  static constexpr auto kWait = std::chrono::seconds(60);

  // logs answers what to print when the page never reaches a state (the
  // program's output and log files).
  explicit ProgramDriver(std::function<std::string()> logs = {}) : logs_(std::move(logs)) {}

  // The connection to use from now on (a restarted program has a new one).
  void Attach(shell::AutomationClient* client) { client_ = client; }

  // Runs body (an async function body) in the page; a page that is
  // (re)loading answers an error.
  Result<Json> Eval(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    if (!client_) return Fail(Error::New("no program to drive"));
    return client_->Run(body, timeout);
  }

  // Runs body in the page, which must not fail.
  void Do(const std::string& body) const {
    auto r = Eval(body + "; return true;");
    ASSERT_TRUE(r) << body << ": " << r.error().Message();
  }

  // Polls probe (answering null until the page is in the wanted state) and
  // answers its first other result; null after `wait`, with a failure that
  // shows the page's text and the logs.
  Json WaitFor(const std::string& probe, std::chrono::milliseconds wait = kWait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string last = "no answer";
    while (std::chrono::steady_clock::now() < until) {
      auto got = Eval(probe);
      if (got && !got->is_null()) return *got;
      last = got ? got->dump() : got.error().Message();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto text = Eval("return document.body.innerText.slice(0, 2000);");
    ADD_FAILURE() << "the page never reached the state of: " << probe << "\n(last: " << last << ")\npage text:\n"
                  << (text ? text->dump() : text.error().Message()) << "\n"
                  << (logs_ ? logs_() : std::string());
    return Json();
  }

  // Types into the first element matching selector as a user does, once
  // the page shows it: the field gets the text and its input event.
  void Type(const std::string& selector, const std::string& text) const {
    ASSERT_TRUE(Shows(selector)) << "nothing to type into: " << selector;
    auto r = Eval("const el = document.querySelector(" + Json(selector).dump() +
                  ");"
                  "if (!el) throw new Error('no element ' + " +
                  Json(selector).dump() +
                  ");"
                  "el.focus(); el.value = " +
                  Json(text).dump() +
                  ";"
                  "el.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    ASSERT_TRUE(r) << selector << ": " << r.error().Message();
  }

  // Clicks the first element matching selector, once the page shows it.
  void Click(const std::string& selector) const {
    ASSERT_TRUE(Shows(selector)) << "nothing to click: " << selector;
    auto r = Eval("const el = document.querySelector(" + Json(selector).dump() +
                  ");"
                  "if (!el) throw new Error('no element'); el.click(); return true;");
    ASSERT_TRUE(r) << selector << ": " << r.error().Message();
  }

  // Whether the page shows an element matching selector within kWait (a
  // page that has not drawn it yet, or is loading, is waited for); the wait
  // that runs out fails with the page's text.
  bool Shows(const std::string& selector) const {
    return WaitFor("return document.querySelector(" + Json(selector).dump() + ") ? true : null;") == true;
  }

  // Clicks the button whose text is `text` inside the element scope names,
  // once it is there and enabled.
  void ClickButton(const std::string& scope, const std::string& text) const {
    Json done = WaitFor("const b = [...document.querySelectorAll(" + Json(scope + " button").dump() +
                        ")].find((x) => x.textContent.trim() === " + Json(text).dump() +
                        " && !x.disabled); if (!b) return null; b.focus(); b.click(); return true;");
    ASSERT_EQ(done, true) << scope << " / " << text;
  }

  // Clicks the button as ClickButton does, for a click that ends (or
  // restarts) the program: the click is dispatched after the page's answer
  // has left, since a process that ends inside the click takes the answer
  // with it. Whatever the door says after that is not waited for; the
  // caller waits for what the end leads to (the process gone, a new one).
  void ClickButtonThatEndsTheProgram(const std::string& scope, const std::string& text) const {
    const std::string find = "const b = [...document.querySelectorAll(" + Json(scope + " button").dump() +
                             ")].find((x) => x.textContent.trim() === " + Json(text).dump() + " && !x.disabled);";
    ASSERT_EQ(WaitFor(find + " return b ? true : null;"), true) << scope << " / " << text;
    auto r = Eval(find + " if (!b) return false; b.focus(); setTimeout(() => b.click(), 0); return true;");
    if (r) {
      ASSERT_EQ(*r, true) << scope << " / " << text << ": the button went before it was clicked";
    }
  }

  // A key pressed with the focus where it is.
  void Press(const std::string& key) const {
    auto r = Eval(
        "const t = document.activeElement ?? document.body;"
        "t.dispatchEvent(new KeyboardEvent('keydown', { key: " +
        Json(key).dump() + ", bubbles: true, cancelable: true })); return true;");
    ASSERT_TRUE(r) << key << ": " << r.error().Message();
  }

  // At a start on a data folder without an account the first-run form is
  // filled in for `form`; on one with an account the panes show. Returns
  // once either is done.
  void SignInIfAsked(const AccountForm& form) const {
    Json state = WaitFor(
        "if (document.querySelector('form.add-account')) return 'form';"
        "if (document.querySelector('.panes')) return 'panes'; return null;");
    if (state == "form") AddAccountThroughTheForm(form);
  }

  // Opens a new message and fills in the recipient, the subject and the
  // text as a user types them.
  void WriteNewMessage(const std::string& to, const std::string& subject, const std::string& text) const {
    ClickButton(".titlebar", "New message");
    ASSERT_EQ(WaitFor("return document.querySelector('.composer .editor-text') ? true : null;"), true);
    auto typed = Eval(
        "const c = document.querySelector('.composer');"
        "const type = (el, t) => { el.focus(); el.value = t; el.dispatchEvent(new Event('input', { bubbles: true "
        "})); };"
        "type(c.querySelector('.recipients input'), " +
        Json(to + ",").dump() + "); type(c.querySelector('input.subject'), " + Json(subject).dump() +
        ");"
        "const ed = c.querySelector('.editor-text'); ed.focus();"
        "const sel = getSelection(); sel.selectAllChildren(ed); sel.collapseToStart();"
        "document.execCommand('insertText', false, " +
        Json(text).dump() + "); return true;");
    ASSERT_TRUE(typed) << typed.error().Message();
  }

  // Drops the file at `path` on the open composer, as the window hands a
  // file dragged onto it to the page, and waits for the composer to list it
  // by `name`.
  void DropFileOnComposer(const std::string& path, const std::string& name, size_t size) const {
    auto dropped = Eval(
        "const t = document.querySelector('.composer')?.dataset.fileDropTarget;"
        "if (!t) throw new Error('no drop target');"
        "window.kestiva.__dispatch('kestiva:files-dropped', JSON.stringify({ files: " +
        Json::array({Json{{"path", path}, {"name", name}, {"size", size}}}).dump() + ", target: t })); return true;");
    ASSERT_TRUE(dropped) << dropped.error().Message();
    ASSERT_EQ(WaitFor("return document.querySelector('.composer .compose-files li .file')?.textContent || null;"),
              name);
  }

  // Fills in and submits the first-run form: the address and password
  // first, then the servers once the form opens them for editing.
  void AddAccountThroughTheForm(const AccountForm& a) const {
    Type("form.add-account input[name=address]", a.address);
    Type("form.add-account input[name=password]", a.password);
    Click("form.add-account button[type=submit]");
    WaitFor("return document.querySelector('form.add-account fieldset.servers:not([disabled])') ? true : null;");
    Type("form.add-account input[name=imap_host]", a.imap_host);
    Type("form.add-account input[name=imap_port]", std::to_string(a.imap_port));
    Type("form.add-account input[name=smtp_host]", a.smtp_host);
    Type("form.add-account input[name=smtp_port]", std::to_string(a.smtp_port));
    Click("form.add-account button[type=submit]");
  }

 private:
  shell::AutomationClient* client_ = nullptr;
  std::function<std::string()> logs_;
};

// What a suite of one program reads of it, under the suite's root (set by
// its main): the program's data folder, its logs and its database.
template <const std::string& Root>
struct OneProgramFiles {
  static std::string DataDir() { return Root + "/kestiva"; }
  static std::string Logs() { return ProgramLogs(Root + "/program.err", DataDir()); }
  static int64_t Query(const std::string& sql) { return QueryProgramNumber(DataDir() + "/kestiva.db", sql); }
  static std::string QueryText(const std::string& sql) { return QueryOne(DataDir() + "/kestiva.db", sql); }
};

// A program a test started, and the driver on its window.
struct DrivenProgram {
  RunningProgram run;
  std::unique_ptr<ProgramDriver> driver;
};

// Starts program (its waits between tries at `pace`, StartPacedProgram;
// "" for its own waits), attaches a driver that shows `logs` where the page
// never reaches a state, and fills in the first-run form for `form` where
// the window asks for an account.
inline Result<DrivenProgram> StartSignedIn(const std::string& program, const std::string& door_path,
                                           const std::string& log_file, std::function<std::string()> logs,
                                           const AccountForm& form, const std::string& pace = "") {
  auto started = pace.empty() ? StartProgram(program, door_path, log_file)
                              : StartPacedProgram(program, door_path, log_file, pace);
  if (!started) return Fail(started.error());
  DrivenProgram out{std::move(*started), std::make_unique<ProgramDriver>(std::move(logs))};
  out.driver->Attach(out.run.client.get());
  out.driver->SignInIfAsked(form);
  return out;
}

}  // namespace kestiva::e2e

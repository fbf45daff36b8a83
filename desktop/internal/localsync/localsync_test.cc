/*
 * Runs the code that installs, starts, registers, upgrades and supervises the sync hub against
 * real files and processes, and checks the files, log lines and recorded calls it leaves. The
 * outside parties are scripted: a shell script stands for systemctl, a local HTTP server gives the
 * relay's answers, and a small hub program is steered by environment variables and marker files.
 * Those variables reach the hub by inheritance, so they have to be set before the start and
 * removed again before another test runs. Where waits would be long, the supervisor takes its time
 * from a fake clock that the test moves, while the polling helper keeps real time.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/sqlite/sqlite.h"
#include <sqlite3.h>
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "desktop/internal/localsync/adopt.h"
#include "desktop/internal/localsync/relay.h"
#include "desktop/internal/localsync/service.h"
#include "desktop/internal/localsync/supervisor.h"
#include "desktop/internal/localsync/upgrade.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::localsync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A file that cannot be read gives an empty string, the same as an empty file, so a test can poll
// for a file that does not exist yet.
std::string Slurp(const std::string& p) {
  auto t = ReadFileText(p);
  return t ? *t : "";
}
// Replaces the whole content and creates missing parent folders. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the mode is set, and the
// explicit chmod keeps the umask from deciding the mode.
void Put(const std::string& p, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}
// The limit is real time, also in tests whose supervisor runs on a fake clock. The condition may
// have side effects, and several callers move that clock inside it, so it runs once per 5 ms step
// and once more at the end.
bool Eventually(const std::function<bool()>& cond, milliseconds limit = milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

// A log that tests can read while the code under test writes it.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so the Lines has to outlive whatever
  // logs into it; the tests declare it before the supervisor for that reason.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  // Hands out a copy, so callers can walk the lines without holding the lock while the supervisor
  // goes on logging.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return lines;
  }
  bool has(const std::string& part) {
    for (const auto& l : snapshot()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(EnvTest, ManagedPairsFollowTheirConditions) {
  struct Case {
    const char* name;
    Config cfg;
    std::vector<std::string> present, absent;
  };
  Config base;
  base.DataDir = "/d";
  std::vector<Case> cases;
  {
    // Google has an id without a secret and Microsoft a secret without an id; in both directions
    // the half that is set must stay out of the environment.
    Config c = base;
    c.GoogleClientID = "gid";
    c.MicrosoftClientSecret = "msecret";
    cases.push_back({"half pairs add nothing", c, {}, {"KESTIVA_GOOGLE_CLIENT_ID", "KESTIVA_MICROSOFT_CLIENT_SECRET"}});
  }
  {
    // The id and token are left unset here, yet both variables must be present with empty values.
    Config c = base;
    c.RelayURL = "https://relay.example";
    cases.push_back({"relay URL brings id and token even when empty", c,
                     {"KESTIVA_RELAY_URL=https://relay.example", "KESTIVA_RELAY_ID=", "KESTIVA_RELAY_TOKEN="}, {}});
  }
  {
    Config c = base;
    c.MicrosoftClientID = "mid";
    c.MicrosoftClientSecret = "ms";
    c.service = ManagedService{"systemd", "kestiva-sync.service", "/u"};
    cases.push_back({"systemd and microsoft", c,
                     {"KESTIVA_MANAGED_SERVICE=systemd", "KESTIVA_MANAGED_SERVICE_FILE=/u",
                      "KESTIVA_MICROSOFT_CLIENT_ID=mid", "KESTIVA_MICROSOFT_CLIENT_SECRET=ms"},
                     {}});
  }
  for (const auto& c : cases) {
    // The inherited list holds one ordinary variable, two managed names with foreign values and an
    // entry without an equals sign. The managed names must be dropped, the relay token even in the
    // cases that configure no relay, while the ordinary variable and the odd entry pass through
    // unchanged.
    auto env = childEnv(c.cfg, "127.0.0.1:0",
                        {"PATH=/bin", "KESTIVA_SYNC_ADDR=9.9.9.9:1", "KESTIVA_RELAY_TOKEN=leaked", "NOEQUALS"});
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    EXPECT_TRUE(has("PATH=/bin") && has("NOEQUALS")) << c.name;
    EXPECT_TRUE(has("KESTIVA_SYNC_ADDR=127.0.0.1:0")) << c.name;
    EXPECT_FALSE(has("KESTIVA_SYNC_ADDR=9.9.9.9:1") || has("KESTIVA_RELAY_TOKEN=leaked")) << c.name;
    // When no managed service is configured the child is told that it runs as a subprocess.
    if (c.cfg.service.kind.empty()) { EXPECT_TRUE(has("KESTIVA_MANAGED_SERVICE=subprocess")) << c.name; }
    for (const auto& p : c.present) EXPECT_TRUE(has(p)) << c.name << ": " << p;
    for (const auto& a : c.absent) {
      // A match at position 0 means the entry begins with the name and its equals sign, so the
      // variable is caught whatever its value is.
      for (const auto& e : env) EXPECT_NE(e.rfind(a + "=", 0), 0u) << c.name << ": " << a;
    }
  }
}

TEST(EnvTest, ChildOutputBecomesLinesWithoutBlankPieces) {
  std::vector<std::string> got;
  // Splitting at the line breaks gives "a", "", " b " and "". The empty pieces go, but spaces
  // inside a piece stay, which is why the second line has two spaces after the colon.
  LogChildOutput([&](const std::string& l) { got.push_back(l); }, "kestiva-sync", "a\n\n b \n");
  EXPECT_EQ(got, (std::vector<std::string>{"kestiva-sync: a", "kestiva-sync:  b "}));
}

TEST(UnitTest, HostilePathsAndValuesRoundTripAndSecretsStayOutOfTheUnit) {
  kestiva::testing::TempDir dir("unit");
  Config c;
  // The paths and values carry quotes, backslashes, percent signs and dollar signs, which systemd
  // gives a meaning of their own in units. If one were left unescaped, reading the unit back would
  // give another value than went in.
  c.DataDir = dir.path() + "/data with \"quotes\" %h $HOME\\x";
  c.RelayURL = "https://relay.example/%i";
  c.RelayID = "hub-1";
  c.RelayToken = "t$k\"en\\%";
  c.GoogleClientID = "gid";
  c.GoogleClientSecret = "g$ecret";
  const std::string bin = dir.path() + "/my bin/kes\"tiva %n $PATH";
  Put(bin, "#!/bin/sh\n", 0755);
  const std::string env_path = dir.path() + "/kestiva-sync.env";
  auto r = renderUnit(c, bin, dir.path() + "/kestiva-sync.service", env_path);
  ASSERT_OK(r);
  EXPECT_EQ(r->unit.find("t$k"), std::string::npos);
  EXPECT_EQ(r->unit.find("g$ecret"), std::string::npos);
  EXPECT_NE(r->unit.find("# kestiva-sync sha256: "), std::string::npos);
  // The environment file has to be on disk before the unit is parsed, because the parser follows
  // the unit to it for the token; the unit text itself does not contain that secret. Put's default
  // mode of 0600 is what makes the file acceptable here.
  Put(env_path, r->env_file);
  InstalledService s = parseSystemdUnit(r->unit);
  EXPECT_EQ(s.BinPath, bin);
  EXPECT_EQ(s.DataDir, c.DataDir);
  EXPECT_EQ(s.RelayURL, c.RelayURL);
  EXPECT_EQ(s.RelayID, c.RelayID);
  EXPECT_EQ(s.RelayToken, c.RelayToken);
  // Another account's (or a group-writable) secrets file is not believed.
  ::chmod(env_path.c_str(), 0666);
  EXPECT_EQ(parseSystemdUnit(r->unit).RelayToken, "");

  // A line break would end the line and let the rest stand as a directive or variable of its own.
  // Rendering therefore fails for control characters, in a secret as well as in the program path,
  // instead of trying to escape them.
  for (auto bad : {std::string("a\nExecStartPre=/bin/evil"), std::string("tab\there")}) {
    Config b = c;
    b.RelayToken = bad;
    EXPECT_FALSE(renderUnit(b, bin, "/u", env_path)) << bad;
    EXPECT_FALSE(renderUnit(c, bin + bad, "/u", env_path)) << bad;
  }
  // A hand-written unit: unquoted program, an Environment value that is not
  // a valid literal.
  InstalledService h = parseSystemdUnit(
      "[Service]\nExecStart=/usr/bin/kestiva-sync --flag\nEnvironment=\"KESTIVA_SYNC_DATA_DIR=/x\\q\"\n");
  // An unquoted program ends at the first space, so the flag is not taken as part of the path.
  EXPECT_EQ(h.BinPath, "/usr/bin/kestiva-sync");
  // The backslash pair in this source is one backslash, so the text between the quotes comes back
  // exactly as written although \q is not a known escape.
  EXPECT_EQ(h.DataDir, "/x\\q");
}

// A systemctl that records its arguments and fails those listed in a file.
struct FakeSystemctl {
  kestiva::testing::TempDir dir{"systemctl"};
  // Built from dir, which is declared first and so is initialised first; swapping the two members
  // would use a folder that does not exist yet.
  std::string path = dir.path() + "/systemctl";
  // The script appends its arguments as one line to "calls" and exits with 1 when the same whole
  // line stands in "fail". The awk step removes just the first matching line, so an entry is used
  // up by one call, and a call listed twice fails twice and then succeeds.
  FakeSystemctl() {
    Put(path,
        "#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$*\" >> \"$d/calls\"\n"
        "if [ -f \"$d/fail\" ] && grep -qxF -e \"$*\" \"$d/fail\"; then\n"
        "  awk -v l=\"$*\" '!x && $0 == l {x = 1; next} 1' \"$d/fail\" > \"$d/fail.new\"; mv \"$d/fail.new\" \"$d/fail\"\n"
        "  exit 1\nfi\nexit 0\n",
        0755);
  }
  // Reading also deletes the record, so the result covers the calls since the previous reading.
  // Tests call it without using the result to drop the calls of their preparation; no calls at all
  // give an empty list.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(Slurp(dir.path() + "/calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    ::unlink((dir.path() + "/calls").c_str());
    return out;
  }
  // The text has to equal the full argument line, "--user" included, because the script compares
  // whole lines. Entries are appended, so several failures can be queued.
  void FailOnce(const std::string& call) { std::ofstream(dir.path() + "/fail", std::ios::app) << call << "\n"; }
};

class ServiceTest : public ::testing::Test {
 protected:
  kestiva::testing::TempDir dir_{"svc"};
  FakeSystemctl ctl_;
  std::string bin_ = dir_.path() + "/kestiva-sync";
  std::string units_ = dir_.path() + "/units";
  // Managers made in one test share the program, data and unit paths, so a new one meets the unit
  // an earlier one installed, as after a restart of the desktop.
  std::unique_ptr<ServiceManager> Manager() {
    Config c;
    c.BinPath = bin_;
    c.DataDir = dir_.path() + "/hubdata";
    c.Logger = [](const std::string&) {};
    return std::make_unique<ServiceManager>(c, ExecRunner(), ctl_.path, units_);
  }
};

TEST_F(ServiceTest, InstallRestartsOnlyWhenTheUnitChanged) {
  Put(bin_, "#!/bin/sh\n# build 1\n", 0755);
  auto m = Manager();
  const Context ctx;
  ASSERT_OK(m->InstallAndStart(ctx));
  EXPECT_EQ(ctl_.Calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable --now kestiva-sync.service"}));
  struct stat st {};
  ASSERT_EQ(::stat(m->unitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_OK(m->InstallAndStart(ctx));
  // The record was emptied by the check before, so the two calls belong to the second install
  // alone; a restart would make a third.
  EXPECT_EQ(ctl_.Calls().size(), 2u);  // unchanged: no restart
  // Only the program's content changes, not its path or the settings. The unit text carries a
  // sha256 line for the program, so a new build gives a new unit, and that is what leads to the
  // restart.
  Put(bin_, "#!/bin/sh\n# build 2\n", 0755);
  ASSERT_OK(m->InstallAndStart(ctx));
  EXPECT_EQ(ctl_.Calls().back(), "--user restart kestiva-sync.service");
  // A relay identity reaches the secrets file only with the next install,
  // which then restarts.
  m->SetRelayConfig("https://relay.example", "hub-9", "tok");
  // Setting the relay identity changes only the manager's configuration; nothing is written until
  // the install below.
  EXPECT_EQ(Slurp(m->envPath()), "");
  ASSERT_OK(m->InstallAndStart(ctx));
  EXPECT_EQ(ctl_.Calls().back(), "--user restart kestiva-sync.service");
  ASSERT_EQ(::stat(m->envPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading the installation back has to find the token through the environment file, as the unit
  // does not hold it.
  auto installed = m->Installed();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->RelayToken, "tok");
}

// A unit systemd does not take is not left behind: the desktop runs the hub
// itself then, and the unit would start a program nothing keeps up to date.
TEST_F(ServiceTest, AUnitSystemdDoesNotTakeIsNotLeftBehind) {
  Put(bin_, "#!/bin/sh\n", 0755);
  const std::string reload = "--user daemon-reload", enable = "--user enable --now kestiva-sync.service",
                    stop = "--user stop kestiva-sync.service", disable = "--user disable kestiva-sync.service";
  // The calls show how far each install came. When the first reload fails nothing was enabled, so
  // the files are removed without further calls. When enabling fails, the service is stopped and
  // disabled and a second reload makes systemd forget the removed unit. With a unit already there,
  // a failing reload leaves that unit and its environment file in place.
  struct Case {
    const char* name;
    bool unit_before;
    std::vector<std::string> fail;
    std::vector<std::string> calls;
    bool unit_after;
  } cases[] = {
      {"no user manager to ask", false, {reload}, {reload}, false},
      {"the service does not start", false, {enable}, {reload, enable, stop, disable, reload}, false},
      {"a unit that was there stays", true, {reload}, {reload}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A unit left by an earlier case would turn a first installation into a replacement, and the
    // expected clean-up would differ.
    std::filesystem::remove_all(units_);
    std::filesystem::remove_all(dir_.path() + "/hubdata");
    auto m = Manager();
    // Its relay token goes into the environment file beside the unit.
    m->SetRelayConfig("https://relay.example", "hub-9", "tok");
    if (c.unit_before) {
      ASSERT_OK(m->InstallAndStart(Context()));
      // Another build makes the unit text differ, so the failing install is one that would have
      // replaced the present unit.
      Put(bin_, "#!/bin/sh\n# another build\n", 0755);
    }
    // Drops the calls of the preparing install, so that the comparison below sees the failing one
    // alone.
    ctl_.Calls();
    for (const auto& f : c.fail) ctl_.FailOnce(f);
    EXPECT_FALSE(m->InstallAndStart(Context()).ok());
    EXPECT_EQ(ctl_.Calls(), c.calls);
    EXPECT_EQ(std::filesystem::exists(m->unitPath()), c.unit_after);
    EXPECT_EQ(std::filesystem::exists(m->envPath()), c.unit_after);
    // A failure that was not used up would hit the next case, and the program goes back to its
    // first build for the same reason.
    std::filesystem::remove(ctl_.dir.path() + "/fail");
    Put(bin_, "#!/bin/sh\n", 0755);
  }
}

TEST_F(ServiceTest, UninstallOrderAndFailures) {
  Put(bin_, "#!/bin/sh\n", 0755);
  struct Case {
    const char* name;
    std::vector<std::string> fail;
    // ok says that Uninstall gave a value and removed what that value is, so removed is not
    // compared when ok is false, as in the last case. file_kept concerns the unit file on disk and
    // is checked either way.
    bool ok, removed, file_kept;
    std::vector<std::string> calls;
  };
  const std::string stop = "--user stop kestiva-sync.service", disable = "--user disable kestiva-sync.service",
                    reload = "--user daemon-reload";
  // A failed stop is tried once more. If that fails too, the uninstall gives up before disabling
  // and keeps the file, since the service may still be running from it. A failed disable is
  // reported as an error, but the file is removed and systemd reloaded all the same.
  std::vector<Case> cases = {
      {"all succeed", {}, true, true, false, {stop, disable, reload}},
      {"stop fails once", {stop}, true, true, false, {stop, stop, disable, reload}},
      {"stop fails twice", {stop, stop}, false, false, true, {stop, stop}},
      {"disable fails", {disable}, false, true, false, {stop, disable, reload}},
  };
  for (const auto& c : cases) {
    auto m = Manager();
    ASSERT_OK(m->InstallAndStart(Context()));
    ctl_.Calls();
    for (const auto& f : c.fail) ctl_.FailOnce(f);
    auto r = m->Uninstall(Context());
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) { EXPECT_EQ(*r, c.removed) << c.name; }
    EXPECT_EQ(ctl_.Calls(), c.calls) << c.name;
    EXPECT_EQ(std::filesystem::exists(m->unitPath()), c.file_kept) << c.name;
    // The unit that was kept on purpose is removed by hand, so the next case installs afresh.
    if (c.file_kept) {
      ::unlink(m->unitPath().c_str());
      std::filesystem::remove(ctl_.dir.path() + "/fail");
    }
  }
  // No unit file is left at this point. Uninstalling then succeeds with false, meaning that
  // nothing was removed, and does not call systemctl.
  auto none = Manager()->Uninstall(Context());
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(ctl_.Calls().empty());
}

// A relay with scripted answers.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    // The answer is read under the lock at the time of the request, so a test can change it
    // between two requests while the server keeps running. The last Authorization header is kept,
    // the paths are collected.
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& req, net::ResponseWriter& w) {
      std::lock_guard lk(mu_);
      paths_.push_back(req.method + " " + req.path);
      auth_ = req.headers.Get("Authorization");
      w.SetStatus(status_);
      Ignore(w.Write(body_));
    });
    ASSERT_OK(s);
    server_ = std::move(*s);
    // The address ends in a slash on purpose: joining it with the path must give "/hub/register",
    // not a double slash, and the recorded paths would show the difference.
    url_ = "http://" + server_->address() + "/";
  }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns the requests since the previous call and clears them, so a check does not see requests
  // it already accounted for.
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    auto p = paths_;
    paths_.clear();
    return p;
  }
  kestiva::testing::TempDir dir_{"relay"};
  std::string creds_ = dir_.path() + "/sub/relay-hub.json";
  std::unique_ptr<net::HttpServer> server_;
  std::string url_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> paths_;
  std::string auth_;
};

TEST_F(RelayTest, StoredIdentityIsReusedOnlyForItsEnvironment) {
  // The stored identity names no environment. It is accepted for "prod", for an empty name and for
  // "staging", but not for "dev".
  Put(creds_, R"({"id":"hub-a","token":"tok-a"})");
  for (const char* env : {"prod", "", "staging"}) {
    auto r = EnsureHubRegistration(url_, creds_, env, seconds(5));
    ASSERT_OK(r);
    EXPECT_EQ(r->id, "hub-a") << env;
  }
  // Reuse must work without the network: not one of the three calls reached the relay.
  EXPECT_TRUE(Paths().empty());
  // The relay names "prod" in its answer while "dev" was asked for. The file must record the
  // environment that was asked for, or the next "dev" start would not find its own identity.
  Answer(200, R"({"id":"hub-b","token":"tok-b","env":"prod"})");
  auto dev = EnsureHubRegistration(url_, creds_, "dev", seconds(5));
  ASSERT_OK(dev);
  EXPECT_EQ(dev->id, "hub-b");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"POST /hub/register"}));
  HubCreds stored;
  ASSERT_TRUE(readHubCreds(creds_, &stored));
  EXPECT_EQ(stored.env, "dev");
  struct stat st {};
  ASSERT_EQ(::stat(creds_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RelayTest, BadAnswersLeaveTheFileAlone) {
  Put(creds_, R"({"id":"hub-a","token":" "})");  // blank token: not valid
  // The rows follow the order of the checks. The status comes first: 201 with an empty object is
  // reported as a status error, not as a missing id. A blank id is treated as empty, and last an
  // id with path characters or a token with a space is refused for its form.
  struct Case {
    int status;
    const char* body;
    const char* error;
  } cases[] = {
      {201, "{}", "relay /hub/register returned 201"},
      {500, "", "relay /hub/register returned 500"},
      {200, R"({"id":" ","token":"x"})", "relay /hub/register returned an empty id or token"},
      {200, R"({"id":"../../x","token":"x"})", "form this hub does not accept"},
      {200, R"({"id":"hub","token":"a b"})", "form this hub does not accept"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto r = EnsureHubRegistration(url_, creds_, "prod", seconds(5));
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    // The file is compared as text, so even a rewrite with the same meaning would fail; a bad
    // answer must not touch it.
    EXPECT_EQ(Slurp(creds_), R"({"id":"hub-a","token":" "})");
  }
}

TEST_F(RelayTest, WithdrawalAnswers) {
  // Without a stored identity there is nothing to withdraw, so the call succeeds with false even
  // though no relay address is given.
  auto none = WithdrawHubMailboxes("", creds_, seconds(5));
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  Put(creds_, R"({"id":"hub-a","token":"tok-a"})");
  // This tests the result itself and not the value in it: once an identity is stored, a missing
  // relay address is an error, unlike the call above.
  EXPECT_FALSE(WithdrawHubMailboxes("", creds_, seconds(5)));
  Answer(204, "");
  auto ok = WithdrawHubMailboxes(url_, creds_, seconds(5));
  ASSERT_OK(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(auth_, "Bearer tok-a");
  // Both statuses are turned into one error that a caller can recognise with Is, so a relay that
  // does not offer the withdrawal can be told from one that refused it, such as the 401 below.
  for (int status : {404, 405}) {
    Answer(status, "");
    auto r = WithdrawHubMailboxes(url_, creds_, seconds(5));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrLeaveUnsupported));
  }
  Answer(401, "");
  auto r = WithdrawHubMailboxes(url_, creds_, seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "relay POST /hub/leave returned 401");
  // With a null target the read only reports whether the file holds a valid identity. The
  // withdrawal leaves the file in place, also after it succeeded, and removing it is up to the
  // caller.
  EXPECT_TRUE(readHubCreds(creds_, nullptr));  // never deleted here
}

// The upgrade check on prepared trees of an earlier installation.
class UpgradeTest : public ::testing::Test {
 protected:
  // Counts the removals and reports success but keeps svc, so the next check sees the same
  // installation again. The second clean start further down relies on that.
  struct FakeManager final : UpgradeServiceManager {
    std::optional<InstalledService> svc;
    int uninstalls = 0;
    std::optional<InstalledService> Installed() override { return svc; }
    Result<bool> Uninstall(const Context&) override {
      ++uninstalls;
      return true;
    }
  };
  kestiva::testing::TempDir root_{"upgrade"};
  std::string data_ = root_.path() + "/kestiva";
  std::string hub_ = data_ + "/kestiva-sync-data";
  // Makes a real SQLite database with one row. The connection is closed before the file is
  // damaged, so nothing SQLite still holds can be written over the damage.
  void ControlDB(const std::string& dir, bool damaged) {
    std::filesystem::create_directories(dir);
    auto c = db::Conn::Open("file:" + dir + "/control.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_OK(c);
    ASSERT_OK((*c)->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    c->reset();
    if (damaged) {
      std::fstream f(dir + "/control.db", std::ios::in | std::ios::out | std::ios::binary);
      // The first 100 bytes are SQLite's file header and stay intact. The file still looks like a
      // database from its start, and the damage shows only when its pages are read.
      f.seekp(100);
      f << std::string(3000, '\x5a');
    }
  }
};

TEST_F(UpgradeTest, UsableDataIsAdoptedDamagedDataIsMovedAsideNeverDeleted) {
  FakeManager m;
  const std::string old_bin = root_.path() + "/old/kestiva-sync";
  Put(old_bin, "#!/bin/sh\n", 0755);
  m.svc = InstalledService{"/u/kestiva-sync.service", old_bin, hub_, "", "hub-old", "tok-old"};
  ControlDB(hub_, false);
  // Adoption keeps the service, hence no uninstall, and saves the relay identity found in the
  // service to the desktop's own file, so the hub keeps its id.
  auto r = RunUpgradeCheck(data_, root_.path() + "/archive", RealClock().Now(), m, "prod");
  EXPECT_EQ(r.Action, UpgradeAction::kAdopt);
  HubCreds kept;
  ASSERT_TRUE(readHubCreds(data_ + "/relay-hub.json", &kept));
  EXPECT_EQ(kept.id, "hub-old");
  EXPECT_EQ(m.uninstalls, 0);

  std::filesystem::remove(data_ + "/relay-hub.json");
  // The damaged database is built in a folder beside and then moved in, because creating the table
  // again in the sound one would fail.
  ControlDB(hub_ + "2", true);
  std::filesystem::remove_all(hub_);
  std::filesystem::rename(hub_ + "2", hub_);
  // One fixed time serves both clean starts, so that their backup folders want the same name.
  const TimePoint now = RealClock().Now();
  auto c = RunUpgradeCheck(data_, root_.path() + "/archive", now, m, "prod");
  EXPECT_EQ(c.Action, UpgradeAction::kCleanStart);
  EXPECT_EQ(m.uninstalls, 1);
  ASSERT_FALSE(c.BackupPath.empty());
  // The damaged data must be found in the backup under its old folder name; the data directory
  // itself exists again or still, only without the hub's folder.
  EXPECT_TRUE(std::filesystem::exists(c.BackupPath + "/kestiva-sync-data/control.db"));
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  EXPECT_FALSE(std::filesystem::exists(hub_));
  bool damaged_line = false;
  for (const auto& l : c.Lines) damaged_line |= l.find("data cannot be used") != std::string::npos;
  EXPECT_TRUE(damaged_line);
  // A second clean start in the same second gets "-2".
  ControlDB(hub_, true);
  auto again = RunUpgradeCheck(data_, root_.path() + "/archive", now, m, "prod");
  EXPECT_EQ(again.BackupPath, c.BackupPath + "-2");
}

// A hub that still runs on its data folder after its service was removed
// (one started by hand, one a stop did not end) keeps its folder: neither
// the clean start at start-up nor the adoption's fallback moves it from
// under it. Once it has ended, the folder moves.
TEST_F(UpgradeTest, AFolderAHubStillRunsOnIsNotMovedAside) {
  FakeManager m;
  const std::string old_bin = root_.path() + "/old/kestiva-sync";
  Put(old_bin, "#!/bin/sh\n", 0755);
  m.svc = InstalledService{"/u/kestiva-sync.service", old_bin, hub_, "", "", ""};
  // With damaged data and unfinished set-up the check would choose a clean start, as the test
  // before shows. The running hub alone turns the decision into keeping.
  ControlDB(hub_, true);
  ::setenv("KESTIVA_SYNC_DATA_DIR", hub_.c_str(), 1);
  ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
  // The hub is started directly and not through the manager, so an uninstall that reports success
  // does not end it. It inherits its folder and port 0 from the two variables, which are removed
  // at once so that they do not reach later children.
  auto held = kestiva::testing::Process::Start({KESTIVA_FAKE_LOCALHUB}, kestiva::testing::ProcessIO{});
  ::unsetenv("KESTIVA_SYNC_DATA_DIR");
  ::unsetenv("KESTIVA_SYNC_ADDR");
  ASSERT_OK(held);
  // The endpoint file appears once the hub is up on the folder; a check made sooner could find the
  // folder still free.
  ASSERT_TRUE(Eventually([&] { return !Slurp(hub_ + "/endpoint").empty(); }));

  auto r = RunUpgradeCheck(data_, root_.path() + "/archive", RealClock().Now(), m, "prod");
  EXPECT_EQ(r.Action, UpgradeAction::kKeep);
  EXPECT_TRUE(r.BackupPath.empty());
  bool told = false;
  for (const auto& l : r.Lines) told |= l.find("still runs on " + hub_) != std::string::npos;
  EXPECT_TRUE(told);
  // The same function is called twice, first while the hub runs and again after its end, so the
  // refusal must not leave anything behind that would stop the second attempt.
  auto move = MoveHubDataAsideFn(data_, [] { return RealClock().Now(); }, hub_);
  auto [moves, backup, err] = move();
  EXPECT_TRUE(moves.empty());
  // The error names the process id, so that a user can find the program that holds the folder.
  EXPECT_NE(err.Message().find("(process " + std::to_string((*held)->pid()) + ") still runs on " + hub_),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(std::filesystem::exists(hub_ + "/control.db"));

  (*held)->Stop();
  auto [later, later_backup, later_err] = move();
  EXPECT_FALSE(later_err) << later_err.Message();
  EXPECT_TRUE(std::filesystem::exists(later_backup + "/kestiva-sync-data/control.db"));
}

// After the package that brought the hub's program was removed, the unit
// that starts it goes at the next start; one whose program is there stays.
TEST_F(UpgradeTest, AUnitWhoseProgramIsGoneIsRemovedAtTheNextStart) {
  // A device whose set-up is done: the decision alone would keep the unit.
  std::filesystem::create_directories(data_);
  {
    auto c = db::Conn::Open("file:" + data_ + "/kestiva.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_OK(c);
    ASSERT_OK((*c)->ExecScript("CREATE TABLE accounts(setup_completed INTEGER); INSERT INTO accounts VALUES (1);"));
  }
  const std::string present = root_.path() + "/usr/bin/kestiva-sync";
  Put(present, "#!/bin/sh\n", 0755);
  // The second path leads through a regular file, so looking it up fails with "not a directory"
  // instead of "no such file". Both failures have to count as a missing program.
  struct Case {
    const char* name;
    std::string bin;
    int uninstalls;
  } cases[] = {
      {"the package was removed", root_.path() + "/gone/usr/bin/kestiva-sync", 1},
      {"its folder was removed too", present + "/not-a-folder/kestiva-sync", 1},
      {"the program is there", present, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager m;
    m.svc = InstalledService{"/u/kestiva-sync.service", c.bin, hub_, "", "", ""};
    auto r = RunUpgradeCheck(data_, root_.path() + "/archive", RealClock().Now(), m, "prod");
    // Removing the unit is separate from the decision about the data: the action is to keep in all
    // three cases, whether or not the unit goes.
    EXPECT_EQ(r.Action, UpgradeAction::kKeep);
    EXPECT_EQ(m.uninstalls, c.uninstalls);
    bool said = false;
    for (const auto& l : r.Lines) said |= l.find("(" + c.bin + ") is gone") != std::string::npos;
    // The line in the report must appear exactly when the unit was removed, so a kept unit is not
    // reported as gone.
    EXPECT_EQ(said, c.uninstalls == 1);
    EXPECT_TRUE(std::filesystem::exists(data_ + "/kestiva.db")) << "nothing of the data moves";
  }
}

TEST_F(UpgradeTest, AFolderWithoutHubMarkersElsewhereIsLeftInPlace) {
  FakeManager m;
  // The service names a data folder outside the desktop's own directory, and that folder holds
  // only a personal file and no hub database.
  const std::string elsewhere = root_.path() + "/home-of-someone";
  Put(elsewhere + "/precious.txt", "keep me");
  m.svc = InstalledService{"/u/kestiva-sync.service", "/old/bin", elsewhere, "", "", ""};
  std::filesystem::create_directories(data_);
  auto r = RunUpgradeCheck(data_, root_.path() + "/archive", RealClock().Now(), m, "prod");
  // The service's folder is not the desktop's hub folder, so the decision is a clean start. Moving
  // data aside must still leave out a folder that does not look like a hub's, and the report has
  // to say so.
  EXPECT_EQ(r.Action, UpgradeAction::kCleanStart);
  EXPECT_EQ(Slurp(elsewhere + "/precious.txt"), "keep me");
  bool left = false;
  for (const auto& l : r.Lines) left |= l.find("left " + elsewhere + " in place") != std::string::npos;
  EXPECT_TRUE(left);
}

// The hub program of an installed desktop sits beside it; a desktop run
// from the tree it was built in finds the one built beside it there; the
// refusal names every place looked at.
TEST(ServerBinaryTest, BesideTheProgramThenTheBuildTreeThenTheManagedCopy) {
  testing::TempDir dir("localsync-bin");
  const std::string root = dir.path();
  ::chmod(root.c_str(), 0700);
  ::unsetenv("KESTIVA_SYNC_BIN");
  Put(root + "/build/desktop/kestiva", "#!/bin/sh\n", 0700);
  Put(root + "/build/server/kestiva-sync", "#!/bin/sh\n", 0700);
  Put(root + "/opt/kestiva", "#!/bin/sh\n", 0700);
  Put(root + "/opt/kestiva-sync", "#!/bin/sh\n", 0700);
  Put(root + "/managed/kestiva-sync", "#!/bin/sh\n", 0700);
  // Put created these folders with whatever the umask allows; the explicit mode keeps the lookup
  // from depending on the umask of the run.
  for (const char* d : {"/build", "/build/desktop", "/build/server", "/opt", "/managed"}) {
    ::chmod((root + d).c_str(), 0700);
  }
  Config c;
  c.ManagedBinPath = root + "/managed/kestiva-sync";
  // The managed copy exists in all three cases, so the first two also show that it comes last. In
  // the build tree nothing lies beside the desktop program, so the neighbouring server folder is
  // used. The third desktop path does not exist at all; only its place matters to the lookup.
  struct Case {
    std::string self, want;
  } cases[] = {
      {root + "/opt/kestiva", root + "/opt/kestiva-sync"},
      {root + "/build/desktop/kestiva", root + "/build/server/kestiva-sync"},
      {root + "/managed/elsewhere/kestiva", root + "/managed/kestiva-sync"},
  };
  for (const auto& k : cases) {
    auto got = resolveServerBinary(c, k.self);
    ASSERT_TRUE(got.has_value()) << k.self;
    EXPECT_EQ(*got, k.want) << k.self;
  }
  // Now none of the three places has a program. The message must list them in the order they are
  // tried, together with the variable that overrides them.
  c.ManagedBinPath = root + "/nowhere/kestiva-sync";
  ::unlink((root + "/build/server/kestiva-sync").c_str());
  EXPECT_FALSE(resolveServerBinary(c, root + "/build/desktop/kestiva").has_value());
  EXPECT_EQ(serverBinaryMissing(c, root + "/build/desktop/kestiva").Message(),
            "kestiva-sync binary not available (looked for it at " + root + "/build/desktop/kestiva-sync, " + root +
                "/build/server/kestiva-sync, " + root + "/nowhere/kestiva-sync; set KESTIVA_SYNC_BIN to the hub program)");
}

TEST(DecideUpgradeTest, Rules) {
  InstalledService svc{"/u", "/b", "/d/kestiva-sync-data", "", "", ""};
  // The first four rows have usable data and are kept all the same, because the facts about the
  // device come before the state of the data. The fifth differs from the hub folder only by a
  // trailing slash and must count as the same folder. The last two fail on the folder and on the
  // data.
  struct Case {
    DeviceFacts facts;
    std::string svc_dir;
    bool usable;
    UpgradeAction want;
    const char* reason;
  } cases[] = {
      {{false, "https://hub.example", ""}, "", true, UpgradeAction::kKeep, "elsewhere"},
      {{true, "", ""}, "", true, UpgradeAction::kKeep, "an account finished setup"},
      {{false, "http://127.0.0.1:9", ""}, "", true, UpgradeAction::kKeep, "pointed at its local"},
      {{false, "", "connect"}, "", true, UpgradeAction::kKeep, "connect"},
      {{false, "", ""}, "/d/kestiva-sync-data/", true, UpgradeAction::kAdopt, "usable"},
      {{false, "", ""}, "/other", true, UpgradeAction::kCleanStart, "another data dir"},
      {{false, "", ""}, "", false, UpgradeAction::kCleanStart, "cannot be used"},
  };
  for (const auto& c : cases) {
    UpgradeFacts f{svc, "/d/kestiva-sync-data", c.facts, c.usable, "why"};
    // An empty svc_dir leaves the service on the expected hub folder.
    if (!c.svc_dir.empty()) f.Service.DataDir = c.svc_dir;
    auto [action, reason] = DecideUpgrade(f);
    EXPECT_EQ(action, c.want) << reason;
    // Only a part of the reason is compared. It shows which rule decided, which the action alone
    // cannot, as four rules end in keeping.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

// ---- The supervisor against the fake hub program.

class SupervisorTest : public ::testing::Test {
 protected:
  // The hub program takes its behaviour from these variables by inheritance, so one left over from
  // the shell or another test would change what it does. TearDown runs the same clearing.
  void SetUp() override {
    for (const char* k : {"FAKE_HUB_EXIT_AFTER_HEALTHY", "FAKE_HUB_EXIT_WHEN", "FAKE_HUB_NEVER_HEALTHY",
                          "FAKE_HUB_HEALTHY_WHEN", "FAKE_HUB_IGNORE_TERM", "FAKE_HUB_NO_TOKEN", "FAKE_HUB_RECORD"}) {
      ::unsetenv(k);
    }
  }
  void TearDown() override { SetUp(); }
  // Configurations made in one test name the same data folder and log, so two supervisors built
  // from them meet on one hub.
  Config Cfg() {
    Config c;
    c.BinPath = KESTIVA_FAKE_LOCALHUB;
    c.DataDir = dir_.path() + "/hub";
    c.Logger = log_.sink();
    return c;
  }
  kestiva::testing::TempDir dir_{"sup"};
  Lines log_;
};

TEST_F(SupervisorTest, StartsAHealthyHubWithTheManagedEnvironmentAndStopsItWithSIGTERM) {
  const std::string rec = dir_.path() + "/record";
  ::setenv("FAKE_HUB_RECORD", rec.c_str(), 1);
  ::setenv("KESTIVA_SYNC_ADDR", "10.0.0.1:1", 1);
  Supervisor s(Cfg());
  // Atomic because the callback may run on another thread than the test's.
  std::atomic<int> healthy{0};
  s.OnHealthy([&] { ++healthy; });
  ASSERT_OK(s.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return s.Status().Healthy; }));
  ::unsetenv("KESTIVA_SYNC_ADDR");
  // Healthy is told once, at the change, and not again with the polls that follow.
  EXPECT_EQ(healthy.load(), 1);
  EXPECT_EQ(s.Token().size(), 64u);
  EXPECT_EQ(s.BaseURL().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_TRUE(PingHealth(Context(), s.BaseURL(), seconds(2)));
  // The hub wrote down the environment it received. The foreign address set above must have been
  // replaced by loopback with port 0, which lets the system choose a free port.
  EXPECT_NE(Slurp(rec).find("KESTIVA_SYNC_ADDR=127.0.0.1:0"), std::string::npos);
  EXPECT_NE(Slurp(rec).find("KESTIVA_LOCAL_AUTH=1"), std::string::npos);
  // The hub's output arrives through a pipe on its own schedule, so the line may come later than
  // the health and has to be waited for.
  EXPECT_TRUE(Eventually([&] { return log_.has("kestiva-sync:  b "); }));
  s.StopWithin(seconds(5));
  EXPECT_EQ(s.Status().state, "stopped");
  // The hub notes the signal it received, which tells an orderly end from a kill after the 5 s.
  EXPECT_NE(Slurp(rec).find("term"), std::string::npos);
}

TEST_F(SupervisorTest, AChildThatIgnoresSIGTERMIsKilledWithItsGroupAfterTheGrace) {
  ::setenv("FAKE_HUB_IGNORE_TERM", "1", 1);
  Supervisor s(Cfg());
  ASSERT_OK(s.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return s.Status().Healthy; }));
  const int pid = s.Status().PID;
  ASSERT_GT(pid, 0);
  // The hub ignores SIGTERM, so the 300 ms run out and the stop has to end it by force before it
  // returns.
  s.StopWithin(milliseconds(300));
  // Signal 0 only asks whether the process exists. A child that was killed but not yet waited for
  // would still exist, so this also shows that the supervisor collected it.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: gone
}

TEST_F(SupervisorTest, CrashLoopBacksOffAndALongHealthyRunRestartsQuickly) {
  // The clock travels in the context given to Start. The waits between restarts add up to more
  // than a minute and pass without real waiting.
  FakeClock clock;
  const std::string exit_file = dir_.path() + "/exit-now";
  // While this file exists the hub ends by itself, so it is made before the start and the runs end
  // one after the other.
  Put(exit_file, "");
  ::setenv("FAKE_HUB_EXIT_WHEN", exit_file.c_str(), 1);
  Supervisor s(Cfg());
  ASSERT_OK(s.Start(WithClock(Context(), clock)));
  // Moves the fake clock: by the announced delay when a restart is due,
  // else by one health poll.
  std::vector<std::string> delays;
  // Moves the clock only when a timer is pending, since a step taken before the supervisor waits
  // would be lost to it. A new "restarting in" line moves it by the announced time, otherwise it
  // goes on by 200 ms. The 14 skipped characters are the length of "restarting in ", so the rest
  // is the duration.
  auto drive_until = [&](size_t n_delays) {
    size_t seen = 0;
    return Eventually(
        [&] {
          if (clock.PendingTimers() == 0) return delays.size() >= n_delays;
          auto lines = log_.snapshot();
          std::vector<std::string> announced;
          for (const auto& l : lines) {
            size_t at = l.find("restarting in ");
            if (at != std::string::npos) announced.push_back(l.substr(at + 14));
          }
          if (announced.size() > seen) {
            seen = announced.size();
            delays.push_back(announced.back());
            // A delay that cannot be parsed still moves the clock by a second, so the loop goes on
            // and the comparison below shows the odd text.
            auto d = ParseDuration(announced.back());
            clock.Advance(d ? *d : seconds(1));
          } else {
            clock.Advance(milliseconds(200));
          }
          return delays.size() >= n_delays;
        },
        milliseconds(60000));
  };
  ASSERT_TRUE(drive_until(8));
  // The wait doubles from 500 ms; after 16 s the next would be 32 s, which the cap brings down to
  // 30 s, and there it stays.
  EXPECT_EQ(delays, (std::vector<std::string>{"500ms", "1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  // A hub that stays up for 30 s is restarted after half a second.
  std::filesystem::remove(exit_file);
  ASSERT_TRUE(Eventually([&] {
    if (clock.PendingTimers() > 0) clock.Advance(milliseconds(200));
    return s.Status().Healthy;
  }));
  // One second past the 30 s mark, so the run counts as a long healthy one and the next wait
  // starts again at 500 ms instead of 30 s.
  clock.Advance(seconds(31));
  Put(exit_file, "");
  // The first crash already logged the same text, so finding it somewhere proves nothing; it has
  // to be in the last line.
  ASSERT_TRUE(Eventually([&] { return log_.has("restarting in 500ms") && log_.snapshot().back().find("500ms") != std::string::npos; }));
  s.StopWithin(seconds(2));
}

TEST_F(SupervisorTest, AHubThatIsSlowToAnswerShowsStillWaitingThenRecovers) {
  FakeClock clock;
  const std::string ready = dir_.path() + "/ready";
  ::setenv("FAKE_HUB_HEALTHY_WHEN", ready.c_str(), 1);
  Config c = Cfg();
  // One second of the fake clock, which five steps of 200 ms use up.
  c.HealthTimeout = seconds(1);
  Supervisor s(c);
  ASSERT_OK(s.Start(WithClock(Context(), clock)));
  ASSERT_TRUE(Eventually([&] {
    if (clock.PendingTimers() > 0) clock.Advance(milliseconds(200));
    return s.Status().LastError.find("still waiting") != std::string::npos;
  }));
  // The state is an error although the hub was not given up: it goes healthy below without another
  // Start.
  EXPECT_EQ(s.Status().state, "error");
  // From here the hub answers its health check. The steps are now a full second, so that slower
  // polling after the timeout is reached quickly too.
  Put(ready, "");
  ASSERT_TRUE(Eventually([&] {
    if (clock.PendingTimers() > 0) clock.Advance(seconds(1));
    return s.Status().Healthy;
  }));
  // The recovery has to clear the message, or the status would go on showing a problem that has
  // passed.
  EXPECT_EQ(s.Status().LastError, "");
  s.StopWithin(seconds(2));
}

TEST_F(SupervisorTest, OnlyALoopbackHubRunningAsThisUserIsAdopted) {
  // A hub already serving the data directory.
  Supervisor first(Cfg());
  ASSERT_OK(first.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return first.Status().Healthy; }));
  // The second supervisor works on the same data folder and finds the first one's hub through it.
  Supervisor second(Cfg());
  ASSERT_OK(second.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return second.Status().Healthy; }));
  EXPECT_TRUE(second.Status().Running);
  // A PID of 0 beside Running marks a hub this supervisor uses but did not start. That difference
  // decides what a stop does, as the ping after StopWithin shows.
  EXPECT_EQ(second.Status().PID, 0);
  EXPECT_EQ(second.BaseURL(), first.BaseURL());
  second.StopWithin(seconds(2));
  EXPECT_TRUE(PingHealth(Context(), first.BaseURL(), seconds(2)));  // left running
  first.StopWithin(seconds(2));

  // An endpoint file naming another host is not used.
  kestiva::testing::TempDir other("sup-other");
  Config c = Cfg();
  c.DataDir = other.path();
  Put(other.path() + "/endpoint", "192.0.2.1:80");
  Supervisor third(c);
  ASSERT_OK(third.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return third.Status().Healthy; }));
  // A real PID means that the supervisor started its own hub instead of connecting to the host
  // named in the file.
  EXPECT_GT(third.Status().PID, 0);
  third.StopWithin(seconds(2));
}

// A hub that holds the data folder but stops answering (SIGSTOP) is never
// joined by a second one: the supervisor that used it, and one started
// meanwhile, say that it is silent and wait. Going on again, it is used
// again; once it has ended, the supervisor starts its own.
TEST_F(SupervisorTest, AHubThatHoldsTheFolderWithoutAnsweringIsWaitedForNeverJoined) {
  const std::string data = dir_.path() + "/hub";
  ::setenv("KESTIVA_SYNC_DATA_DIR", data.c_str(), 1);
  ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
  // The holder is a child of the test and not of a supervisor, so the test can stop, continue and
  // kill it by its process id.
  auto held = kestiva::testing::Process::Start({KESTIVA_FAKE_LOCALHUB}, kestiva::testing::ProcessIO{});
  ::unsetenv("KESTIVA_SYNC_DATA_DIR");
  ::unsetenv("KESTIVA_SYNC_ADDR");
  ASSERT_OK(held);
  const pid_t holder = (*held)->pid();
  ASSERT_TRUE(Eventually([&] { return !Slurp(data + "/endpoint").empty(); }));

  Supervisor s(Cfg());
  std::mutex mu;
  std::vector<bool> told;  // what OnAnswering said, in order
  s.OnAnswering([&](bool answering) {
    std::lock_guard lk(mu);
    told.push_back(answering);
  });
  auto said = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  ASSERT_OK(s.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return s.Status().Healthy; }));
  const std::string url = s.BaseURL();
  EXPECT_EQ(s.Status().PID, 0);

  // These supervisors run on real time, and noticing the silence takes several polls, hence the
  // longer limit of 60 s.
  auto silent = [&](Supervisor& sup) {
    return Eventually(
        [&] { return sup.Status().LastError.find("is not answering") != std::string::npos; }, milliseconds(60000));
  };
  // SIGSTOP freezes the process without ending it: its lock and its open port remain, but no
  // request gets an answer.
  ASSERT_EQ(::kill(holder, SIGSTOP), 0);
  ASSERT_TRUE(silent(s)) << s.Status().state << " " << s.Status().LastError;
  EXPECT_EQ(s.Status().state, "error");
  EXPECT_NE(s.Status().LastError.find("(process " + std::to_string(holder) + ")"), std::string::npos);
  // Exactly one report is expected: the silence is told when it begins and not repeated while it
  // lasts.
  EXPECT_EQ(said(), std::vector<bool>{false});
  // A supervisor started while the holder is stopped starts no hub either.
  Lines late_log;
  // The late supervisor gets a log of its own, so that the check for a started hub can be made for
  // each of the two.
  Config late_cfg = Cfg();
  late_cfg.Logger = late_log.sink();
  Supervisor late(late_cfg);
  ASSERT_OK(late.Start(Context()));
  ASSERT_TRUE(silent(late)) << late.Status().state << " " << late.Status().LastError;
  late.StopWithin(seconds(2));
  EXPECT_EQ(s.Status().PID, 0);
  // This text is logged when a supervisor starts a hub itself; its absence from both logs shows
  // that neither put a second hub on the held folder.
  EXPECT_FALSE(log_.has("started kestiva-sync"));
  EXPECT_FALSE(late_log.has("started kestiva-sync"));

  ASSERT_EQ(::kill(holder, SIGCONT), 0);
  ASSERT_TRUE(Eventually([&] { return s.Status().Healthy; }, milliseconds(60000)));
  EXPECT_EQ(s.Status().PID, 0);
  // The same address and a PID of 0 show that it is the old hub again and not a new one.
  EXPECT_EQ(s.BaseURL(), url);
  EXPECT_EQ(said(), (std::vector<bool>{false, true}));

  // Stopped again and then killed: once its lock is gone, ours runs.
  ASSERT_EQ(::kill(holder, SIGSTOP), 0);
  ASSERT_TRUE(silent(s));
  EXPECT_FALSE(log_.has("started kestiva-sync"));
  // SIGKILL also ends a frozen process. It gets no chance to tidy up, so its endpoint file may
  // remain; the lock is what the system releases.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  (*held)->Stop();
  // Health alone would not tell whose hub answers; the PID above 0 shows that it is the
  // supervisor's own.
  ASSERT_TRUE(Eventually([&] { return s.Status().Healthy && s.Status().PID > 0; }, milliseconds(60000)));
  EXPECT_NE(s.BaseURL(), url);
  // Two silences and two returns. The second return comes from the new hub and is reported the
  // same way as the first.
  EXPECT_EQ(said(), (std::vector<bool>{false, true, false, true}));
  s.StopWithin(seconds(2));
}

TEST_F(SupervisorTest, NoProgramMeansUnavailableUntilOneExists) {
  Config c = Cfg();
  c.BinPath = dir_.path() + "/missing";
  c.ManagedBinPath = dir_.path();  // a directory is skipped
  ::unsetenv("KESTIVA_SYNC_BIN");
  Supervisor s(c);
  // A missing program is not an error of Start; it shows in the state and in LastError.
  ASSERT_OK(s.Start(Context()));
  EXPECT_EQ(s.Status().state, "unavailable");
  EXPECT_EQ(s.Status().LastError.rfind("kestiva-sync binary not available (looked for it at " + c.BinPath + ", ", 0), 0u)
      << s.Status().LastError;
  // With no child there is nothing to stop, and the state must stay "unavailable" rather than turn
  // into "stopped", which would hide the reason.
  s.StopWithin(Duration::zero());
  EXPECT_EQ(s.Status().state, "unavailable");
}

}  // namespace
}  // namespace kestiva::localsync

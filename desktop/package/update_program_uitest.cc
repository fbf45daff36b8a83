// The update path as a user meets it, from the package of this tree:
// version N (the package, with a copy of the program that takes its release
// key and update server from the test) is installed with dpkg into a
// private root, started from its desktop entry as a launcher starts it, and
// finds its hub beside it. A release of version N+1 (the same package with
// the program of the next version) is signed with a key pair made by
// kestiva-release and served by an HTTPS update server on loopback with its
// own CA. Through Settings › Updates and the update banner the installed
// program checks, downloads and verifies it, installs it with the package
// tool through pkexec, and restarts into version N+1.
//
// The private root stands in for the machine: the package tool the program
// finds is a stand-in folder holding `pkexec` (which runs its command as
// the user) and `dpkg` (the real dpkg on the private root), and a stand-in
// polkit agent process is running. Nothing of the machine's own package
// database is touched.
//
// What is refused, each with what the user reads and nothing installed: a
// manifest signed by another key, a release older than the running one, a
// tampered artifact, an artifact on a host outside the allow-list, and a
// manifest rolled back below one already offered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "testing/dovecot.h"
#include "testing/fake_update/fake_update.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using Switches = testing::FakeUpdateServer::Switches;
namespace fs = std::filesystem;

std::string g_root, g_door;

constexpr char kAppID[] = "app.kestiva.Kestiva";
constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "secret";

std::string PackageVersion(std::string v) { return v.rfind('v', 0) == 0 ? v.substr(1) : v; }
const std::string kThis = KESTIVA_THIS_VERSION;
const std::string kNext = KESTIVA_NEXT_VERSION;

std::string ReadAll(const std::string& path) { return e2e::ReadWholeFile(path); }

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Runs a command that must succeed; its output on failure.
std::string Must(const std::vector<std::string>& argv) {
  auto r = testing::RunCommand(argv, "", std::chrono::minutes(3));
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().Message();
    return "";
  }
  EXPECT_EQ(r->exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ":\n" << r->out << r->err;
  return r->out;
}

// The processes whose program file is path (also once it was replaced).
std::vector<pid_t> RunningFrom(const std::string& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code lec;
    std::string exe = fs::read_symlink(e.path() / "exe", lec).string();
    if (lec) continue;
    if (exe == path || exe == path + " (deleted)") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

using e2e::Eventually;

void StopAll(const std::string& path) {
  for (pid_t p : RunningFrom(path)) ::kill(p, SIGTERM);
  if (!Eventually([&] { return RunningFrom(path).empty(); }, seconds(20))) {
    for (pid_t p : RunningFrom(path)) ::kill(p, SIGKILL);
  }
}

// The package of this tree with its program replaced by `program` and its
// version set to `version`: what the release machine would build with the
// test's update settings.
std::string RepackWith(const std::string& deb, const std::string& program, const std::string& version,
                       const std::string& work) {
  const std::string tree = work + "/tree-" + PackageVersion(version);
  fs::remove_all(tree);
  Must({"/usr/bin/dpkg-deb", "-R", deb, tree});
  fs::copy_file(program, tree + "/usr/bin/kestiva", fs::copy_options::overwrite_existing);
  ::chmod((tree + "/usr/bin/kestiva").c_str(), 0755);
  std::string control = ReadAll(tree + "/DEBIAN/control");
  const size_t at = control.find("\nVersion: ");
  EXPECT_NE(at, std::string::npos) << control;
  const size_t end = control.find('\n', at + 1);
  control.replace(at, end - at, "\nVersion: " + PackageVersion(version));
  WriteFile(tree + "/DEBIAN/control", control);
  // The file digests dpkg keeps, for the replaced program too.
  std::string sums;
  std::istringstream lines(ReadAll(tree + "/DEBIAN/md5sums"));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 34 && line.substr(34) == "usr/bin/kestiva") {
      std::string md5 = Must({"/usr/bin/md5sum", tree + "/usr/bin/kestiva"}).substr(0, 32);
      line = md5 + "  usr/bin/kestiva";
    }
    sums += line + "\n";
  }
  WriteFile(tree + "/DEBIAN/md5sums", sums);
  const std::string out = work + "/kestiva_" + PackageVersion(version) + "_amd64.deb";
  Must({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", tree, out});
  fs::remove_all(tree);
  return out;
}

// The dependency names of a package's control text.
std::set<std::string> DependsOf(const std::string& control) {
  std::set<std::string> names;
  const size_t at = control.find("\nDepends: ");
  if (at == std::string::npos) return names;
  std::string line = control.substr(at + 10, control.find('\n', at + 1) - at - 10);
  for (const std::string& group : Split(line, ',')) {
    for (const std::string& alt : Split(group, '|')) {
      std::string name(TrimSpace(alt));
      name = name.substr(0, name.find_first_of(" (:"));
      if (!name.empty()) names.insert(name);
    }
  }
  return names;
}

// A dpkg database that knows what this machine has of the package's
// dependencies (their status entries, with empty file lists) and nothing
// else, so that dpkg checks the dependencies as it would here.
void MakePrivateRoot(const std::string& root, const std::string& deb) {
  const std::string admin = root + "/var/lib/dpkg";
  for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin + "/" + d);
  WriteFile(admin + "/available", "");
  const std::set<std::string> wanted = DependsOf(Must({"/usr/bin/dpkg-deb", "-f", deb}));
  std::string status;
  std::istringstream in(ReadAll("/var/lib/dpkg/status"));
  std::string stanza, line;
  auto flush = [&] {
    auto field = [&](const std::string& name) {
      const size_t at = ("\n" + stanza).find("\n" + name + ": ");
      if (at == std::string::npos) return std::string();
      const size_t from = at + name.size() + 2;
      return stanza.substr(from, stanza.find('\n', from) - from);
    };
    const std::string pkg = field("Package");
    if (wanted.count(pkg) && field("Status") == "install ok installed") {
      status += stanza + "\n";
      const std::string list = field("Multi-Arch") == "same" ? pkg + ":" + field("Architecture") : pkg;
      WriteFile(admin + "/info/" + list + ".list", "");
    }
    stanza.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
    } else {
      stanza += line + "\n";
    }
  }
  flush();
  WriteFile(admin + "/status", status);
}

std::string InstalledVersion(const std::string& root) {
  auto r = testing::RunCommand({"/usr/bin/dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f",
                                "${Version} ${db:Status-Abbrev}", "kestiva"},
                               "", seconds(30));
  return r && r->exit_code == 0 ? std::string(TrimSpace(r->out)) : "";
}

std::string DpkgFlags(const std::string& root) {
  std::string flags = "--root=" + root + " --log=" + root + "/dpkg.log";
  if (::geteuid() != 0) flags += " --force-not-root";
  return flags;
}

// The built packages, made once, and the mail servers of the account a
// user adds before anything else.
struct Packages {
  testing::TempDir dir{"kestiva-update-packages"};
  std::string this_deb, next_deb;
  std::unique_ptr<testing::Dovecot> dovecot;
  std::unique_ptr<testing::SmtpServer> smtp;
};
Packages* g_packages = nullptr;

class UpdateProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_packages) return;
    ASSERT_TRUE(fs::exists(KESTIVA_TEST_DEB)) << KESTIVA_TEST_DEB << " is made by the package_build test";
    g_packages = new Packages;
    g_packages->this_deb = RepackWith(KESTIVA_TEST_DEB, KESTIVA_UPDATE_THIS, kThis, g_packages->dir.path());
    g_packages->next_deb = RepackWith(KESTIVA_TEST_DEB, KESTIVA_UPDATE_NEXT, kNext, g_packages->dir.path());
    auto dovecot = testing::Dovecot::Start({{kUser, kPassword}});
    ASSERT_TRUE(dovecot) << dovecot.error().Message();
    g_packages->dovecot = std::move(*dovecot);
    testing::SmtpServerOptions so;
    so.user = kUser;
    so.password = kPassword;
    auto smtp = testing::SmtpServer::Start(so);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    g_packages->smtp = std::move(*smtp);
  }

  static void TearDownTestSuite() {
    delete g_packages;
    g_packages = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(g_packages, nullptr);
    base_ = dir_.path();
    root_ = base_ + "/root";
    program_ = root_ + "/usr/bin/kestiva";
    tools_ = base_ + "/tools";
    pkexec_log_ = base_ + "/pkexec.argv";

    // The update server and a release key pair made the way a release is.
    auto srv = testing::FakeUpdateServer::Start(base_ + "/server");
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    pubkey_ = std::string(TrimSpace(Must({KESTIVA_RELEASE_TOOL, "keygen", base_ + "/release.key"})));
    ASSERT_EQ(pubkey_.size(), 44u) << pubkey_;

    // Version N, installed with dpkg as `apt install ./kestiva_….deb`
    // would, into the private root.
    MakePrivateRoot(root_, g_packages->this_deb);
    fs::create_directories(tools_);
    WriteFile(tools_ + "/dpkg", "#!/bin/sh\nexec /usr/bin/dpkg " + DpkgFlags(root_) + " \"$@\"\n", 0755);
    WriteFile(tools_ + "/pkexec",
              "#!/bin/sh\n# Asked for the password and given it: runs the command.\nprintf '%s\\n' \"$@\" > " +
                  pkexec_log_ + "\nexec \"$@\"\n",
              0755);
    Must({tools_ + "/dpkg", "-i", g_packages->this_deb});
    ASSERT_EQ(InstalledVersion(root_), PackageVersion(kThis) + " ii");

    // A polkit agent of this user's session, as a desktop runs one.
    WriteFile(base_ + "/polkit-gnome-authentication-agent-1", "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755);
    auto agent = testing::Process::Start({base_ + "/polkit-gnome-authentication-agent-1"}, testing::ProcessIO{});
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);

    // What the program reads of the test: its home and folders, the update
    // settings its copy takes from outside, and a hub run as its child.
    data_ = base_ + "/data";
    log_file_ = base_ + "/program.log";
    fs::create_directories(base_ + "/tmp");
    fs::create_directories(base_ + "/home");
    ::setenv("HOME", (base_ + "/home").c_str(), 1);
    e2e::UseTestServers(base_, {g_packages->dovecot->ca_file(), g_packages->smtp->ca_file()}, data_);
    ::setenv("TMPDIR", (base_ + "/tmp").c_str(), 1);
    ::setenv("KESTIVA_TEST_RELEASE_PUBKEY", pubkey_.c_str(), 1);
    ::setenv("KESTIVA_TEST_UPDATE_BASE_URL", server_->BaseURL().c_str(), 1);
    ::setenv("KESTIVA_TEST_UPDATE_CA_FILE", server_->CAFile().c_str(), 1);
    ::setenv("KESTIVA_TEST_PACKAGE_ROOT", root_.c_str(), 1);
    ::setenv("KESTIVA_TEST_SYSTEM_TOOLS", tools_.c_str(), 1);
    ::setenv(shell::kAutomationPrivateServersEnv, "1", 1);
    ::setenv("KESTIVA_LOCAL_SYNC_SUBPROCESS", "1", 1);
    ::setenv("KESTIVA_NO_RELAY", "1", 1);
    ::unsetenv("KESTIVA_SYNC_BIN");
    ::unsetenv("APPIMAGE");
    ::unsetenv("FLATPAK_ID");
  }

  void TearDown() override {
    client_.reset();
    StopAll(program_);
    StopAll(root_ + "/usr/bin/kestiva-sync");
    launcher_.reset();
    if (agent_) agent_->Stop();
    for (const char* k : {"KESTIVA_TEST_RELEASE_PUBKEY", "KESTIVA_TEST_UPDATE_BASE_URL", "KESTIVA_TEST_UPDATE_CA_FILE",
                          "KESTIVA_TEST_PACKAGE_ROOT", "KESTIVA_TEST_SYSTEM_TOOLS", "KESTIVA_LOCAL_SYNC_SUBPROCESS",
                          "KESTIVA_NO_RELAY", "TMPDIR"}) {
      ::unsetenv(k);
    }
  }

  std::string Logs() const { return e2e::ProgramLogs(log_file_, data_); }

  // Starts the installed program from its desktop entry, as the
  // application list does (the launcher finds `kestiva` on the search
  // path), and connects to its door.
  void StartFromTheApplicationList() {
    const std::string path = root_ + "/usr/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    const std::string entry = root_ + "/usr/share/applications/" + kAppID + ".desktop";
    ASSERT_TRUE(fs::exists(entry));
    // The launched program keeps the launcher's process group and output
    // (the log file), so the group is stopped with the test.
    auto launcher = testing::Process::Start({"/usr/bin/env", "PATH=" + path, "/usr/bin/gio", "launch", entry},
                                            testing::ProcessIO{false, false, log_file_});
    ASSERT_TRUE(launcher) << launcher.error().Message();
    launcher_ = std::move(*launcher);
    ASSERT_TRUE(launcher_->Wait(seconds(60))) << Logs();
    Connect();
  }

  void Connect() {
    client_.reset();
    auto client = shell::AutomationClient::Connect(g_door, seconds(90));
    ASSERT_TRUE(client) << client.error().Message() << "\n" << Logs();
    client_ = std::move(*client);
    driver_.Attach(client_.get());
  }

  // The first start asks for a mail account; the inbox follows.
  void AddTheAccount() {
    e2e::AccountForm form;
    form.address = kUser;
    form.password = kPassword;
    form.imap_port = g_packages->dovecot->imaps_port();
    form.smtp_port = g_packages->smtp->port();
    driver_.WaitFor("return document.querySelector('form.add-account') ? true : null;");
    driver_.AddAccountThroughTheForm(form);
    driver_.WaitFor("return document.querySelector('.panes') ? true : null;", seconds(120));
  }

  void OpenUpdates() {
    ASSERT_EQ(driver_.WaitFor("const b = document.querySelector('button.open-settings');"
                              "return b ? (b.click(), true) : null;"),
              true);
    ASSERT_EQ(driver_.WaitFor("const b = [...document.querySelectorAll('.settings-nav button')]"
                              ".find((x) => x.textContent.trim() === 'Updates'); return b ? (b.click(), true) : null;"),
              true);
  }

  Json Field(const std::string& name) {
    return driver_.WaitFor("const d = document.querySelector('.update-facts [data-field=\"" + name +
                           "\"]'); return d ? d.textContent : null;");
  }

  // Check now, then the summary beside it once the check has ended: the
  // button stays disabled while the check runs, and the summary shows the
  // status the check answered.
  std::string CheckNow() {
    driver_.WaitFor("const b = [...document.querySelectorAll('.update-actions button')]"
                    ".find((x) => x.textContent.trim() === 'Check now'); return b && !b.disabled ? true : null;");
    auto s = driver_.Eval(R"JS(
      const b = [...document.querySelectorAll('.update-actions button')].find((x) => x.textContent.trim() === 'Check now');
      const tick = () => new Promise((r) => setTimeout(r, 100));
      // The check is over once the button, disabled by the click, is enabled
      // again: a page slowed by a busy machine may draw the disabled button
      // long after the click, and what it shows before is the last check's.
      let began = false;
      const seen = new MutationObserver(() => { began ||= b.disabled; });
      seen.observe(b, { attributes: true, attributeFilter: ['disabled'] });
      b.click();
      for (let i = 0; i < 800 && (!began || b.disabled); i++) await tick();
      seen.disconnect();
      await tick();
      const s = document.querySelector('.update-summary');
      return s ? s.textContent : '';)JS",
                          seconds(90));
    EXPECT_TRUE(s) << s.error().Message();
    return s && s->is_string() ? s->get<std::string>() : "";
  }

  // The banner's sentence and note once its text holds `part`.
  std::string BannerWith(const std::string& part) {
    Json b = driver_.WaitFor("const p = document.querySelector('.update-banner p');"
                             "return p && p.textContent.includes(" +
                             Json(part).dump() + ") ? p.textContent.trim() : null;");
    return b.is_string() ? b.get<std::string>() : "";
  }

  // Publishes a manifest made and signed with kestiva-release: the
  // release's version, the deb under its own name (or named at url), and
  // the signature of the key file given.
  void Publish(const std::string& version, const std::string& deb, const std::string& key_file,
               const std::string& url = "") {
    const std::string dir = server_->Root() + "/updates/prod";
    fs::create_directories(dir);
    const std::string name = fs::path(deb).filename();
    fs::copy_file(deb, dir + "/" + name, fs::copy_options::overwrite_existing);
    std::vector<std::string> argv = {KESTIVA_RELEASE_TOOL, "manifest", "--channel", "prod", "--version", version};
    if (!url.empty()) {
      argv.push_back("--url");
      argv.push_back("linux-x86_64-deb=" + url);
    }
    argv.push_back("linux-x86_64-deb=" + dir + "/" + name);
    WriteFile(dir + "/manifest.json", Must(argv));
    fs::remove(dir + "/manifest.json.sig");
    Must({KESTIVA_RELEASE_TOOL, "sign", key_file, dir + "/manifest.json"});
  }

  // Nothing was installed: the private root still holds version N, no
  // command ran with raised rights, no private install folder is left, and
  // the download folder holds no finished download.
  void ExpectNothingInstalled(const std::string& what) {
    EXPECT_EQ(InstalledVersion(root_), PackageVersion(kThis) + " ii") << what;
    EXPECT_FALSE(fs::exists(pkexec_log_)) << what;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base_ + "/tmp", ec)) {
      EXPECT_NE(e.path().filename().string().rfind("kestiva-install-", 0), 0u) << what << ": " << e.path();
    }
    for (const auto& e : fs::directory_iterator(base_ + "/home/Downloads", ec)) {
      ADD_FAILURE() << what << ": the download folder holds " << e.path();
    }
  }

  // How often the program's log says `text` (the reason behind a notice).
  size_t LogCount(const std::string& text) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ + "/logs", ec)) {
      const std::string log = ReadAll(e.path());
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    }
    return n;
  }

  // Download, then the banner once the download has failed for `reason`
  // and the banner says `part`.
  std::string DownloadFailingFor(const std::string& reason, const std::string& part) {
    const size_t before = LogCount("update: download " + kNext + " failed: ");
    driver_.ClickButton(".update-banner", "Download");
    EXPECT_TRUE(Eventually([&] { return LogCount("update: download " + kNext + " failed: ") > before; }, seconds(60)))
        << "the program never logged the download's failure\n"
        << Logs();
    EXPECT_EQ(LogCount("update: download " + kNext + " failed: " + reason), 1u) << Logs();
    return BannerWith(part);
  }

  // The banner's buttons, in order.
  std::vector<std::string> BannerButtons() {
    Json b = driver_.WaitFor(
        "const s = document.querySelector('.update-banner');"
        "return s ? [...s.querySelectorAll('button')].map((x) => x.textContent.trim()) : null;");
    std::vector<std::string> out;
    if (b.is_array()) {
      for (const auto& x : b) out.push_back(x.get<std::string>());
    }
    return out;
  }

  // Version N+1 was installed by hand under the running program (process
  // `before`): the window notices it when it gains focus, offers Restart
  // and nothing else, and Restart starts N+1 with nothing run with raised
  // rights.
  void RestartIntoTheNewerVersionInstalledByHand(pid_t before) {
    // The page asks at most once a minute, so a focus at the start may hold
    // the next question back that long.
    const std::string installed = "Kestiva " + kNext + " is installed. Restart to finish the update.";
    EXPECT_EQ(driver_.WaitFor("window.dispatchEvent(new Event('focus'));"
                              "const p = document.querySelector('.update-banner p');"
                              "return p && p.textContent.trim() === " +
                                  Json(installed).dump() + " ? p.textContent.trim() : null;",
                              seconds(150)),
              installed);
    EXPECT_EQ(BannerButtons(), std::vector<std::string>{"Restart"});
    driver_.ClickButtonThatEndsTheProgram(".update-banner", "Restart");
    ExpectTheNextVersionInPlaceOf(before);
    EXPECT_FALSE(fs::exists(pkexec_log_)) << "nothing ran with raised rights";
  }

  // The program restarted into the new version: the old process `before`
  // is gone and the new one's Settings › Updates shows version N+1.
  void ExpectTheNextVersionInPlaceOf(pid_t before) {
    ASSERT_TRUE(Eventually(
        [&] {
          auto now = RunningFrom(program_);
          return now.size() == 1 && now[0] != before;
        },
        seconds(90)))
        << "no new program in place of process " << before << " (running: " << RunningFrom(program_).size()
        << ")\n"
        << Logs();
    Connect();
    OpenUpdates();
    EXPECT_EQ(Field("version"), kNext);
  }

  // The program stopped as a session's end stops it, and started again.
  void QuitAndStartAgain() {
    client_.reset();
    StopAll(program_);
    StopAll(root_ + "/usr/bin/kestiva-sync");
    launcher_.reset();
    StartFromTheApplicationList();
  }

  testing::TempDir dir_{"kestiva-update-program"};
  std::string base_, root_, program_, tools_, pkexec_log_, pubkey_, data_, log_file_;
  std::unique_ptr<testing::FakeUpdateServer> server_;
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<testing::Process> launcher_;
  std::unique_ptr<shell::AutomationClient> client_;
  e2e::ProgramDriver driver_{[this] { return Logs(); }};
};

TEST_F(UpdateProgramTest, TheInstalledVersionFindsItsHubThenUpdatesItselfToTheNextAndRestartsIntoIt) {
  StartFromTheApplicationList();
  AddTheAccount();
  OpenUpdates();
  EXPECT_EQ(Field("version"), kThis);
  EXPECT_EQ(Field("install-kind"), "Debian package");

  // The hub the desktop supervises is the one the package put beside it.
  const std::string hub = root_ + "/usr/bin/kestiva-sync";
  EXPECT_TRUE(Eventually([&] { return !RunningFrom(hub).empty(); }, seconds(60)))
      << "no kestiva-sync from the package runs\n" << Logs();

  Publish(kNext, g_packages->next_deb, base_ + "/release.key");
  EXPECT_EQ(CheckNow(), "Kestiva " + kNext + " is available.");
  const Json checked = Field("last-check");
  EXPECT_NE(checked, "Never");
  EXPECT_EQ(BannerWith("available"), "Kestiva " + kNext + " is available.");
  driver_.ClickButton(".update-banner", "Download");
  EXPECT_EQ(BannerWith("downloaded"), "Kestiva " + kNext + " is downloaded.");
  const std::string downloaded = base_ + "/home/Downloads/kestiva_" + PackageVersion(kNext) + "_amd64.deb";
  EXPECT_EQ(ReadAll(downloaded), ReadAll(g_packages->next_deb)) << "the download is the signed release";
  ASSERT_EQ(RunningFrom(program_).size(), 1u);
  const pid_t before = RunningFrom(program_)[0];

  driver_.ClickButtonThatEndsTheProgram(".update-banner", "Install and restart");
  // The installer ran with raised rights, on the private checked copy.
  ASSERT_TRUE(Eventually([&] { return InstalledVersion(root_) == PackageVersion(kNext) + " ii"; }, seconds(120)))
      << InstalledVersion(root_) << "\n" << Logs();
  std::vector<std::string> argv = Split(std::string(TrimSpace(ReadAll(pkexec_log_))), '\n');
  ASSERT_EQ(argv.size(), 3u) << ReadAll(pkexec_log_);
  EXPECT_EQ(argv[0], tools_ + "/dpkg");
  EXPECT_EQ(argv[1], "-i");
  EXPECT_EQ(fs::path(argv[2]).filename(), fs::path(downloaded).filename());
  EXPECT_EQ(fs::path(argv[2]).parent_path().filename().string().rfind("kestiva-install-", 0), 0u) << argv[2];
  EXPECT_NE(fs::path(argv[2]).parent_path(), fs::path(downloaded).parent_path());

  // The program restarts into the new version, which shows when Kestiva
  // last looked for updates: the check that found it.
  ExpectTheNextVersionInPlaceOf(before);
  EXPECT_EQ(Field("last-check"), checked);
  ASSERT_EQ(RunningFrom(program_).size(), 1u);
  EXPECT_EQ(Must({program_, "--version"}).find("version: " + kNext + "\n"), 0u);
  EXPECT_FALSE(fs::exists(fs::path(argv[2]).parent_path())) << "the private copy is removed";
  EXPECT_TRUE(Eventually([&] { return !RunningFrom(hub).empty(); }, seconds(60)))
      << "the new version runs its hub again\n" << Logs();
}

// The next version installed by hand while the program runs (the README's
// `sudo apt install ./kestiva_….deb`): the program notices the newer file
// under it when its window gains focus and restarts into it on request.
TEST_F(UpdateProgramTest, ANewerVersionInstalledByHandIsNoticedAndRestartedInto) {
  StartFromTheApplicationList();
  AddTheAccount();
  OpenUpdates();
  EXPECT_EQ(Field("version"), kThis);
  ASSERT_EQ(RunningFrom(program_).size(), 1u);
  const pid_t before = RunningFrom(program_)[0];

  Must({tools_ + "/dpkg", "-i", g_packages->next_deb});
  ASSERT_EQ(InstalledVersion(root_), PackageVersion(kNext) + " ii");
  RestartIntoTheNewerVersionInstalledByHand(before);
}

// The manual road: a computer where Kestiva cannot install by itself (no
// pkexec, no terminal with sudo). The downloaded update stays on offer with
// its command, across a restart of the program too, and Restart appears
// only once the user has installed the new version: a restart before would
// start this same version.
TEST_F(UpdateProgramTest, TheManualRoadOffersTheCommandUntilTheUpdateIsInstalledAndRestartOnlyThen) {
  fs::remove(tools_ + "/pkexec");
  StartFromTheApplicationList();
  AddTheAccount();
  OpenUpdates();
  EXPECT_EQ(Field("version"), kThis);
  ASSERT_EQ(RunningFrom(program_).size(), 1u);

  Publish(kNext, g_packages->next_deb, base_ + "/release.key");
  EXPECT_EQ(CheckNow(), "Kestiva " + kNext + " is available.");
  driver_.ClickButton(".update-banner", "Download");
  const std::string downloaded = base_ + "/home/Downloads/kestiva_" + PackageVersion(kNext) + "_amd64.deb";
  const std::string offer = "Kestiva " + kNext +
                            " is downloaded. Run this command in a terminal. Kestiva offers Restart once the new "
                            "version is installed.";
  auto offered = [&](const std::string& when) {
    EXPECT_EQ(BannerWith("downloaded"), offer) << when;
    EXPECT_EQ(BannerButtons(), std::vector<std::string>{"Show file"}) << when;
    // The command exactly as it is to be typed, every character in view,
    // and taken whole by a click, ready to copy.
    const std::string command = "sudo dpkg -i " + downloaded;
    EXPECT_EQ(driver_.WaitFor("const c = document.querySelector('.update-banner .update-command'); if (!c) return null;"
                              "c.click(); const r = document.createRange(); r.selectNodeContents(c);"
                              "const t = r.getBoundingClientRect(), b = c.getBoundingClientRect();"
                              "return { text: c.textContent, selected: getSelection().toString(),"
                              "  inView: t.width > 0 && t.top >= b.top && t.bottom <= b.bottom && t.left >= b.left &&"
                              "    t.right <= b.right };"),
              Json({{"text", command}, {"selected", command}, {"inView", true}}))
        << when;
    EXPECT_EQ(driver_.WaitFor("const s = document.querySelector('.update-summary');"
                              "return s && s.textContent ? s.textContent : null;"),
              "Kestiva " + kNext + " is downloaded.")
        << when;
  };
  offered("after the download");
  EXPECT_EQ(ReadAll(downloaded), ReadAll(g_packages->next_deb));

  // Quit and start again before installing: still on offer.
  QuitAndStartAgain();
  OpenUpdates();
  EXPECT_EQ(Field("version"), kThis);
  offered("after a restart");
  EXPECT_NE(Field("last-check"), "Never");
  EXPECT_EQ(InstalledVersion(root_), PackageVersion(kThis) + " ii");

  // The user runs the command (sudo, here the stand-in dpkg on the private
  // root); back in the window, the restart is on offer and starts N+1.
  Must({tools_ + "/dpkg", "-i", downloaded});
  ASSERT_EQ(InstalledVersion(root_), PackageVersion(kNext) + " ii");
  ASSERT_EQ(RunningFrom(program_).size(), 1u);
  const pid_t before = RunningFrom(program_)[0];
  RestartIntoTheNewerVersionInstalledByHand(before);
}

TEST_F(UpdateProgramTest, WhatCannotBeTrustedIsRefusedInWordsAndNothingIsInstalled) {
  StartFromTheApplicationList();
  AddTheAccount();
  OpenUpdates();
  EXPECT_EQ(Field("version"), kThis);

  // A manifest signed by a key that is not the release key: no retry is
  // offered, the next check is the automatic one.
  Must({KESTIVA_RELEASE_TOOL, "keygen", base_ + "/other.key"});
  Publish(kNext, g_packages->next_deb, base_ + "/other.key");
  const std::string not_signed =
      "Kestiva refused the update server's list of releases: it is not signed with Kestiva's release key. Nothing "
      "was installed; Kestiva checks again later.";
  EXPECT_EQ(CheckNow(), not_signed);
  EXPECT_EQ(BannerWith("refused"), not_signed);
  EXPECT_EQ(BannerButtons(), std::vector<std::string>{});
  ExpectNothingInstalled("another key");

  // A signed release older than the running one is no update.
  const std::string older = "v0.0.1";
  Publish(older, g_packages->this_deb, base_ + "/release.key");
  EXPECT_EQ(CheckNow(), "Kestiva is up to date.");
  ExpectNothingInstalled("an older release");

  // A tampered artifact: the server changes one byte of the signed file.
  const std::string deb_path = "/updates/prod/kestiva_" + PackageVersion(kNext) + "_amd64.deb";
  Publish(kNext, g_packages->next_deb, base_ + "/release.key");
  server_->Set(deb_path, Switches{.flip_byte = true});
  EXPECT_EQ(CheckNow(), "Kestiva " + kNext + " is available.");
  const std::string name = "kestiva_" + PackageVersion(kNext) + "_amd64.deb";
  EXPECT_EQ(DownloadFailingFor("sha256 mismatch for " + name, "refused"),
            "Kestiva " + kNext +
                " is available. Kestiva refused the download: the file did not match the signed release, so it was "
                "deleted. Nothing was installed; Kestiva checks again later.");
  EXPECT_EQ(BannerButtons(), std::vector<std::string>{}) << "the same bytes would be refused again";
  bool asked = false;
  for (const auto& r : server_->Requests()) asked |= r.path == deb_path;
  EXPECT_TRUE(asked) << "the tampered file was downloaded and thrown away";
  ExpectNothingInstalled("a tampered artifact");
  server_->ClearSwitches();

  // An artifact named on a host outside the allow-list is never fetched.
  server_->ClearRequests();
  Publish(kNext, g_packages->next_deb, base_ + "/release.key", server_->OtherHostURL() + deb_path);
  EXPECT_EQ(CheckNow(), "Kestiva " + kNext + " is available.");
  const std::string other = server_->OtherHostURL().substr(std::string("https://").size());
  EXPECT_EQ(DownloadFailingFor("manifest artifact url refused: artifact host \"" + other + "\" is not in the allowlist",
                               "refused"),
            "Kestiva " + kNext +
                " is available. Kestiva refused the download: the release names its file at an address this copy "
                "does not download from (" + other + "). Nothing was downloaded or installed; Kestiva checks again "
                "later.");
  EXPECT_EQ(BannerButtons(), std::vector<std::string>{});
  for (const auto& r : server_->Requests()) EXPECT_NE(r.path, deb_path) << "asked the host outside the allow-list";
  ExpectNothingInstalled("a host outside the allow-list");

  // A manifest rolled back below the release this channel offered: a
  // frozen or replayed server is refused, not read as "up to date".
  Publish(older, g_packages->this_deb, base_ + "/release.key");
  const std::string rolled_back = "Kestiva refused the update server's list of releases: it offers Kestiva " + older +
                                  ", older than " + kNext +
                                  ", which it offered before. Nothing was installed; Kestiva checks again later.";
  EXPECT_EQ(CheckNow(), rolled_back);
  EXPECT_EQ(BannerWith("refused"), rolled_back);
  EXPECT_EQ(BannerButtons(), std::vector<std::string>{});
  ExpectNothingInstalled("a rolled-back manifest");
  EXPECT_EQ(Field("version"), kThis);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-update", kestiva::g_root, kestiva::g_door);
}

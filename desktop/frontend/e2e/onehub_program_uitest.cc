// One hub per data folder, with every program real: the relay behind TLS,
// Dovecot and the SMTP server, and the desktop program in its window. The
// desktop becomes the sync server in Settings, is stopped, and its hub is
// started again by hand on the desktop's folder, as the user service (or a
// hub left running) runs it; the desktop, started again, uses that hub.
//
// The hub is then stopped (SIGSTOP) for 20 s. At no moment do two hubs run
// on the folder, and the window says that this computer's sync server is
// not answering. In one run the hub goes on again (SIGCONT), in the other
// it is killed: either way the desktop is served again, by that hub or by
// one it starts once the first has ended, and a mail sent from the window
// reaches the mail server once. A sealed push a device sent, captured and
// sent again, is refused throughout, by whichever hub answers it.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/folder_lock.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/e2e/envelope.h"
#include "core/e2e/transport.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/mail_window.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using Steady = std::chrono::steady_clock;
using e2e::Within;

constexpr char kUser[] = "onehub@kestiva.test";
constexpr char kPassword[] = "pw-8Lw3-kept-secret";
constexpr int kMessages = 3;
constexpr char kSilent[] = "This computer's sync server is not answering.";

std::string Mail(int i) {
  const std::string n = std::to_string(i);
  return e2e::PlainMail("Sender " + n + " <sender" + n + "@kestiva.test>", kUser, "Folder note " + n,
                        "onehub-" + n + "@kestiva.test", "Body of note " + n + ".", time(nullptr) - 600 * (kMessages - i));
}

// A client without the public-address guard: the hub is on loopback.
net::Client PlainClient(Duration timeout = Duration{0}) {
  net::ClientOptions co;
  co.control = {};
  co.timeout = timeout;
  return net::Client(co);
}

class HubPin : public e2e::PinStore {
 public:
  explicit HubPin(std::string pin) : pin_(std::move(pin)) {}
  Result<std::string> Pin(const std::string&) override { return pin_; }
  Error UpdatePin(const std::string&, const std::string&) override { return {}; }

 private:
  std::string pin_;
};

enum class After { kGoesOn, kEnds };

void PrintTo(After a, std::ostream* os) { *os << (a == After::kGoesOn ? "goes on" : "is killed"); }

class OneHubProgramTest : public e2e::HubDesksTest, public ::testing::WithParamInterface<After> {
 protected:
  OneHubProgramTest() : HubDesksTest(kUser, kPassword) { hub_on_desk_ = true; }
  void SetUp() override {
    std::vector<std::string> inbox;
    for (int i = 0; i < kMessages; ++i) inbox.push_back(Mail(i));
    StartServers(inbox);
  }
  void TearDown() override {
    StopWatch();
    if (held_) ::kill(held_->pid(), SIGCONT);
    if (HasFailure()) std::fprintf(stderr, "hand-run hub log:\n%s\n", testing::ReadFileTail(HeldLog(), 8000).c_str());
    HubDesksTest::TearDown();
    held_.reset();
  }

  std::string HeldLog() const { return dir_.path() + "/held-hub.log"; }
  std::string Endpoint() const { return std::string(TrimSpace(e2e::ReadWholeFile(HubDir() + "/endpoint"))); }

  // The hub processes that run on the folder now: the hub program with no
  // argument (a sub-command has one) whose data folder it is.
  std::vector<std::string> HubsOnFolder() const {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string mark = std::string("KESTIVA_SYNC_DATA_DIR=") + HubDir() + '\0';
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = e2e::ReadWholeFile("/proc/" + pid + "/cmdline");
      const size_t end = cmdline.find('\0');
      if (end == std::string::npos || end + 1 != cmdline.size()) continue;  // gone, or with arguments
      if (std::filesystem::path(cmdline.substr(0, end)).filename() != "kestiva-sync") continue;
      const std::string env = '\0' + e2e::ReadWholeFile("/proc/" + pid + "/environ");
      if (env.find('\0' + mark) != std::string::npos) out.push_back(pid);
    }
    return out;
  }

  // From now until StopWatch, the most hubs seen on the folder at once.
  void StartWatch() {
    watching_ = true;
    watch_ = std::thread([this] {
      while (watching_.load()) {
        const std::vector<std::string> now = HubsOnFolder();
        {
          std::lock_guard lk(watch_mu_);
          if (now.size() > most_.size()) most_ = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void StopWatch() {
    watching_ = false;
    if (watch_.joinable()) watch_.join();
  }
  std::vector<std::string> Most() {
    std::lock_guard lk(watch_mu_);
    return most_;
  }

  // The hub as the user service runs it: the unit's environment for A's
  // folder and relay identity, and the test's stand-ins for the internet.
  void StartHeldHub() {
    auto creds = ParseJSON(e2e::ReadWholeFile(a_.data + "/relay-hub.json"));
    ASSERT_TRUE(creds && creds->is_object()) << e2e::ReadWholeFile(a_.data + "/relay-hub.json");
    hub_id_ = creds->value("id", "");
    ASSERT_FALSE(hub_id_.empty());
    const std::vector<std::pair<std::string, std::string>> env = {
        {"KESTIVA_LOCAL_AUTH", "1"},
        {"KESTIVA_SYNC_ADDR", "127.0.0.1:0"},
        {"KESTIVA_SYNC_DATA_DIR", HubDir()},
        {"KESTIVA_RELAY_URL", relay_url_},
        {"KESTIVA_RELAY_ID", hub_id_},
        {"KESTIVA_RELAY_TOKEN", creds->value("token", "")},
        {"KESTIVA_RELAY_CA_FILE", cert_.ca_file},
        {"KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1"},
        {"KESTIVA_TELEGRAM_API", "http://127.0.0.1:9"},
        {"SSL_CERT_FILE", cas_},
    };
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::unlink((HubDir() + "/endpoint").c_str());
    ::unlink((HubDir() + "/tunnel-status.json").c_str());
    auto hub = testing::Process::Start({KESTIVA_SYNC_PROGRAM}, testing::ProcessIO{false, false, HeldLog()});
    for (const auto& [k, v] : env) {
      if (k != "SSL_CERT_FILE") ::unsetenv(k.c_str());
    }
    ASSERT_TRUE(hub) << hub.error().Message();
    held_ = std::move(*hub);
    ASSERT_TRUE(e2e::WaitUntil(
        "the hand-run hub to listen and connect its tunnel", seconds(120),
        [&] {
          return !Endpoint().empty() && e2e::ReadWholeFile(HubDir() + "/tunnel-status.json").find(
                                            "\"connected\":true") != std::string::npos;
        },
        [&] { return testing::ReadFileTail(HeldLog(), 4000); }));
  }

  // A device paired with the hub by the link `kestiva-sync connect-link`
  // prints, its sealed requests sent to the hub's loopback address.
  void PairDevice() {
    const std::string link = ConnectLink(false);
    const size_t code_at = link.find("#code="), pk_at = link.find("&pk=");
    ASSERT_TRUE(code_at != std::string::npos && pk_at != std::string::npos) << link;
    const std::string code = link.substr(code_at + 6, pk_at - code_at - 6);
    auto pin = keys::DecodeBase64URL(TrimSpace(link.substr(pk_at + 4)));
    ASSERT_OK(pin);
    pin_ = *pin;
    net::Request claim;
    claim.method = "POST";
    claim.url = "http://" + Endpoint() + "/pair/claim";
    claim.body = Json{{"code", code}, {"deviceId", "onehub-device"}, {"publicKey", "00"}, {"deviceName", "Tablet"}}
                     .dump();
    claim.headers.Set("Content-Type", "application/json");
    auto got = Sealed()->RoundTrip(Context::Background(), claim);
    ASSERT_OK(got);
    ASSERT_EQ(got->status, 200) << got->body;
    auto j = ParseJSON(got->body);
    ASSERT_TRUE(j && j->is_object()) << got->body;
    access_ = j->value("accessToken", "");
    ASSERT_FALSE(access_.empty()) << got->body;
  }
  std::shared_ptr<e2e::Transport> Sealed() const {
    auto t = std::make_shared<e2e::Transport>();
    t->Base = std::make_shared<net::ClientRoundTripper>(PlainClient());
    t->Endpoint = "http://" + Endpoint();
    t->Pins = std::make_shared<HubPin>(pin_);
    t->HubID = hub_id_;
    return t;
  }

  // A push of one settings record, sealed as the device seals it.
  Result<e2e::SealedRequest> SealPush() const {
    auto cfg = Sealed()->Config(Context::Background(), false);
    if (!cfg) return Fail(cfg.error());
    e2e::Head head;
    head.M = "POST";
    head.P = "/sync/changes";
    head.TS = UnixMillis(RealClock().Now());
    head.RID = e2e::NewRID();
    head.H["Authorization"] = {"Bearer " + access_};
    head.H["Content-Type"] = {"application/json"};
    const std::string body = Json{{"records", Json::array({Json{{"ns", "settings"}, {"k", "captured"}, {"p", "v"},
                                                                 {"h", "1-0-d"}, {"d", false}, {"o", ""}}})}}
                                 .dump();
    return e2e::SealRequest(hub_id_, cfg->key, head, body);
  }

  // The sealed answer's status to the envelope sent as captured to where
  // the folder's hub listens now; 0 when no sealed answer came within
  // `wait`, minus the outer status when the hub refused the envelope.
  int Send(const e2e::SealedRequest& s, Duration wait = Duration{0}) const {
    net::Request req;
    req.method = "POST";
    req.url = "http://" + Endpoint() + "/e2e/v1";
    req.body = s.envelope;
    req.headers.Set("Content-Type", "application/ks-e2e-1");
    auto got = PlainClient(wait).Do(Context::Background(), req);
    if (!got) return 0;
    if (got->status != 200) return -got->status;
    auto opened = s.ctx.OpenResponse(got->body);
    return opened ? opened->head.S : 0;
  }

  void StopDesk(e2e::Desk& d) {
    d.driver.reset();
    e2e::StopProgram(d.program);
    d.dbus.reset();
    shell::XServerLock lock;
    d.xvfb.reset();
  }

  bool FolderFree() const {
    auto held = FolderLock::HeldBy(HubDir() + "/" + kHubLockFile);
    return held && !*held;
  }

  size_t Copies(const std::string& words) const {
    size_t n = 0;
    for (const auto& m : smtp_->Received()) n += m.data.find(words) != std::string::npos;
    return n;
  }

  std::unique_ptr<testing::Process> held_;
  std::string hub_id_, pin_, access_;
  std::atomic<bool> watching_{false};
  std::thread watch_;
  std::mutex watch_mu_;  // guards most_
  std::vector<std::string> most_;
};

TEST_P(OneHubProgramTest, AnAdoptedHubThatStopsAnsweringIsToldWaitedForAndNeverJoined) {
  MakeDeskTheSyncServer(a_, "A", "onehub-", kMessages);
  if (HasFatalFailure()) return;

  // ---- A stops, and its hub with it; the hub is started again by hand on
  // A's folder, and A, started again, uses it.
  StopDesk(a_);
  ASSERT_TRUE(e2e::WaitUntil("the hub A ran to end with it", seconds(60), [&] { return FolderFree(); },
                             [&] { return a_.Logs(); }));
  StartHeldHub();
  if (HasFatalFailure()) return;
  const pid_t held_pid = held_->pid();
  // As when A first ran the hub: one it starts itself takes the test mail
  // server for one on the internet.
  ::setenv("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1", 1);
  StartDesk(a_, "A");
  ::unsetenv("KESTIVA_SYNC_TEST_IMAGE_HOSTS");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e2e::WaitUntil(
      "A to use the hub that serves its folder", e2e::kSyncWait,
      [&] { return e2e::ReadWholeFile(a_.log).find("using it instead of starting a second") != std::string::npos; },
      [&] { return a_.Logs(); }));
  WaitDeskHubServes(a_);
  if (HasFatalFailure()) return;
  PairDevice();
  if (HasFatalFailure()) return;
  auto captured = SealPush();
  ASSERT_OK(captured);
  ASSERT_EQ(Send(*captured), 200);
  EXPECT_EQ(Send(*captured), 409);
  const size_t log_at = e2e::ReadWholeFile(a_.log).size();

  // ---- The hub stops answering for 20 s: A says so, waits, and starts no
  // second hub on the folder.
  StartWatch();
  ASSERT_EQ(::kill(held_pid, SIGSTOP), 0);
  const auto stopped_at = Steady::now();
  ASSERT_TRUE(e2e::WaitUntil(
      "A's status line to say that this computer's sync server is not answering", seconds(60),
      [&] { return e2e::StatusLine(*a_.driver).find(kSilent) != std::string::npos; },
      [&] { return "status line: " + e2e::StatusLine(*a_.driver) + "\n" + a_.Logs(); }));
  std::printf("A said the sync server is not answering %.1f s after it stopped\n",
              std::chrono::duration<double>(Steady::now() - stopped_at).count());
  // Sent again meanwhile, the copy finds no hub that takes it.
  EXPECT_LE(Send(*captured, seconds(3)), 0);
  std::this_thread::sleep_until(stopped_at + seconds(20));  // the stop the scenario gives
  EXPECT_EQ(e2e::ReadWholeFile(a_.log).find("started kestiva-sync pid=", log_at), std::string::npos)
      << "A started a hub beside the stopped one:\n" << a_.Logs();

  const bool goes_on = GetParam() == After::kGoesOn;
  if (goes_on) {
    ASSERT_EQ(::kill(held_pid, SIGCONT), 0);
  } else {
    ASSERT_EQ(::kill(held_pid, SIGKILL), 0);
    held_->Stop();
  }
  const auto resumed_at = Steady::now();

  // ---- A is served again: by the same hub, or by the one it starts once
  // the first has ended.
  ASSERT_TRUE(e2e::WaitUntil(
      "A's status line to stop saying the sync server is not answering", e2e::kSyncWait,
      [&] { return e2e::StatusLine(*a_.driver).find(kSilent) == std::string::npos; },
      [&] { return "status line: " + e2e::StatusLine(*a_.driver) + "\n" + a_.Logs(); }));
  WaitDeskHubServes(a_);
  if (HasFatalFailure()) return;
  std::printf("A was served again %.1f s after the hub %s\n",
              std::chrono::duration<double>(Steady::now() - resumed_at).count(), goes_on ? "went on" : "was killed");
  const std::string tail = e2e::ReadWholeFile(a_.log).substr(log_at);
  if (goes_on) {
    EXPECT_EQ(tail.find("started kestiva-sync pid="), std::string::npos) << a_.Logs();
  } else {
    EXPECT_NE(tail.find("started kestiva-sync pid="), std::string::npos) << a_.Logs();
  }
  // The copy is refused by whichever hub serves the folder now.
  const int again = Send(*captured);
  EXPECT_TRUE(again == 409 || again == 425) << again;

  const std::string words = goes_on ? "Written after the hub went on." : "Written after the hub was replaced.";
  a_.driver->WriteNewMessage("Nora <nora@kestiva.test>", "After the stop", words);
  a_.driver->ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(a_.driver->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Copies(words) > 0; }))
      << "the mail never reached the mail server\n" << a_.Logs();
  // Once gone, it stays once: the send is confirmed where it ran.
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] {
    return !HubMailDB().empty() &&
           e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'confirmed'") ==
               "1";
  })) << e2e::QueryOne(HubMailDB(), "SELECT group_concat(state, ',') FROM operations WHERE kind = 'send'");
  EXPECT_EQ(Copies(words), 1u);

  StopWatch();
  EXPECT_LE(Most().size(), 1u) << "hubs on the folder at once: " << Json(Most()).dump();
}

INSTANTIATE_TEST_SUITE_P(GoesOnOrEnds, OneHubProgramTest, ::testing::Values(After::kGoesOn, After::kEnds),
                         [](const ::testing::TestParamInfo<After>& p) {
                           return p.param == After::kGoesOn ? "GoesOn" : "IsKilled";
                         });

}  // namespace
}  // namespace kestiva

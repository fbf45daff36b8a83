// The real kestiva-sync syncing a password account from a throwaway Dovecot
// that stands for a mail server on the internet (127.0.0.2). The hub
// refuses mail servers on private addresses; its test switch counts
// exactly the two stand-in addresses as public, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/http_client.h"
#include "testing/dovecot.h"
#include "testing/scoped_env.h"
#include "testing/sync_hub.h"
#include "testing/tempdir.h"

namespace kestiva::server {
namespace hub_dovecot {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "carol@example.com";

class HubDovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = testing::Dovecot::Start({{kUser, "secret"}}, {.address = "127.0.0.2"});
    ASSERT_TRUE(d) << d.error().Message();
    server_ = d->release();
    const auto now = std::chrono::system_clock::now();
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
    for (int i = 0; i < 3; ++i) {
      const auto at = now - std::chrono::hours(24 * (3 - i));
      mail.emplace_back("From: Ann <ann@example.org>\r\nTo: carol@example.com\r\nSubject: Hello " +
                            std::to_string(i) + "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <hello-" +
                            std::to_string(i) + "@example.org>\r\nContent-Type: text/plain\r\n\r\nHi\r\n",
                        at);
    }
    ASSERT_OK(server_->DeliverReceived(kUser, mail));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && hub_) std::cerr << "hub log:\n" << testing::ReadFileTail(hub_->Log(), 8000) << "\n";
  }

  // Starts a hub on a data folder of its own, with the test switch on or
  // off; it trusts the Dovecot's CA as its system store.
  void StartHub(bool test_hosts, const std::string& name) {
    testing::ScopedEnv ca("SSL_CERT_FILE", server_->ca_file());
    testing::ScopedEnv hosts("KESTIVA_SYNC_TEST_IMAGE_HOSTS",
                             test_hosts ? std::optional<std::string>("1") : std::nullopt);
    const std::string data = dir_.path() + "/" + name;
    hub_ = std::make_unique<testing::SyncHubProcess>(KESTIVA_SYNC_BINARY, data);
    ASSERT_OK(hub_->Start());
    token_ = std::string(TrimSpace(testing::ReadFileTail(data + "/local-auth-token")));
  }

  net::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientOptions co;
    co.control = {};
    net::Client client(co);
    net::Request req;
    req.method = method;
    req.url = hub_->URL() + path;
    req.body = body;
    req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client.Do(Context::Background(), req);
    EXPECT_OK(got);
    return got ? *got : net::Response{};
  }

  // Puts the account's sign-in at the hub for `host` and starts its sync.
  void Enroll(const std::string& host) {
    Json cred{{"accountEmail", kUser},       {"provider", "imap"},  {"authType", "password"},
              {"imapHost", host},            {"imapPort", server_->imaps_port()},
              {"smtpHost", host},            {"smtpPort", 9},       {"credential", "secret"}};
    auto put = Call("POST", "/standin/credential", cred.dump());
    ASSERT_EQ(put.status, 204) << put.body;
    auto started = Call("POST", std::string("/standin/sync?account=") + kUser);
    ASSERT_EQ(started.status / 100, 2) << started.body;
  }

  // The subjects in the account's feed and the hub's health for it, once
  // either the feed holds `want` rows or the account reports an error
  // (bounded at 60 s).
  struct Seen {
    std::vector<std::string> subjects;
    std::string state, error;
  };
  Seen WaitFeed(size_t want) {
    Seen s;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = Call("GET", std::string("/mail/changes?account=") + kUser + "&since=0&limit=100");
      if (got.status != 200) return s;
      auto j = ParseJSON(got.body);
      if (!j) return s;
      s.subjects.clear();
      for (const auto& row : (*j)["emails"]) s.subjects.push_back(row.value("subject", ""));
      if (j->contains("accountHealth")) {
        s.state = (*j)["accountHealth"].value("state", "");
        s.error = (*j)["accountHealth"].value("lastError", "");
      }
      if (s.subjects.size() >= want || !s.error.empty()) return s;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  // The hub's connections to the Dovecot that are open now (ESTABLISHED,
  // from the kernel's table of this machine's TCP sockets).
  static size_t HubConnections() {
    char peer[32];
    std::snprintf(peer, sizeof peer, "0200007F:%04X", static_cast<unsigned>(server_->imaps_port()));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    size_t n = 0;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote == peer && state == "01") ++n;
    }
    return n;
  }
  // Waits (at most 60 s) until the hub holds `open` connections or more
  // (`at_least`), or at most `open`; false, with what it saw last, when it
  // does not come.
  ::testing::AssertionResult WaitConnections(size_t open, bool at_least, const std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = HubConnections();
      if (at_least ? seen >= open : seen <= open) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << why << ": waited 60 s for " << (at_least ? "at least " : "at most ")
                                         << open << " connection(s) to the mail server, saw " << seen;
  }
  // Waits (at most 60 s) until the hub's log holds `line`.
  ::testing::AssertionResult WaitLog(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (testing::ReadFileTail(hub_->Log(), 1 << 20).find(line) != std::string::npos) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "waited 60 s for the log line \"" << line << "\"";
  }
  // A device's "cloud_account" record for the account, pushed as its
  // outbox does: a tombstone when the account was removed there.
  int PushAccountRecord(bool deleted) {
    const std::string clock = std::to_string(UnixMillis(RealClock().Now())) + "-0-laptop";
    Json rec{{"ns", "cloud_account"}, {"k", kUser},      {"p", deleted ? "" : "c2VhbGVk"},
             {"h", clock},            {"d", deleted},    {"o", "laptop"}};
    return Call("POST", "/sync/changes", Json{{"records", Json::array({rec})}}.dump()).status;
  }

  static testing::Dovecot* server_;
  testing::TempDir dir_{"kestiva-hub-dovecot"};
  std::unique_ptr<testing::SyncHubProcess> hub_;
  std::string token_;
};
testing::Dovecot* HubDovecotTest::server_ = nullptr;

TEST_F(HubDovecotTest, WithTheTestSwitchTheHubSyncsFromTheStandInServer) {
  ASSERT_NE(server_, nullptr);
  StartHub(true, "hub");
  Enroll("127.0.0.2");
  Seen s = WaitFeed(3);
  std::sort(s.subjects.begin(), s.subjects.end());
  EXPECT_EQ(s.subjects, (std::vector<std::string>{"Hello 0", "Hello 1", "Hello 2"})) << s.state << ": " << s.error;
  EXPECT_NE(testing::ReadFileTail(hub_->Log(), 1 << 20).find("WARNING: KESTIVA_SYNC_TEST_IMAGE_HOSTS=1"), std::string::npos);
}

// An account removed on a device (its "cloud_account" tombstone, without
// the deletion of its sign-in at the hub): the hub ends its IMAP session at
// once, keeps its mail, and does not resume it at its next start; cloud
// sync turned on for it again starts it again.
TEST_F(HubDovecotTest, AnAccountRemovedOnADeviceStopsAtTheHubAndStaysStoppedAfterARestart) {
  ASSERT_NE(server_, nullptr);
  StartHub(true, "removed");
  Enroll("127.0.0.2");
  ASSERT_EQ(WaitFeed(3).subjects.size(), 3u);
  ASSERT_TRUE(WaitConnections(1, true, "the account syncs"));

  ASSERT_EQ(PushAccountRecord(true), 200);
  EXPECT_TRUE(WaitConnections(0, false, "the removed account's session ends"));
  EXPECT_TRUE(WaitLog("withdrawn from cloud sync"));
  EXPECT_EQ(WaitFeed(3).subjects.size(), 3u) << "its mail stays";
  EXPECT_EQ(HubConnections(), 0u) << "dialled again after its session ended";

  {
    testing::ScopedEnv ca("SSL_CERT_FILE", server_->ca_file());
    testing::ScopedEnv hosts("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1");
    ASSERT_OK(hub_->Restart());
  }
  ASSERT_TRUE(WaitLog("account=" + std::string(kUser) + " was withdrawn from cloud sync by the user's devices; not started"));
  EXPECT_EQ(HubConnections(), 0u) << "resumed after all";

  ASSERT_EQ(PushAccountRecord(false), 200);
  EXPECT_TRUE(WaitConnections(1, true, "the account turned on again syncs"));
  EXPECT_TRUE(WaitLog("switched on again"));
}

// The same server refused: without the switch, and at 127.0.0.1 with it.
TEST_F(HubDovecotTest, ThePrivateAddressGuardHoldsOtherwise) {
  ASSERT_NE(server_, nullptr);
  struct Case {
    bool test_hosts;
    const char* host;
    const char* dir;
  } cases[] = {{false, "127.0.0.2", "off"}, {true, "127.0.0.1", "own"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.test_hosts ? " with the switch" : " without the switch"));
    StartHub(c.test_hosts, c.dir);
    Enroll(c.host);
    Seen s = WaitFeed(1);
    EXPECT_TRUE(s.subjects.empty());
    EXPECT_NE(s.error.find("public mail servers"), std::string::npos) << s.state << ": " << s.error;
    hub_->Stop();
  }
}

}  // namespace
}  // namespace hub_dovecot
}  // namespace kestiva::server

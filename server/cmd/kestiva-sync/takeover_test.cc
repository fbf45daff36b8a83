// Two real kestiva-sync processes on one PostgreSQL database; the one that
// runs a user's mail engine dies without a word (kill -9). The other takes
// the account over where the dead one left it, with no second first pass
// against the mail provider, and the relay tunnel with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "testing/fake_gmail/fake_gmail.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/relay/fake_relay.h"
#include "testing/scoped_env.h"

namespace kestiva::server::hubgroup {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr char kAccount[] = "ann@gmail.com";

std::string Mail(int i, std::chrono::system_clock::time_point at) {
  return "From: Sender <s" + std::to_string(i) + "@example.com>\r\nTo: ann@gmail.com\r\nSubject: Mail " +
         std::to_string(i) + "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.com>\r\nContent-Type: text/plain\r\n\r\nBody " + std::to_string(i) + "\r\n";
}

TEST(HubTakeoverTest, TheOtherProcessResumesAKilledOwnersAccountAndTunnelWithoutASecondFirstPass) {
  // Google's API and token endpoint as stand-ins for servers on the
  // internet, which the hub reaches only under its test switch.
  auto oauth = testing::FakeOAuthServer::Start("127.0.0.2");
  ASSERT_OK(oauth);
  (*oauth)->SetRotateRefreshTokens(false);
  auto gmail = testing::FakeGmailServer::Start(kAccount, "127.0.0.2");
  ASSERT_OK(gmail);
  (*gmail)->AcceptTokensWhere((*oauth)->AccessTokenCheck());
  const auto start = std::chrono::system_clock::now();
  auto add = [&](int i, std::chrono::system_clock::time_point at, const char* label) {
    (*gmail)->AddMessage(Mail(i, at), {label}, UnixMillis(at));
  };
  for (int i = 0; i < 4; ++i) add(i, start - 24h * (4 - i), "INBOX");
  add(4, start - 2h, "SENT");

  // A dead stream is noticed at the relay's next keep-alive.
  testing::FakeRelayOptions ro;
  ro.comment_every = 200ms;
  auto relay = testing::FakeRelay::Start(ro);
  ASSERT_OK(relay);

  ScopedEnv hosts("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1");
  ScopedEnv api("KESTIVA_SYNC_TEST_GMAIL_API", (*gmail)->BaseURL());
  ScopedEnv token_url("KESTIVA_SYNC_TEST_GOOGLE_TOKEN_URL", (*oauth)->GoogleTokenURL());
  ScopedEnv client_id("KESTIVA_GOOGLE_CLIENT_ID", "hub-test-client");
  ScopedEnv client_secret("KESTIVA_GOOGLE_CLIENT_SECRET", "hub-test-secret");
  ScopedEnv topic("KESTIVA_GMAIL_PUSH_TOPIC", "projects/hub-test/topics/kestiva");
  ScopedEnv relay_url("KESTIVA_RELAY_URL", (*relay)->url());
  ScopedEnv self_register("KESTIVA_HUB_SELF_REGISTER", "1");
  ScopedEnv telegram("KESTIVA_TELEGRAM_API", "http://127.0.0.1:9");

  HubGroup hubs;
  hubs.program = KESTIVA_SYNC_TESTBUILD_BINARY;  // the stand-ins for Google's servers
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  // The process that starts first holds the tunnel and runs the local
  // user's engine, as its status says, before the other one starts.
  std::unique_ptr<Hub> owner = hubs.Start();
  ASSERT_TRUE(owner);
  const std::string hub_id = hubs.WaitTunnel(**relay);
  ASSERT_FALSE(hub_id.empty());
  ASSERT_TRUE(Eventually("the first process to run the local user's engine", [&](std::string& seen) {
    const auto status = hubs.Status(*owner);
    seen = "the engine runs in pid " + std::to_string(status.pid);
    return status.pid == owner->pid();
  })) << testing::ReadFileTail(hubs.log);
  std::unique_ptr<Hub> other = hubs.Start();
  ASSERT_TRUE(other);

  const Json sign_in{{"accountEmail", kAccount},
                     {"provider", "gmail"},
                     {"authType", "oauth2"},
                     {"credential", (*oauth)->IssueRefreshToken("hub-test-client")}};
  ASSERT_NO_FATAL_FAILURE(hubs.Enroll(*owner, sign_in));

  // The first pass ends, and the account is watched for pushes; the other
  // process's door says so from the engine's owner.
  HubGroup::EngineStatus before;
  ASSERT_TRUE(Eventually("the first pass and the account's Gmail watch", [&] {
    before = hubs.Status(*other);
    const Json* a = AccountIn(before.accounts, kAccount);
    return a && a->value("firstPass", "") == "complete" && (*gmail)->Watching();
  })) << before.accounts.dump() << testing::ReadFileTail(hubs.log);
  ASSERT_EQ(before.pid, owner->pid());
  ASSERT_EQ(before.role, "primary") << "the owner holds the relay tunnel too";
  const auto listed = (*gmail)->Listings();
  const int connects = (*relay)->stream_connects.load();

  owner->Kill();

  // The other takes the account over. A process that restarts itself to
  // do so is started again, as its service manager would. The account is
  // running once its session has caught up with the mailbox.
  HubGroup::EngineStatus after;
  ASSERT_TRUE(Eventually("the survivor to run the account, caught up", [&] {
    if (other->Exited()) {
      EXPECT_EQ(other->Stop(), 0) << "only a clean exit is a restart";
      other = hubs.Start();
      if (!other) return true;
    }
    after = hubs.Status(*other);
    const Json* a = AccountIn(after.accounts, kAccount);
    return after.pid == other->pid() && a != nullptr && a->value("sessionState", "") == "poll";
  })) << after.accounts.dump() << testing::ReadFileTail(hubs.log);
  ASSERT_TRUE(other);
  add(5, std::chrono::system_clock::now() - 1min, "INBOX");

  // And the tunnel: the survivor's own stream carries a Gmail push to the
  // resumed account, which brings the new mail in. The push goes once the
  // relay holds that stream alone (one sent down the dead stream would end
  // with 502 once the relay noticed it gone).
  ASSERT_TRUE(Eventually("the relay to hold the survivor's stream alone", [&](std::string& seen) {
    const int opened = (*relay)->stream_connects.load() - connects;
    const size_t open = (*relay)->OpenStreams(hub_id);
    seen = std::to_string(opened) + " streams opened since the kill, " + std::to_string(open) + " open";
    return opened >= 1 && open == 1;
  })) << testing::ReadFileTail(hubs.log);
  Json note{{"emailAddress", kAccount}, {"historyId", (*gmail)->HistoryID()}};
  auto pushed = (*relay)->Forward(hub_id, "POST", "/gmail/push", "", {{"Content-Type", "application/json"}},
                                  note.dump(), {{"X-Kestiva-Relay-Push", "1"}});
  ASSERT_EQ(pushed.status, 200) << pushed.body << testing::ReadFileTail(hubs.log);
  ASSERT_TRUE(Eventually("the mail the push announced in the survivor's feed", [&] {
    auto feed = hubs.Call(*other, "GET", std::string("/mail/changes?account=") + kAccount + "&since=0&limit=100");
    return feed.body.find("Mail 5") != std::string::npos;
  })) << testing::ReadFileTail(hubs.log);

  after = hubs.Status(*other);
  EXPECT_EQ(after.role, "primary");
  const Json* a = AccountIn(after.accounts, kAccount);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->value("firstPass", ""), "complete") << a->dump();
  EXPECT_EQ(a->value("firstPassAttempts", 0), 0) << "no second first pass: " << a->dump();
  // The first pass listed every folder over its window once; the
  // survivor lists again only the folder that changed (its live sync of
  // the new mail), never the window of the others.
  auto windowed = [&](const std::vector<testing::FakeGmailServer::Listing>& all) {
    std::map<std::string, int> n;
    const int64_t reach = UnixMillis(start - 24h * 29) / 1000;
    for (const auto& l : all) {
      if (l.q.starts_with("after:") && l.q.find(' ') == std::string::npos &&
          std::strtoll(l.q.c_str() + 6, nullptr, 10) <= reach) {
        ++n[l.label_ids];
      }
    }
    return n;
  };
  auto first_pass = windowed(listed), in_all = windowed((*gmail)->Listings());
  for (const char* label : {"INBOX", "SENT", "DRAFT"}) EXPECT_EQ(first_pass.count(label), 1u) << label;
  first_pass.erase("INBOX");
  in_all.erase("INBOX");
  EXPECT_EQ(in_all, first_pass);
  const std::string text = testing::ReadFileTail(hubs.log, 1 << 22);
  size_t passes = 0;
  for (size_t at = text.find("first pass complete after"); at != std::string::npos;
       at = text.find("first pass complete after", at + 1)) {
    ++passes;
  }
  EXPECT_EQ(passes, 1u);
  EXPECT_EQ(other->Stop(), 0);
}

}  // namespace
}  // namespace kestiva::server::hubgroup

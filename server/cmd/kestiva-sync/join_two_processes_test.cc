// Joining by mailbox against two real kestiva-sync processes on one
// PostgreSQL database: the relay forwards the join to the one holding its
// tunnel, which writes the notice into the account's Sent folder and mails
// the code; the new device reads the notice, types the code at the other
// process (behind a front that balances) and claims its pairing there.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/e2e/transport.h"
#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/pake.h"
#include "core/keys/bytes.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "testing/dovecot.h"
#include "testing/relay/fake_relay.h"
#include "testing/scoped_env.h"
#include "testing/smtp_server.h"

namespace kestiva::server::hubgroup {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr char kUser[] = "carol@example.com";

// The value of a header line in `text` ("" when absent).
std::string HeaderValue(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return std::string(TrimSpace(text.substr(from, text.find('\n', from) - from)));
}

TEST(HubJoinTest, AJoinForwardedToOneProcessCompletesWithTheCodeTypedAtTheOther) {
  // The account's mail servers, standing for servers on the internet.
  auto imap = testing::Dovecot::Start({{kUser, "secret"}}, {.address = "127.0.0.2"});
  ASSERT_OK(imap);
  testing::SmtpServerOptions so;
  so.address = "127.0.0.2";
  so.user = kUser;
  so.password = "secret";
  auto smtp = testing::SmtpServer::Start(so);
  ASSERT_OK(smtp);
  auto relay = testing::FakeRelay::Start();
  ASSERT_OK(relay);

  HubGroup hubs;
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  // The hubs trust both servers' CAs as their system store.
  const std::string roots = hubs.root.path() + "/roots.pem";
  {
    std::ofstream out(roots, std::ios::binary);
    out << Slurp((*imap)->ca_file()) << Slurp((*smtp)->ca_file());
  }
  ScopedEnv ca("SSL_CERT_FILE", roots);
  ScopedEnv hosts("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1");
  ScopedEnv relay_url("KESTIVA_RELAY_URL", (*relay)->url());
  ScopedEnv self_register("KESTIVA_HUB_SELF_REGISTER", "1");
  ScopedEnv telegram("KESTIVA_TELEGRAM_API", "http://127.0.0.1:9");

  std::unique_ptr<Hub> a = hubs.Start();
  ASSERT_TRUE(a);
  const std::string hub_id = hubs.WaitTunnel(**relay);
  ASSERT_FALSE(hub_id.empty());
  std::unique_ptr<Hub> b = hubs.Start();
  ASSERT_TRUE(b);

  const Json sign_in{{"accountEmail", kUser},       {"provider", "imap"},
                     {"authType", "password"},     {"imapHost", "127.0.0.2"},
                     {"imapPort", (*imap)->imaps_port()}, {"smtpHost", "127.0.0.2"},
                     {"smtpPort", (*smtp)->port()}, {"credential", "secret"}};
  ASSERT_NO_FATAL_FAILURE(hubs.Enroll(*a, sign_in));
  HubGroup::EngineStatus status;
  ASSERT_TRUE(Eventually("the account's first pass", [&] {
    status = hubs.Status(*a);
    const Json* acc = AccountIn(status.accounts, kUser);
    return acc && acc->value("firstPass", "") == "complete";
  })) << status.accounts.dump() << testing::ReadFileTail(hubs.log);

  // A join for the address, forwarded through the tunnel, which the first
  // process holds. The relay holds no device's request under this id, so
  // the hub's answers reach no device: it joins by the notice and the code.
  const std::string rid = keys::Hex(join::RandomBytes(16));
  join::DeviceKey device = *join::DeviceKey::New();
  join::Forward f = join::BlindForward(rid, kUser, join::KeyText(device.Public()), join::KeyText(join::RandomBytes(16)),
                                       "Pixel 9");
  f.IPTag = "net-a";
  auto forwarded = (*relay)->Forward(hub_id, "POST", "/join/forward", "", {{"Content-Type", "application/json"}},
                                     join::ForwardJSON(f), {{"X-Kestiva-Relay-Join", "1"}});
  ASSERT_EQ(forwarded.status, 202) << forwarded.body;

  // Codes are taken once the hub has written both mails and told the
  // owner of the request, at every process.
  std::string events;
  ASSERT_TRUE(Eventually("the owner's join request event at the second process", [&] {
    events = hubs.Call(*b, "GET", "/events/mine").body;
    return events.find("join_request") != std::string::npos && events.find(rid) != std::string::npos;
  })) << events << testing::ReadFileTail(hubs.log);

  // The device reads the notice in Sent; the user reads the code mail.
  std::string notice;
  ASSERT_TRUE(Eventually("the join notice in Sent", [&] {
    auto got = (*imap)->Doveadm({"fetch", "-u", kUser, "hdr", "mailbox", "Sent"});
    notice = got ? *got : "";
    return HeaderValue(notice, "X-Kestiva-Join") == rid;
  })) << notice << testing::ReadFileTail(hubs.log);
  auto key = join::DecodeKey(HeaderValue(notice, "X-Kestiva-Join-Key"), 32);
  ASSERT_OK(key) << notice;
  ASSERT_TRUE((*smtp)->WaitForMessages(1, 60s)) << testing::ReadFileTail(hubs.log);
  const testing::ReceivedMail mail = (*smtp)->Received()[0];
  EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{kUser});
  const size_t at = mail.data.find("Your pairing code: ");
  ASSERT_NE(at, std::string::npos) << mail.data;
  std::string code = mail.data.substr(at + 19, 7);
  std::erase(code, ' ');

  // The code typed at the other process: a wrong one costs a try there,
  // the right one opens the pairing.
  auto run = [&](const Hub& hub, const std::string& typed, join::PakeClient& pake) {
    pake = join::PakeClient::New(typed, rid, device.Public());
    join::CodeRequest req{rid, join::KeyText(pake.Message()),
                          join::CodeRunProof(*key, rid, device.Public(), pake.Message())};
    net::Request r;
    r.method = "POST";
    r.url = hub.url() + "/join/code";
    r.body = join::CodeRequestJSON(req);
    r.headers.Set("Content-Type", "application/json");
    auto got = PlainClient().Do(Context::Background(), r);
    EXPECT_OK(got);
    return got ? std::make_pair(got->status, join::ParseCodeReply(got->body)) : std::make_pair(0, join::CodeReply{});
  };
  join::PakeClient pake = join::PakeClient::New(code, rid, device.Public());
  EXPECT_EQ(run(*b, code == "111111" ? "222222" : "111111", pake).second.TriesLeft, 4);
  auto [status_b, reply] = run(*b, code, pake);
  ASSERT_EQ(status_b, 200) << reply.Error;
  EXPECT_EQ(reply.TriesLeft, 3);
  auto y = join::DecodeKey(reply.Y, 32);
  auto confirm = join::DecodeKey(reply.Confirm, 32);
  auto box = keys::DecodeBase64URL(reply.Box);
  ASSERT_TRUE(y && confirm && box);
  auto opened = pake.Finish(*y, *confirm, *box);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->HubID, hub_id);

  // The device pins the hub's key it got from the exchange and claims its
  // pairing, sealed, at the same process.
  auto sealed = [&](const Hub& hub, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& access) {
    e2e::Transport t;
    t.Base = std::make_shared<net::ClientRoundTripper>(PlainClient());
    t.Endpoint = hub.url();
    t.HubID = hub_id;
    t.Pins = std::make_shared<HubPin>(opened->HubPK);
    net::Request req;
    req.method = method;
    req.url = hub.url() + path;
    req.body = body;
    if (!access.empty()) req.headers.Set("Authorization", "Bearer " + access);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = t.RoundTrip(Context::Background(), req);
    EXPECT_OK(r);
    return r ? *r : net::Response{};
  };
  Json claim = {{"code", opened->PairCode},
                {"deviceId", "typed-dev"},
                {"publicKey", std::string(64, 'b')},
                {"joinBind", join::BindTag(std::string_view(opened->BindKey), device.Public())}};
  auto claimed = sealed(*b, "POST", "/pair/claim", claim.dump(), "");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string access = ParseJSON(claimed.body)->value("accessToken", "");
  ASSERT_FALSE(access.empty()) << claimed.body;

  // The new device works at the first process too, and the owner sees it
  // joined there; the finished request takes no more runs.
  auto devices = sealed(*a, "GET", "/devices", "", access);
  EXPECT_EQ(devices.status, 200) << devices.body;
  EXPECT_NE(devices.body.find("\"typed-dev\""), std::string::npos) << devices.body;
  auto joined = hubs.Call(*a, "GET", "/join/requests");
  ASSERT_EQ(joined.status, 200) << joined.body;
  auto list = ParseJSON(joined.body);
  ASSERT_OK(list);
  ASSERT_EQ((*list)["joined"].size(), 1u) << joined.body;
  EXPECT_EQ((*list)["joined"][0].value("deviceId", ""), "typed-dev");
  EXPECT_EQ(run(*a, code, pake).first, 404);
  // The process that completed the join frees the relay's slot.
  EXPECT_TRUE(Eventually("the join's slot freed at the relay", [&] { return (*relay)->JoinReleased(rid); }, 20s))
      << testing::ReadFileTail(hubs.log);
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}

}  // namespace
}  // namespace kestiva::server::hubgroup

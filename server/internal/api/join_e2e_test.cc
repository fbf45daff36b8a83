// Joining by mailbox end to end: the device's join client, a small relay
// that forwards through the hub's relay class, the hub with its notice
// placed in a real Sent folder on Dovecot through the IMAP provider, and
// the code mail taken by a recording sender.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/encryption/base64.h"
#include "core/join/client.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/join_book.h"
#include "testing/dovecot.h"
#include "testing/wait.h"

namespace kestiva::server::api {
namespace {

using kestiva::testing::Dovecot;
const std::string kAddr = "ann@example.org";

class ProviderMailbox : public join::Mailbox {
 public:
  explicit ProviderMailbox(mailprovider::SentNoticeStore* store) : store_(store) {}
  Result<std::vector<join::Candidate>> SentNotices(const Context& ctx, TimePoint since,
                                                   const std::string& request_id) override {
    mailprovider::SentNoticeQuery q;
    q.Header = std::string(join::kHeaderJoin);
    q.Value = request_id;
    q.MessageID = join::NoticeMessageID(kAddr, request_id);
    q.Since = since;
    q.Limit = 15;
    auto items = store_->FindSentNotices(ctx, q);
    if (!items) return Fail(items.error());
    std::vector<join::Candidate> out;
    for (auto& it : *items) {
      join::Candidate c;
      c.Provider = "imap";
      c.Header = std::move(it.Header);
      c.Props = std::move(it.Props);
      c.InSent = it.InSent;
      c.InInbox = it.InInbox;
      c.KeepsMessageID = it.KeepsMessageID;
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  mailprovider::SentNoticeStore* store_;
};

// The relay: takes the device's request, forwards it to the hub through the
// tunnel's class with the relay's own marker, keeps the hub's answers for
// the device, and carries code runs to the hub.
class MiniRelay {
 public:
  explicit MiniRelay(TestHub& hub) : hub_(hub) {
    server_ = std::move(*net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) { Serve(r, w); }));
  }
  std::string url() const { return "http://" + server_->address(); }
  Error Answer(const std::string& rid, const std::string& blob, const std::string& phase) {
    std::lock_guard lock(mu_);
    if (phase == "action" && refuse_approved) return Error::New("relayagent: /join/answer status 503");
    answers_[rid].push_back(encryption::Base64Encode(blob));
    return {};
  }
  Error Release(const std::string& rid) {
    std::lock_guard lock(mu_);
    releases.push_back(rid);
    return {};
  }
  std::vector<std::string> Releases() {
    std::lock_guard lock(mu_);
    return releases;
  }
  bool refuse_approved = false;

 private:
  void Serve(net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.method == "POST" && r.path == "/join/request") {
      auto j = ParseJSON(r.body);
      const std::string rid = keys::Hex(join::RandomBytes(16));
      // As the relay does: the address only as its tag, the name sealed.
      join::Forward f = join::BlindForward(rid, j->value("email", ""), j->value("devicePub", ""), j->value("nonce", ""),
                                           join::CleanDeviceName(j->value("deviceName", "")));
      f.IPTag = "net-1";
      api::Answer a = hub_.Relayed("POST", "/join/forward", join::ForwardJSON(f), "", {{"X-Kestiva-Relay-Join", "1"}});
      EXPECT_EQ(a.status, 202);
      w.SetHeader("Content-Type", "application/json");
      w.SetStatus(202);
      Ignore(w.Write(Json{{"requestId", rid}}.dump()));
      return;
    }
    if (r.method == "GET" && r.path.starts_with("/join/answer/")) {
      std::lock_guard lock(mu_);
      auto it = answers_.find(r.path.substr(13));
      if (it == answers_.end() || it->second.empty()) return w.SetStatus(204);
      w.SetHeader("Content-Type", "application/json");
      Ignore(w.Write(Json{{"answers", it->second}}.dump()));
      return;
    }
    if (r.method == "POST" && r.path == "/join/code") {
      api::Answer a = hub_.Relayed("POST", "/join/code", r.body, "", {});
      w.SetHeader("Content-Type", "application/json");
      w.SetStatus(a.status);
      Ignore(w.Write(a.body));
      return;
    }
    if (r.method == "POST" && r.path == "/join/cancel") return w.SetStatus(200);
    w.SetStatus(404);
  }

  TestHub& hub_;
  std::mutex mu_;  // guards answers_, releases
  std::map<std::string, std::vector<std::string>> answers_;
  std::vector<std::string> releases;
  std::unique_ptr<net::HttpServer> server_;
};

class JoinEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = Dovecot::Start({{kAddr, "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = d->release();
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }

  void SetUp() override {
    mailprovider::imap::Config cfg;
    cfg.email = kAddr;
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = dovecot_->imaps_port();
    cfg.imapOptions.ca_file = dovecot_->ca_file();
    provider_ = std::make_unique<mailprovider::imap::Provider>(cfg);
    ASSERT_OK(provider_->Connect(Context()));
    mailbox_ = std::make_unique<ProviderMailbox>(provider_.get());
    relay_ = std::make_unique<MiniRelay>(hub_);
    hub_.configure = [this](Server& s) {
      s.JoinHubURL = relay_->url();
      s.JoinAnswer = [this](const Context&, const std::string& rid, const std::string& blob, const std::string& phase) {
        return relay_->Answer(rid, blob, phase);
      };
      s.JoinRelease = [this](const Context&, const std::string& rid) { return relay_->Release(rid); };
      s.JoinNotice = [this](const std::string&, const std::string&, const std::string& raw,
                            const std::map<std::string, std::string>& props, const std::string&) {
        return provider_->InsertIntoSent(Context(), raw, props);
      };
      s.JoinCodeMail = [this](const std::string&, const std::string& account, const std::string& raw,
                              const std::string&) {
        std::lock_guard lock(mu_);
        code_mails_.emplace_back(account, raw);
        return Error();
      };
      s.JoinProcessed = [this](const std::string&) {
        std::lock_guard lock(mu_);
        ++processed_;
        cv_.notify_all();
      };
    };
    hub_.Restart();
    owner_ = hub_.NewDevice();
    ASSERT_OK(hub_.store().PutStandinCredential(owner_.user, store::StandinCredential{kAddr, "imap", "password", "",
                                                                                      0, "", 0, "sealed", "", "", ""}));
    client_.RelayURL = relay_->url();
    client_.HTTP = std::make_shared<net::ClientRoundTripper>(net::Client([] {
      net::ClientOptions o;
      o.control = {};
      return o;
    }()));
  }

  // Starts a request and waits until the hub has handled its forward.
  std::shared_ptr<join::Attempt> Start() {
    auto a = client_.Start(Context(), kAddr, "Ann's new laptop", {});
    EXPECT_OK(a);
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return processed_ > 0; }));
    return a ? *a : nullptr;
  }

  api::Answer Claim(const std::string& code, const std::string& bind, const std::string& device) {
    Json claim = {{"code", code}, {"deviceId", device}, {"publicKey", std::string(64, 'c')}, {"joinBind", bind}};
    return hub_.Send(Via::kSealed, "POST", "/pair/claim", claim.dump());
  }

  static Dovecot* dovecot_;
  TestHub hub_;
  TestHub::Device owner_;
  std::unique_ptr<mailprovider::imap::Provider> provider_;
  std::unique_ptr<ProviderMailbox> mailbox_;
  std::unique_ptr<MiniRelay> relay_;
  join::Client client_;
  std::mutex mu_;  // guards code_mails_, processed_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> code_mails_;
  int processed_ = 0;
};
Dovecot* JoinEndToEndTest::dovecot_ = nullptr;

TEST_F(JoinEndToEndTest, TheDeviceReadsTheNoticeInSentAndClaimsTheApprovedCode) {
  auto a = Start();
  ASSERT_TRUE(a);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(code_mails_.size(), 1u);
    EXPECT_EQ(code_mails_[0].first, kAddr);
  }
  join::Status s = client_.Check(Context(), *a, mailbox_.get());
  ASSERT_EQ(s.State, "approved") << a->Diag().String();
  EXPECT_EQ(s.HubID, TestHub::kHubID);
  const auto approval = a->Approval();
  ASSERT_TRUE(approval);
  api::Answer claimed = Claim(approval->answer.PairCode, a->BindTag(), "laptop-1");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto completed = hub_.Events("join_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(ParseJSON(completed[0].Detail)->at("how"), "email");
  // The relay took the approved answer: that freed the slot, and the hub
  // asks for nothing more.
  EXPECT_TRUE(relay_->Releases().empty());
  EXPECT_TRUE(hub_.store().ListJoinHeld(owner_.user, hub_.store().NowMillis())->empty());
}

TEST_F(JoinEndToEndTest, TheTypedCodeAllowsFiveTriesAndFreesTheSlotOnce) {
  relay_->refuse_approved = true;  // the approved answer never reaches the device
  auto a = Start();
  ASSERT_TRUE(a);
  ASSERT_EQ(client_.Check(Context(), *a, mailbox_.get()).State, "found") << a->Diag().String();
  std::string code;
  {
    // The code the code mail carried ("123 456" in its text).
    std::lock_guard lock(mu_);
    ASSERT_EQ(code_mails_.size(), 1u);
    const std::string& raw = code_mails_[0].second;
    const size_t at = raw.find("Your pairing code: ");
    ASSERT_NE(at, std::string::npos);
    code = raw.substr(at + 19, 7);
    std::erase(code, ' ');
  }
  const std::string wrong = code == "000000" ? "111111" : "000000";
  auto url = [&](const std::string&) { return relay_->url(); };
  for (int left = 4; left >= 1; --left) {
    Error e = client_.SubmitCode(Context(), *a, wrong, url);
    ASSERT_TRUE(Is(e, join::ErrWrongCode)) << e.Message();
    EXPECT_EQ(join::FindCodeError(e)->TriesLeft, left);
  }
  ASSERT_OK(client_.SubmitCode(Context(), *a, code, url));
  const auto approval = a->Approval();
  ASSERT_TRUE(approval);
  ASSERT_EQ(Claim(approval->answer.PairCode, a->BindTag(), "laptop-2").status, 200);
  EXPECT_EQ(ParseJSON(hub_.Events("join_completed").at(0).Detail)->at("how"), "code");
  EXPECT_TRUE(kestiva::testing::WaitUntil("the join's slot freed at the relay", std::chrono::seconds(20),
                                          [&] { return !relay_->Releases().empty(); }, std::chrono::milliseconds(1)));
  EXPECT_EQ(relay_->Releases(), std::vector<std::string>{a->RequestID});
}

}  // namespace
}  // namespace kestiva::server::api

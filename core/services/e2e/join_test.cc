// A device joins by mailbox end to end: the join client against the
// scripted relay and hub, the notice placed in a real Sent folder on
// Dovecot through the IMAP provider and found there again through it.
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/join/client.h"
#include "core/join/testrelay_test.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "testing/dovecot.h"

namespace kestiva::services::e2e {
namespace {

using kestiva::testing::Dovecot;
// One address serves as IMAP login, as the joining address given to Start and as input of
// NoticeMessageID, so a notice made for any other address would not match the search below.
const std::string kAddr = "ann@example.org";

// The account's Sent folder as the join flow reads it, through the
// provider's notice search (what the desktop's joining service hands to
// Check).
class ProviderMailbox : public join::Mailbox {
 public:
  // The store is borrowed, not owned. The fixture declares provider_ before mailbox_, so the
  // mailbox is destroyed first and the pointer never dangles.
  explicit ProviderMailbox(mailprovider::SentNoticeStore* store) : store_(store) {}
  Result<std::vector<join::Candidate>> SentNotices(const Context& ctx, TimePoint since,
                                                   const std::string& request_id) override {
    mailprovider::SentNoticeQuery q;
    // The search names the notice in two ways, by the join header holding the request ID and by
    // the message ID computed from address and request ID. Both must agree with what BuildNotice
    // writes.
    q.Header = std::string(join::kHeaderJoin);
    q.Value = request_id;
    q.MessageID = join::NoticeMessageID(kAddr, request_id);
    q.Since = since;
    q.Limit = 15;
    q.PropNames = {std::string(join::kHeaderJoin), std::string(join::kHeaderProof), std::string(join::kHeaderHub),
                   std::string(join::kHeaderHubKey), std::string(join::kHeaderKey)};
    auto items = store_->FindSentNotices(ctx, q);
    // A failed search is passed on as an error, so Check can tell it from a Sent folder that holds
    // no notice.
    if (!items) return Fail(items.error());
    std::vector<join::Candidate> out;
    for (auto& it : *items) {
      join::Candidate c;
      // Kinds other than "gmail" and "graph" are reported as "imap", an empty kind included. Kind
      // is read here by copy, before the other fields are moved out of the item.
      c.Provider = it.Kind == "gmail" || it.Kind == "graph" ? it.Kind : "imap";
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

class JoinEndToEndTest : public ::testing::Test {
 protected:
  // One server is shared by all tests of the suite, and so is the Sent folder of kAddr. Notices of
  // earlier tests stay there; the search by request ID keeps them apart.
  static void SetUpTestSuite() {
    // Set before anything connects, because the provider talks to a server at 127.0.0.1.
    netguard::SetAllowPrivateForTesting(true);
    auto d = Dovecot::Start({{kAddr, "secret"}, {"bob@example.org", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    // Ownership passes to the static pointer here, and TearDownTestSuite deletes it.
    server_ = d->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    mailprovider::imap::Config cfg;
    cfg.email = kAddr;
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = server_->imaps_port();
    cfg.imapOptions.ca_file = server_->ca_file();
    provider_ = std::make_unique<mailprovider::imap::Provider>(cfg);
    ASSERT_OK(provider_->Connect(Context()));
    mailbox_ = std::make_unique<ProviderMailbox>(provider_.get());
    // The lambda runs at once and returns options with control cleared, so the client is built
    // from the changed options in one expression.
    client_.HTTP = std::make_shared<net::ClientRoundTripper>(net::Client([] { net::ClientOptions o; o.control = {}; return o; }()));
    // The client keeps a pointer to the fake clock. clock_ is declared before client_ and
    // therefore outlives it.
    client_.Now = &clock_;
  }
  static Dovecot* server_;
  FakeClock clock_;
  std::unique_ptr<mailprovider::imap::Provider> provider_;
  std::unique_ptr<ProviderMailbox> mailbox_;
  join::Client client_;
};
Dovecot* JoinEndToEndTest::server_ = nullptr;

// Two rounds of Check: a pending answer plus the notice in Sent gives "found", then an approved
// answer from the same hub gives "approved" with its pair code.
TEST_F(JoinEndToEndTest, TheNoticeInSentIsFoundAndTheApprovedAnswerOpensWithItsKey) {
  join::TestRelay relay("11111111111111111111111111111111");
  client_.RelayURL = relay.url();
  auto a = client_.Start(Context(), kAddr, "Ann's new laptop", {});
  ASSERT_OK(a);
  join::TestJoinHub hub;
  // The notice is built from the request ID, public key and nonce of this attempt, so it can't be
  // made before Start has returned.
  join::Notice n = hub.NoticeFor(kAddr, (*a)->RequestID, (*a)->DevicePublic(), (*a)->Nonce());
  ASSERT_OK(provider_->InsertIntoSent(Context(), join::BuildNotice(n)->raw, join::NoticeProps(n)));
  relay.Queue(hub.Answer("pending", (*a)->RequestID, (*a)->DevicePublic()));
  join::Status s = client_.Check(Context(), **a, mailbox_.get());
  ASSERT_EQ(s.State, "found") << (*a)->Diag().String();
  EXPECT_EQ(s.SAS, n.SAS);  // the code the device shows is the notice's
  EXPECT_TRUE(s.HubSeen);
  relay.Queue(hub.Answer("approved", (*a)->RequestID, (*a)->DevicePublic(), "PAIR-E2E"));
  // The client reads its time from clock_, so this places the second Check two seconds after the
  // first.
  clock_.Advance(std::chrono::seconds(2));
  s = client_.Check(Context(), **a, mailbox_.get());
  EXPECT_EQ(s.State, "approved");
  EXPECT_EQ((*a)->Approval()->answer.PairCode, "PAIR-E2E");
}

// Three submissions against one notice: a wrong code, the right code answered by another identity,
// and the right code answered by the notice's hub. The first two must leave the attempt usable for
// the third.
TEST_F(JoinEndToEndTest, TypedCodesPairWithTheNoticesHubOnly) {
  join::TestRelay relay("22222222222222222222222222222222");
  client_.RelayURL = relay.url();
  auto a = *client_.Start(Context(), kAddr, "Ann's new laptop", {});
  join::TestJoinHub hub;
  // Set before the notice is built and before hub is copied into other, so the copy knows the same
  // code.
  hub.code = "314159";
  join::Notice n = hub.NoticeFor(kAddr, a->RequestID, a->DevicePublic(), a->Nonce());
  ASSERT_OK(provider_->InsertIntoSent(Context(), join::BuildNotice(n)->raw, {}));
  ASSERT_EQ(client_.Check(Context(), *a, mailbox_.get()).State, "found");

  // Selects the hub that answers typed codes. It is called again before each later submission, to
  // switch to the other hub and back.
  relay.ServeCodeFor(&hub, a->DevicePublic());
  auto url = [&](const std::string&) { return relay.url(); };
  Error wrong = client_.SubmitCode(Context(), *a, "271828", url);
  EXPECT_TRUE(Is(wrong, join::ErrWrongCode));
  EXPECT_EQ(join::FindCodeError(wrong)->TriesLeft, 4);

  // Another hub that knows the code and the notice key but holds another
  // identity: nothing is pinned.
  join::TestJoinHub other = hub;
  other.identity = *kestiva::e2e::Identity::New();
  relay.ServeCodeFor(&other, a->DevicePublic());
  // ErrWrongHub instead of ErrWrongCode shows that the code itself matched. "314 159" here and
  // "314-159" below both stand for 314159, so separators don't count.
  EXPECT_TRUE(Is(client_.SubmitCode(Context(), *a, "314 159", url), join::ErrWrongHub));
  EXPECT_EQ(client_.Peek(*a).State, "found");

  relay.ServeCodeFor(&hub, a->DevicePublic());
  ASSERT_TRUE(client_.SubmitCode(Context(), *a, "314-159", url).ok());
  EXPECT_EQ(client_.Peek(*a).State, "approved");
  // The tag is recomputed from the bind key of the real hub, which ties the finished pairing to
  // that hub and this device key.
  EXPECT_EQ(a->BindTag(), join::BindTag(hub.bind_key, a->DevicePublic()));
}

TEST_F(JoinEndToEndTest, TwoHubsNoticesADeliveredCopyAndForgedAnswers) {
  {
    join::TestRelay relay("33333333333333333333333333333333");
    client_.RelayURL = relay.url();
    auto a = *client_.Start(Context(), kAddr, "x", {});
    join::TestJoinHub one, two;
    two.hub_id = "hub-b";
    // Both hubs write a notice for the same request. Looping over pointers avoids copying the
    // hubs.
    for (const auto* hub : {&one, &two}) {
      join::Notice n = hub->NoticeFor(kAddr, a->RequestID, a->DevicePublic(), a->Nonce());
      ASSERT_OK(provider_->InsertIntoSent(Context(), join::BuildNotice(n)->raw, {}));
    }
    join::Status s = client_.Check(Context(), *a, mailbox_.get());
    EXPECT_EQ(s.State, "tampered");
    EXPECT_EQ(s.Error, join::ErrTwoHubs.Message());
  }
  {
    // A copy that came in through delivery carries the trace of it.
    join::TestRelay relay("44444444444444444444444444444444");
    client_.RelayURL = relay.url();
    auto a = *client_.Start(Context(), kAddr, "x", {});
    join::TestJoinHub hub;
    join::Notice n = hub.NoticeFor(kAddr, a->RequestID, a->DevicePublic(), a->Nonce());
    // Appended directly on the server, since the extra header has to stand in front of the raw
    // notice. The line ends in CRLF, so the notice's own headers simply follow it.
    ASSERT_OK(server_->Append(kAddr, "Sent", "Received: from mx.evil.example by mx.example.org\r\n" + join::BuildNotice(n)->raw));
    join::Status s = client_.Check(Context(), *a, mailbox_.get());
    EXPECT_NE(s.State, "found");
    EXPECT_TRUE(a->Tampered());
    // The count is looked up by the exact reason text, so rewording that message in the join
    // client fails this test.
    EXPECT_EQ(a->Diag().Rejected.count("notice does not match this device: has Received"), 1u) << a->Diag().String();
  }
  {
    join::TestRelay relay("55555555555555555555555555555555");
    client_.RelayURL = relay.url();
    auto a = *client_.Start(Context(), kAddr, "x", {});
    join::TestJoinHub hub;
    // Twelve hubs, forged-0 to forged-11, each queue an approved answer ahead of the real one,
    // which is thirteenth in the queue.
    std::vector<join::TestJoinHub> forged(12);
    for (size_t i = 0; i < forged.size(); ++i) {
      forged[i].hub_id = "forged-" + std::to_string(i);
      relay.Queue(forged[i].Answer("approved", a->RequestID, a->DevicePublic(), "EVIL"));
    }
    relay.Queue(hub.Answer("approved", a->RequestID, a->DevicePublic(), "REAL"));
    client_.Check(Context(), *a, nullptr);  // answers first, no notice yet
    join::Notice n = hub.NoticeFor(kAddr, a->RequestID, a->DevicePublic(), a->Nonce());
    ASSERT_OK(provider_->InsertIntoSent(Context(), join::BuildNotice(n)->raw, {}));
    // No answer is queued after the first Check, so the approval has to come from the thirteen
    // already queued, picked by the notice that has arrived since.
    clock_.Advance(std::chrono::seconds(3));
    join::Status s = client_.Check(Context(), *a, mailbox_.get());
    EXPECT_EQ(s.State, "approved");
    EXPECT_EQ(a->Approval()->answer.PairCode, "REAL");
  }
}

}  // namespace
}  // namespace kestiva::services::e2e

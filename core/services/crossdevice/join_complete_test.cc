// A join by address carried through to the end against the fake hub, which
// also plays the relay under a name whose subdomains reach it: the hub's
// approved answer completes the join over the hub's relay address, whose
// signed key must be the one of the notice in the Sent folder, the claim
// carries the join's bind tag, and the account is handed to the hub.
#include <gtest/gtest.h>

#include "core/join/testrelay_test.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/crossdevice/join_state.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/fake_hub/sealed/fake_hub_sealed.h"

namespace kestiva::services::crossdevice {
namespace {

using testdesk::Desktop;
using testing::FakeHub;

const std::string kApprovedRid = "fedcba9876543210fedcba9876543210";

class MemorySent final : public join::Mailbox {
 public:
  explicit MemorySent(std::shared_ptr<join::MemoryMailbox> box) : box_(std::move(box)) {}
  Result<std::vector<join::Candidate>> SentNotices(const Context& ctx, TimePoint since,
                                                   const std::string& rid) override {
    return box_->SentNotices(ctx, since, rid);
  }

 private:
  std::shared_ptr<join::MemoryMailbox> box_;
};

TEST(JoinCompletionTest, TheApprovedAnswerJoinsTheHubOfTheNoticeWithItsKeyPinnedAndHandsItTheAccount) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "join-complete-test-key", 0);
  auto started_hub = FakeHub::Start();
  ASSERT_OK(started_hub);
  FakeHub& hub = **started_hub;
  testing::FakeHubRecords::Attach(hub);
  auto pairing = testing::FakeHubPairing::Attach(hub);
  auto sealed = testing::FakeHubSealed::Attach(hub, "hub-a");
  join::TestJoinHub signer;
  signer.hub_id = "hub-a";
  signer.identity = sealed->Identity();

  // The relay's side of a join, on the same server.
  std::mutex mu;  // guards answers and synced
  std::vector<std::string> answers;
  std::vector<std::string> synced;
  hub.HandleRelay("POST", "/join/request", [](const FakeHub::Request&) {
    return FakeHub::Response{202, R"({"requestId":")" + kApprovedRid + R"("})"};
  });
  hub.HandleRelay("GET", "/join/answer/" + kApprovedRid, [&](const FakeHub::Request&) {
    std::lock_guard lk(mu);
    return FakeHub::Response{200, Json{{"answers", answers}}.dump()};
  });
  hub.HandleRelay("POST", "/join/cancel", [](const FakeHub::Request&) { return FakeHub::Response{200, "{}"}; });
  // The hub keeps the account's sign-in already (another desktop gave it).
  hub.Handle("GET", "/standin/credential/present",
             [](const FakeHub::Request&) { return FakeHub::Response{200, R"({"present":true})"}; });
  hub.Handle("POST", "/standin/sync", [&](const FakeHub::Request& r) {
    std::lock_guard lk(mu);
    synced.push_back(r.account);
    return FakeHub::Response{202, "{}"};
  });

  // The desktop that made the sync user mints the code the hub's approved
  // answer carries.
  Desktop first, d;
  first.Open("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
  ASSERT_OK(first.engine->SetServerURL(hub.BaseURL()));
  ASSERT_OK(first.engine->PairNew(Context()));
  auto code = first.engine->GeneratePairingCode(Context());
  ASSERT_OK(code);

  d.Open("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5e");
  const std::string port = hub.BaseURL().substr(hub.BaseURL().rfind(':'));
  d.engine->JoinRelayURL = "http://relay.localhost" + port;
  d.engine->RelayURL = d.engine->JoinRelayURL;
  auto box = std::make_shared<join::MemoryMailbox>();
  d.engine->JoinMailbox = [box](int64_t) { return std::make_unique<MemorySent>(box); };
  auto started = d.engine->StartJoinRequest(d.account);
  ASSERT_OK(started);
  ASSERT_EQ(started->RequestID, kApprovedRid);
  auto entry = d.engine->joinEntry(kApprovedRid);
  ASSERT_OK(entry);
  const join::Attempt& a = *(*entry)->attempt;
  box->Add(join::BuildNotice(signer.NoticeFor("me@example.com", kApprovedRid, a.DevicePublic(), a.Nonce()))->raw);
  {
    std::lock_guard lk(mu);
    answers.push_back(encryption::Base64Encode(signer.Answer("approved", kApprovedRid, a.DevicePublic(), *code)));
  }
  Result<CrossDeviceSyncService::JoinAttempt> st = Fail(Error::New("not checked"));
  for (int i = 0; i < 40; ++i) {
    st = d.engine->JoinStatus(kApprovedRid);
    ASSERT_OK(st);
    if (st->State == "approved") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(st->State, "approved");
  // The claim carries this join's bind tag: a hub that expects another
  // refuses it, and the entry stays for another try.
  pairing->SetJoinBind("another-join");
  EXPECT_TRUE(d.engine->CompleteJoin(kApprovedRid));
  ASSERT_TRUE(d.engine->joinEntry(kApprovedRid));
  pairing->SetJoinBind(a.BindTag());

  ASSERT_OK(d.engine->CompleteJoin(kApprovedRid));
  const std::string hub_url = "http://hub-a.relay.localhost" + port;
  EXPECT_EQ(d.engine->BaseURL(), hub_url);
  EXPECT_EQ(d.engine->DeviceSyncMode().mode, "remote_hub");
  EXPECT_FALSE(d.engine->Bearer().empty());
  auto pin = d.engine->hubPin(hub_url);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->key, signer.identity.Public());
  EXPECT_EQ(pairing->Devices().size(), 2u);
  auto on = db::AccountCrossDeviceEnabled(*d.db, "me@example.com");
  ASSERT_OK(on);
  EXPECT_TRUE(*on);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(synced, std::vector<std::string>{"me@example.com"});
  }
  EXPECT_FALSE(d.engine->joinEntry(kApprovedRid));
}

}  // namespace
}  // namespace kestiva::services::crossdevice

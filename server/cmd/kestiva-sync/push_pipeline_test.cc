// Phone notifications from real mail: a password account on a throwaway
// Dovecot synced by the hub's engine, the glance built and sealed after
// each pass, the important-mail report wired to the pusher as the start-up
// wires it, and two phones subscribed at the fake push service, which
// opens every message with its subscription's key and checks the VAPID
// token. A security code goes out at once to each phone; three VIP mails
// within the pacing window go as one burst; the same mails reported again
// send nothing; a 410 drops its phone while the other still receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/senders/decisions.h"
#include "core/keys/keys.h"
#include "core/netguard/netguard.h"
#include "server/cmd/kestiva-sync/webpush.h"
#include "server/internal/api/server.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"
#include "testing/dovecot.h"
#include "testing/fake_push/fake_push.h"
#include "testing/tls.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::FakePush;
using kestiva::testing::PushDelivery;

constexpr char kUser[] = "u1";
constexpr char kBoss[] = "boss@partner.example";

std::string Mail(const std::string& from, const std::string& subject, const std::string& id) {
  return "From: " + from + "\r\nTo: carol@example.com\r\nSubject: " + subject + "\r\nDate: " +
         FormatRFC3339(RealClock().Now()) + "\r\nMessage-ID: <" + id +
         "@example.org>\r\nContent-Type: text/plain\r\n\r\nHello\r\n";
}

class PushPipelineTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    // Dovecot and the push service listen on loopback.
    netguard::SetAllowPrivateForTesting(true);
    api::AllowTestPushHostForTesting(true);
    auto d = kestiva::testing::Dovecot::Start({{"carol", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = d->release();
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
    api::AllowTestPushHostForTesting(false);
    netguard::SetAllowPrivateForTesting(false);
  }

  void SetUp() override {
    auto cert = kestiva::testing::MakeTestCert(dir_.path() + "/push-tls", {kestiva::testing::kFakePushHost});
    ASSERT_OK(cert);
    auto push = FakePush::Start(*cert);
    ASSERT_OK(push);
    push_ = std::move(*push);
    push_->ExpectVAPIDKey(subs_.PublicKey());
    for (const char* path : {"/phone-a", "/phone-b"}) {
      auto s = push_->Subscribe(path, kUser, path + 1);
      ASSERT_OK(s);
      subs_.Add(*s);
    }

    pusher_ = std::make_shared<webpush::Pusher>(&subs_);
    pusher_->EndpointAllowed = [](std::string_view endpoint) { return api::ValidPushEndpoint(endpoint); };
    net::ClientOptions o = webpush::PushClientOptions();
    o.ca_file = cert->ca_file;
    pusher_->HTTPClient = std::make_shared<net::Client>(o);
    // The pacing runs on a clock of the test's: it stands still, so every
    // mail but a code after the first send waits for the window's timer.
    pusher_->clock = &pushClock_;
    pusher_->afterFunc = [this](Duration, std::function<void()> fn) {
      std::lock_guard lk(mu_);
      timers_.push_back(std::move(fn));
    };

    MakeEngine(false);
    engine_->Endpoints.imap_ca_file = dovecot_->ca_file();
    // The history walks of the empty mailbox without their pacing pauses.
    engine_->configureUser = [](userSync& us) {
      us.backfillPause = [](int) { return Duration(1ms); };
      us.archiveDelay = 1ms;
      us.archivePause = 1ms;
      us.hist->seedSleeper = [](const Context& c, Duration) { return !c.Done(); };
    };
    EnginePhone* phone = AttachPhone(*engine_, &phone_);
    auto report = cli::ImportantMailReport(pusher_);
    phone->OnImportantMail = [this, report](const std::string& user, const std::string& source,
                                            const std::vector<LumbetImportantMail>& mails) {
      report(user, source, mails);
      std::lock_guard lk(mu_);
      for (const auto& m : mails) reported_[source + " " + m.EmailID]++;
      if (source == "glance") ++glances_;
    };
    phone->EnableSnapshots(nullptr);
    // An account counts as seeding until its first reconcile, tens of
    // seconds after the start, and the glance is then built at most every
    // 15 s; the pipeline is shown at the pacing of a hub whose accounts are
    // synced.
    phone->snapshots->lumbetSeedingFn = [](const std::string&) { return false; };
    auto sealed = sealer_.Seal(UserKeyPlace(kUser), std::string(kKey));
    ASSERT_OK(sealed);
    store_.SetUserKey(kUser, *sealed);

    StandinCredential c;
    c.AccountEmail = "carol";
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = dovecot_->imaps_port();
    c.SMTPHost = "127.0.0.1";
    c.SMTPPort = 2525;
    Deposit(kUser, c, "secret");
    auto us = engine_->getUserSync(kUser);
    ASSERT_OK(us);
    us_ = *us;
    auto row = us_->ensureAccount(c);
    ASSERT_OK(row);
    ASSERT_OK(db::UpsertSenderPreference(*us_->db, row->ID, kBoss, "vip", "user"));
    ASSERT_OK(engine_->StartAccount(Context::Background(), kUser, "carol"));
    // The first glance report after the start only primes the pacing.
    ASSERT_TRUE(Eventually([&] { return Glances() > 0; })) << "no glance was built within 30 s";
  }
  void TearDown() override {
    EngineTest::TearDown();
    pusher_.reset();
  }

  // The stored snapshot, opened with the user's key.
  OrderedJson Stored() {
    auto got = phone_.GetLumbetSnapshot(kUser);
    if (!got || !*got) return {};
    auto plain = keys::DecryptWithKey(kKey, (*got)->Ciphertext);
    return plain ? OrderedJson::parse(*plain) : OrderedJson{};
  }
  bool StoredHolds(const std::string& email_id) {
    return Stored().dump().find("\"" + email_id + "\"") != std::string::npos;
  }
  std::string EmailID(const std::string& message_id) {
    db::Row r = us_->db->QueryRow("SELECT id FROM emails WHERE message_id = ?", {message_id + "@example.org"});
    return r.ok() ? r.Text(0) : "";
  }
  std::string Dump() {
    std::string out;
    for (const auto& d : push_->Deliveries()) out += d.path + " " + d.payload + " " + d.open_error + "\n";
    auto rows = us_->db->Query("SELECT id, message_id, subject, split_inbox_id FROM emails", {});
    while (rows && rows->Next()) out += rows->Text(0) + " " + rows->Text(1) + " " + rows->Text(2) + " " + rows->Text(3) + "\n";
    return out;
  }
  void Deliver(const std::string& from, const std::string& subject, const std::string& id) {
    ASSERT_OK(dovecot_->Append("carol", "INBOX", Mail(from, subject, id)));
  }
  int Reported(const std::string& source, const std::string& email_id) {
    std::lock_guard lk(mu_);
    auto it = reported_.find(source + " " + email_id);
    return it == reported_.end() ? 0 : it->second;
  }
  int Glances() {
    std::lock_guard lk(mu_);
    return glances_;
  }
  size_t Timers() {
    std::lock_guard lk(mu_);
    return timers_.size();
  }
  void FireTimer(size_t i) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      fn = timers_.at(i);
    }
    fn();
  }
  static OrderedJson Payload(const PushDelivery& d) {
    EXPECT_EQ(d.open_error, "") << d.path;
    return d.open_error.empty() ? OrderedJson::parse(d.payload) : OrderedJson{};
  }
  // Each of the phones got exactly one of `got`, sealed and signed as a
  // push service expects.
  void OnePerPhone(const std::vector<PushDelivery>& got, const std::vector<std::string>& phones) {
    std::vector<std::string> paths;
    for (const auto& d : got) {
      SCOPED_TRACE(d.path);
      paths.push_back(d.path);
      EXPECT_EQ(d.ttl, "21600");
      EXPECT_EQ(d.urgency, "high");
      EXPECT_EQ(d.encoding, "aes128gcm");
      EXPECT_EQ(d.token_error, "");
      EXPECT_EQ(d.token_aud, push_->Origin());
      EXPECT_EQ(d.token_sub, webpush::kDefaultSubject);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, phones);
  }

  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  static kestiva::testing::Dovecot* dovecot_;
  std::unique_ptr<FakePush> push_;
  kestiva::testing::MemoryPushStore subs_;
  FakeClock pushClock_{RealClock().Now()};
  std::shared_ptr<webpush::Pusher> pusher_;
  testing::MemoryLumbetStore phone_;
  std::shared_ptr<userSync> us_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::function<void()>> timers_;
  std::map<std::string, int> reported_;
  int glances_ = 0;
};
kestiva::testing::Dovecot* PushPipelineTest::dovecot_ = nullptr;

TEST_F(PushPipelineTest, ACodeAtOnceVIPMailAsOneBurstNothingTwiceAndAGonePhoneDropped) {
  // A security code: stored in the sealed glance, then one message per
  // phone.
  Deliver("Bank <alerts@bank.example>", "Your verification code is 482913", "code-1");
  ASSERT_TRUE(push_->WaitForDeliveries(2)) << "the code's two pushes within 30 s; seen:\n" << Dump();
  const std::string code = EmailID("code-1");
  ASSERT_FALSE(code.empty()) << Dump();
  EXPECT_TRUE(StoredHolds(code)) << Stored().dump();
  auto got = push_->Deliveries();
  OnePerPhone(got, {"/phone-a", "/phone-b"});
  for (const auto& d : got) {
    const OrderedJson p = Payload(d);
    EXPECT_EQ(p.value("title", ""), "Security code · Bank");
    EXPECT_EQ(p.value("tag", ""), "sec:" + code);
    EXPECT_EQ(p.value("id", ""), code);
    EXPECT_EQ(p.value("subj", ""), "Your verification code is 482913");
  }

  // Three VIP mails while the window since that send is open: each is
  // reported as the glance finds it, and they wait for the window's timer.
  const char* vips[] = {"vip-1", "vip-2", "vip-3"};
  for (const char* id : vips) Deliver(std::string("Boss <") + kBoss + ">", std::string("Plans ") + id, id);
  std::vector<std::string> ids;
  ASSERT_TRUE(Eventually([&] {
    ids.clear();
    for (const char* id : vips) {
      const std::string e = EmailID(id);
      if (e.empty() || Reported("glance", e) == 0) return false;
      ids.push_back(e);
    }
    return true;
  })) << "the glance to report the three VIP mails within 30 s; seen:\n" << Dump();
  EXPECT_EQ(push_->Deliveries().size(), 2u) << "nothing goes before the window ends";
  ASSERT_EQ(Timers(), 1u);
  FireTimer(0);
  ASSERT_TRUE(push_->WaitForDeliveries(4)) << "the burst's two pushes within 30 s; seen:\n" << Dump();
  got = push_->Deliveries();
  got.erase(got.begin(), got.begin() + 2);
  OnePerPhone(got, {"/phone-a", "/phone-b"});
  for (const auto& d : got) {
    const OrderedJson p = Payload(d);
    EXPECT_EQ(p.value("title", ""), "3 important emails");
    EXPECT_EQ(p.value("tag", ""), "burst");
    EXPECT_EQ(p.value("n", 0), 3);
    EXPECT_EQ(p.value("body", ""), "From Boss.");
  }

  // The next build reports the same mail again (it is still unread and
  // VIP): none of it is announced twice, so no send and no timer.
  const int before = Reported("glance", ids[0]);
  PhoneOf(*engine_)->lumbet->buildSnapshotNow(kUser);
  ASSERT_TRUE(Eventually([&] { return Reported("glance", ids[0]) > before; }))
      << "the next glance to report the VIP mail again within 30 s";
  EXPECT_EQ(Timers(), 1u);
  EXPECT_EQ(push_->Deliveries().size(), 4u);

  // A phone whose subscription is gone answers 410 and is dropped; the
  // other still gets the next code.
  push_->Answer("/phone-b", 410);
  Deliver("Bank <alerts@bank.example>", "Your verification code is 771204", "code-2");
  ASSERT_TRUE(push_->WaitForDeliveries(6)) << "the second code's pushes within 30 s; seen:\n" << Dump();
  ASSERT_TRUE(Eventually([&] { return subs_.Endpoints().size() == 1; }))
      << "the gone phone dropped within 30 s; " << subs_.Endpoints().size() << " subscriptions left";
  EXPECT_EQ(subs_.Endpoints(), std::vector<std::string>{push_->Origin() + "/phone-a"});
  Deliver("Bank <alerts@bank.example>", "Your verification code is 300118", "code-3");
  ASSERT_TRUE(push_->WaitForDeliveries(7)) << "the third code's push within 30 s; seen:\n" << Dump();
  got = push_->Deliveries();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[6].path, "/phone-a");
  EXPECT_EQ(Payload(got[6]).value("tag", ""), "sec:" + EmailID("code-3"));
  EXPECT_EQ(push_->DeliveriesTo("/phone-b").size(), 3u);
}

}  // namespace
}  // namespace kestiva::server::cloudsync

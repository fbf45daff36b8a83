/*
 * Runs ImagePrivacyService against a fake hub, a test mail store and an image cache in a temporary
 * directory. The fixture stores one message, e1, and has the hub note each image request in
 * asked_, so a test can tell an image read from disk from one fetched again. A second call of
 * Start plays a restart: the database, cache directory and clock stay, while what the service held
 * in memory is gone. The tracker test moves the fake clock by hand through the service's retry
 * waits.
 */
#include "core/services/hubimages/privacy.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"
#include "core/services/outbox/record_outbox.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/tempdir.h"

namespace kestiva::services::hubimages {
namespace {

using kestiva::testing::FakeHub;

// The length is given because the bytes contain zeros; built from the literal alone, the string
// would end after the first eight bytes.
const std::string kHubPNG("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);

// Keeps each event as its name, a space and its JSON, in order of arrival. Tests hold mu while
// they read seen, as Emit does while it writes.
class Events : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    seen.push_back(name + " " + payload.dump());
  }
  bool IsAppFocused() const override { return false; }
  std::mutex mu;
  std::vector<std::string> seen;
};

class ImagePrivacyTest : public db::MailStoreTest {
 protected:
  // The last argument of setenv, 0, keeps a key that the environment already has.
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "hubimages-test-key", 0);
    MailStoreTest::SetUp();
    auto hub = FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), true));
    ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
    hub_->Handle("GET", "/mail/image", [this](const FakeHub::Request& r) {
      std::lock_guard lk(mu_);
      asked_.push_back(r.query.at("key") + " " + r.query.at("messageId") + " " + r.account);
      FakeHub::Response out;
      // The response does not say that it is a PNG, so the image/png expected in the data URL has
      // to come from the bytes.
      out.content_type = "application/octet-stream";
      out.body = kHubPNG;
      return out;
    });
    db::TestMsg m;
    m.id = "e1";
    m.message_id = "<m1@example.com>";
    m.sender = "ann@example.com";
    Insert(m);
    Start();
  }
  void Start() {
    svc_ = std::make_unique<ImagePrivacyService>();
    svc_->DB = &db();
    // The hub session gets an emitter of its own, which keeps its events out of events_; the tests
    // rely on the first and last entries there.
    svc_->Hub = std::make_shared<hubclient::HubRequester>(
        std::make_shared<hubclient::SettingsHubSession>(db_, std::make_shared<events::Noop>()));
    svc_->Outbox = &out_;
    svc_->Events = &events_;
    svc_->Cache = std::make_shared<HubImageCache>([this] { return cache_dir_.path() + "/hub-images"; });
    svc_->clock = &clock_;
    // Init comes last because it builds the loader over the Hub and Cache set above.
    svc_->Init();
  }
  int Asked() {
    std::lock_guard lk(mu_);
    return static_cast<int>(asked_.size());
  }

  std::unique_ptr<FakeHub> hub_;
  kestiva::testing::TempDir cache_dir_{"hubimagecache"};
  outbox::RecordingOutbox out_;
  Events events_;
  FakeClock clock_;
  // Declared after out_, events_ and clock_, which the service points to without owning, so it is
  // destroyed before them.
  std::unique_ptr<ImagePrivacyService> svc_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST_F(ImagePrivacyTest, ImagesComeFromTheHubThenFromDisk) {
  const std::string key = imageprivacy::KeyOf("https://a.example/logo.png");
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto got = svc_->FetchHubImage("e1", upper);
  ASSERT_OK(got);
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->DataURL, DataURL("image/png", kHubPNG));
  EXPECT_EQ(got->DataURL.substr(0, 22), "data:image/png;base64,");
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(asked_.size(), 1u);
    // The hub is asked by Message-ID and account address, not by the local id e1, and with the key
    // in lower case although the call passed it in capitals.
    EXPECT_EQ(asked_[0], key + " <m1@example.com> me@example.com");
  }
  // A restart: the image comes from disk, and needs no sync server.
  ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "0"));
  Start();
  auto again = svc_->FetchHubImage("e1", key);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(Asked(), 1);
  // An image that is not on disk shows that the hub is really out of reach now. The answer is a
  // result with status 501, not an Error.
  auto other = svc_->FetchHubImage("e1", imageprivacy::KeyOf("https://a.example/other.png"));
  ASSERT_OK(other);
  EXPECT_EQ(*other, (HubImage{501, "", 0, "image privacy: no sync server"}));

  // One key is cut to 63 characters; the other has 64 but ends in g, which is no hex digit. Both
  // give an Error, while an unknown message gives a result with status 404.
  for (const std::string& bad : {key.substr(0, 63), key.substr(0, 63) + "g"}) {
    auto e = svc_->FetchHubImage("e1", bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "image privacy: bad emailID or key");
  }
  EXPECT_EQ(svc_->FetchHubImage("missing", key)->Status, 404);
  EXPECT_EQ(ToJSON(*again).dump().substr(0, 30), R"({"status":200,"dataUrl":"data:)");
}

TEST_F(ImagePrivacyTest, TrackersFireOnlyThroughTheHubAndWaitForTheRule) {
  std::vector<TimePoint> at;
  // The first attempt and its two retries use up the three refusals, so the fourth request is the
  // first one accepted.
  int refusals = 3;
  hub_->Handle("POST", "/mail/trackers/fire", [&](const FakeHub::Request& r) {
    std::lock_guard lk(mu_);
    at.push_back(clock_.Now());
    FakeHub::Response out;
    if (refusals-- > 0) {
      out.status = 403;
      out.body = R"({"error":"not_allowed"})";
      return out;
    }
    EXPECT_EQ(r.body, R"({"messageId":"<m1@example.com>"})");
    // Only the fired count reaches the caller: this answer becomes {200, 2, false}, without the
    // failed one.
    out.body = R"({"fired":2,"failed":1})";
    return out;
  });
  EXPECT_EQ(*svc_->FireTrackers("e1"), (TrackerFire{204, 0, false}));  // no rule here: nothing sent
  ASSERT_OK(svc_->SetSenderAllowTrackers(account_, "Ann@example.com", true));
  const TimePoint start = clock_.Now();
  auto pending = std::async(std::launch::async, [&] { return svc_->FireTrackers("e1"); });
  // FireTrackers blocks during its waits, hence the second thread. Time may move only once a wait
  // is pending: advanced sooner, the clock would pass before the wait began, and the call would
  // hang in it.
  clock_.BlockUntilPending(1);
  clock_.Advance(std::chrono::seconds(2));
  clock_.BlockUntilPending(1);
  clock_.Advance(std::chrono::seconds(4));
  auto refused = pending.get();
  ASSERT_OK(refused);
  EXPECT_EQ(refused->Status, 403);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[0] - start, Duration::zero());
    EXPECT_EQ(at[1] - start, std::chrono::seconds(2));
    // The waits add up: 2 s after the first refusal, then 4 s more, puts the third request at 6 s.
    EXPECT_EQ(at[2] - start, std::chrono::seconds(6));
  }
  // The failure left the message free; now the hub has the rule.
  EXPECT_EQ(*svc_->FireTrackers("e1"), (TrackerFire{200, 2, false}));
  // After a success the service remembers the message and answers 208 with nothing fired. A
  // refused attempt is not remembered, which is why the call before this one could still succeed.
  EXPECT_EQ(*svc_->FireTrackers("e1"), (TrackerFire{208, 0, false}));
  EXPECT_FALSE(svc_->FireTrackers(""));
  std::lock_guard lk(events_.mu);
  // The last event is still the one from setting the rule, so the firings after it emitted none.
  EXPECT_EQ(events_.seen.back(), "image_prefs:changed {\"accountId\":" + std::to_string(account_) + ",\"trackers\":true}");
}

TEST_F(ImagePrivacyTest, PrivacyViewPreferencesAndWarmUp) {
  // The sizes decide the split: the 50 by 50 picture counts as an image, the 1 by 1 picture as a
  // tracker.
  const std::string html = "<img src=\"https://a.example/a.png\" width=50 height=50>"
                           "<img src=\"https://t.example/o.gif\" width=1 height=1>";
  auto view = svc_->GetImagePrivacy("e1", html);
  ASSERT_OK(view);
  EXPECT_EQ(view->Images.size(), 1u);
  EXPECT_EQ(view->Trackers.size(), 1u);
  EXPECT_TRUE(view->Show);
  EXPECT_EQ(view->SenderEmail, "ann@example.com");
  EXPECT_EQ(view->AccountID, account_);

  ASSERT_OK(svc_->SetRemoteImagesEnabled(false));
  ASSERT_OK(svc_->SetSenderShowImages(account_, "ann@example.com", true));
  view = svc_->GetImagePrivacy("e1", html);
  EXPECT_FALSE(view->GlobalEnabled);
  EXPECT_TRUE(view->SenderAlwaysShow);
  EXPECT_TRUE(view->Show);
  auto listed = svc_->ListShowImagesSenders();
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].AccountEmail, "me@example.com");
  EXPECT_EQ((*listed)[0].SenderEmail, "ann@example.com");

  // Warm-up: nothing while the sender's images would not show; the
  // images (never the tracker) once they would.
  std::vector<std::function<void()>> tasks;
  // Tasks are collected and run by hand, so the test can look at the state between queueing and
  // fetching.
  svc_->Background = [&](std::function<void()> t) { tasks.push_back(std::move(t)); };
  auto row = db::GetEmail(db(), "e1");
  ASSERT_OK(row);
  // Warm-up is for recent messages, so the row is dated to the fake clock's present.
  row->Timestamp = db::FormatTime(clock_.Now());
  ASSERT_OK(svc_->SetSenderShowImages(account_, "ann@example.com", false));
  svc_->WarmHubImages(*row, html, false);
  // A task is queued even though the images would not show; that check happens inside the task,
  // which then asks the hub for nothing.
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(Asked(), 0);
  ASSERT_OK(svc_->SetRemoteImagesEnabled(true));
  svc_->WarmHubImages(*row, html, false);  // the id left the warmed set
  ASSERT_EQ(tasks.size(), 2u);
  tasks[1]();
  // The HTML names two pictures, yet one request arrives: the tracker is left out.
  EXPECT_EQ(Asked(), 1);
  svc_->WarmHubImages(*row, html, false);  // warmed once per run
  EXPECT_EQ(tasks.size(), 2u);
  std::lock_guard lk(events_.mu);
  // The first event came from switching images off, so "global":true says which preference
  // changed, not its new value.
  EXPECT_EQ(events_.seen.front(), "image_prefs:changed {\"global\":true}");
}

}  // namespace
}  // namespace kestiva::services::hubimages

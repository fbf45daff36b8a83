// The engine's side of the image proxy, against a proxy that records what
// it is asked: prefetches queued as bodies are stored, one image and the
// trackers of one message named by account and Message-ID, the privacy
// information and inline parts, and the proxy's view of users.
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/bodies.h"
#include "core/db/records/records.h"
#include "core/db/senders/sender_rules.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/imageproxy/image_service.h"

namespace kestiva::server::cloudsync {
namespace {

constexpr char kImageOwn[] = "a@example.com";
// Holds one ordinary image and one 1 by 1 pixel, which the analysis sorts into one image and one
// tracker. The counts expected throughout these tests rest on that split.
const std::string kImageHTML =
    R"(<p>Hi</p><img src="https://cdn.example.net/logo.png"><img src="https://t.example.net/open.gif" width="1" height="1">)";

using imageproxy::ErrImagePrivacyOff;
using imageproxy::ErrTrackingNotAllowed;
using imageproxy::FireResult;

// Writes each request down as one "user|email|detail" string, so a test can compare whole calls at
// once. Only the queued list is locked; the others are filled by calls the test makes itself.
class RecordingImages : public imageproxy::ImageService {
 public:
  void SetSource(std::shared_ptr<imageproxy::Source> s) override { source = std::move(s); }
  Result<imageproxy::Served> Image(const Context&, const std::string& user, const std::string& email,
                            const imageprivacy::Analysis& a, const std::string& key) override {
    // Recorded before the tracker check, so a refused key leaves an entry too.
    images.push_back(user + "|" + email + "|" + key);
    for (const auto& r : a.Trackers) {
      if (r.Key == key) return Fail(imageproxy::ErrTracker);
    }
    return imageproxy::Served{key, "image/png", "png"};
  }
  Result<FireResult> FireTrackers(const Context&, const std::string& user, const std::string& email,
                                  const std::vector<imageprivacy::Ref>& trackers) override {
    fired.push_back(user + "|" + email + "|" + std::to_string(trackers.size()));
    // Reports every tracker it was handed as fired, so the Fired count shows how many the engine
    // passed on.
    return FireResult{static_cast<int>(trackers.size()), 0, false};
  }
  bool Enqueue(const std::string& user, const std::string& email, const imageprivacy::Analysis& a) override {
    std::lock_guard lk(mu);
    // The last field counts ordinary images only, so kImageHTML gives "|1" although it has two img
    // tags.
    queued.push_back(user + "|" + email + "|" + std::to_string(a.Images.size()));
    return true;
  }
  void DropUser(const std::string& user) override { dropped.push_back(user); }
  // Returns a copy made under the lock, so the caller can compare it while other tasks go on
  // queueing.
  std::vector<std::string> Queued() {
    std::lock_guard lk(mu);
    return queued;
  }

  // A strong reference, which lets a test go on calling the source after the engine has shut down.
  std::shared_ptr<imageproxy::Source> source;
  std::vector<std::string> images, fired, dropped;
  std::mutex mu;  // guards queued (bodies are written on other tasks)
  std::vector<std::string> queued;
};

class ImageBridgeTest : public EngineTest {
 protected:
  // Sets up user "u1" with one account and an inbox, but leaves the proxy disabled; tests that
  // need it call EnableImagePrivacy themselves.
  void SetUp() override {
    MakeEngine(true);
    UserWithAccount("u1", kImageOwn, &us_, &id_);
    auto f = us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                           {id_});
    ASSERT_OK(f);
    inbox_ = f->last_insert_id;
  }
  // Inserts the row without a body, which a test adds through UpdateEmailBody, the step that
  // queues a prefetch. Each message has the same sender, so one sender rule covers them all, and
  // ++uid_ gives each its own uid. An empty attachments argument is stored as NULL.
  void AddMail(const std::string& id, const std::string& message_id, const std::string& timestamp,
               const std::string& attachments = "") {
    auto r = us_->db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, attachment_metadata) VALUES (?, ?, ?, ?, ?, '', 'news@shop.example', 'Hello', '', ?, ?)",
        {id, id_, inbox_, ++uid_, message_id, timestamp, attachments.empty() ? std::optional<std::string>() : attachments});
    ASSERT_OK(r);
  }
  imageprivacy::Analysis Analysis() { return imageprivacy::Analyze(kImageHTML); }

  std::shared_ptr<RecordingImages> owned_ = std::make_shared<RecordingImages>();
  // Bound to the object owned_ points to, so owned_ must stay declared before it: members are
  // initialised in order of declaration.
  RecordingImages& proxy_ = *owned_;
  std::shared_ptr<userSync> us_;
  int64_t id_ = 0, inbox_ = 0, uid_ = 0;
};

TEST_F(ImageBridgeTest, WithoutAProxyImagesAndTrackersAreOff) {
  // The message and its HTML exist, so the failures below can come only from the proxy not being
  // enabled.
  AddMail("e1", "<m1@x>", "2026-12-01T10:00:00Z");
  ASSERT_OK(db::UpdateEmailBody(*us_->db, "e1", "Hi", kImageHTML));
  auto img = engine_->MailImage(Context::Background(), "u1", kImageOwn, "<m1@x>", "https://cdn.example.net/logo.png");
  ASSERT_FALSE(img);
  EXPECT_TRUE(Is(img.error(), ErrImagePrivacyOff));
  auto fire = engine_->FireTrackers(Context::Background(), "u1", kImageOwn, "<m1@x>");
  ASSERT_FALSE(fire);
  EXPECT_TRUE(Is(fire.error(), ErrImagePrivacyOff));
  // Privacy information works without it.
  auto info = engine_->MailPrivacy("u1", kImageOwn, "<m1@x>", "");
  ASSERT_OK(info);
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->Images.size(), 1u);
  EXPECT_EQ((*info)->Trackers.size(), 1u);
}

TEST_F(ImageBridgeTest, StoredBodiesQueueAPrefetchAndDevicesGetImagesThroughTheProxy) {
  // Must come before the bodies are stored, as the prefetch is queued while a body is being
  // written.
  engine_->EnableImagePrivacy(owned_);
  ASSERT_NE(proxy_.source, nullptr);
  AddMail("e1", "<m1@x>", "2026-12-01T10:00:00Z");
  AddMail("e2", "<m2@x>", "2026-12-01T11:00:00Z");
  ASSERT_OK(db::UpdateEmailBody(*us_->db, "e1", "Hi", kImageHTML));
  ASSERT_OK(db::UpdateEmailBody(*us_->db, "e2", "Plain", "<p>no images</p>"));
  EXPECT_EQ(proxy_.Queued(), (std::vector<std::string>{"u1|e1|1"})) << "a body without remote images queues nothing";

  const std::string logo = Analysis().Images.at(0).Key;
  const std::string pixel = Analysis().Trackers.at(0).Key;
  std::string upper = logo;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string account, message_id, ask, key;
    bool found;
  };
  // `key` is what the proxy must be asked for, in whatever form the device named the image. The
  // second case also varies the case of the account address. For the unknown message the proxy
  // must not be asked at all.
  const Case cases[] = {
      {"by URL", kImageOwn, "<m1@x>", "https://cdn.example.net/logo.png", logo, true},
      {"by key, upper case and blanks", "A@Example.com", "<m1@x>", "  " + upper + " ", logo, true},
      {"an unknown message", kImageOwn, "<nope@x>", logo, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each turn so that the comparison below sees this case's request alone.
    proxy_.images.clear();
    auto got = engine_->MailImage(Context::Background(), "u1", c.account, c.message_id, c.ask);
    ASSERT_OK(got);
    EXPECT_EQ(got->has_value(), c.found);
    EXPECT_EQ(proxy_.images, c.found ? std::vector<std::string>{"u1|e1|" + c.key} : std::vector<std::string>{});
  }
  // The message is found and the key reaches the proxy, so its refusal comes out as an error and
  // not as an empty answer.
  auto tracker = engine_->MailImage(Context::Background(), "u1", kImageOwn, "<m1@x>", pixel);
  EXPECT_FALSE(tracker) << "the proxy refuses a tracker's key";

  // Trackers fire only for a sender the user allowed.
  auto fire = engine_->FireTrackers(Context::Background(), "u1", kImageOwn, "<m1@x>");
  ASSERT_FALSE(fire);
  EXPECT_TRUE(Is(fire.error(), ErrTrackingNotAllowed));
  // An empty list shows that the engine refused before it called the proxy, not after.
  EXPECT_TRUE(proxy_.fired.empty());
  ASSERT_OK(db::SetSenderAllowTrackers(*us_->db, id_, "news@shop.example", true));
  fire = engine_->FireTrackers(Context::Background(), "u1", kImageOwn, "<m1@x>");
  ASSERT_OK(fire);
  ASSERT_TRUE(*fire);
  EXPECT_EQ((*fire)->Fired, 1);
  EXPECT_EQ(proxy_.fired, (std::vector<std::string>{"u1|e1|1"}));

  // The proxy's view: running users only, recent bodies with HTML.
  EXPECT_EQ(proxy_.source->Users(), (std::vector<std::string>{"u1"}));
  // The limit of 0 stands for the default of 500. The newest comes first: e2 at 11:00 precedes e1
  // at 10:00. e2 is listed because it has HTML, though it holds no images.
  auto recent = proxy_.source->RecentEmails("u1", *ParseRFC3339("2026-11-30T00:00:00Z"), 0);
  ASSERT_OK(recent);
  EXPECT_EQ(*recent, (std::vector<std::string>{"e2", "e1"}));
  // A user who is not running gets an empty list and no error.
  auto none = proxy_.source->RecentEmails("stranger", *ParseRFC3339("2026-11-30T00:00:00Z"), 0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto live = proxy_.source->LiveEmails("u1", {"e1", "gone"});
  ASSERT_OK(live);
  EXPECT_EQ(*live, (std::set<std::string>{"e1"}));
  auto a = proxy_.source->EmailAnalysis("u1", "e1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Images.size(), 1u);
}

TEST_F(ImageBridgeTest, PrefetchFollowsTheUsersImageRuleAndEndsWithTheEngine) {
  engine_->EnableImagePrivacy(owned_);
  AddMail("e1", "<m1@x>", "2026-12-01T10:00:00Z");
  struct Case {
    const char* name;
    const char* global;  // "remote_images_enabled"
    bool sender_rule;
    std::string email;
    bool allowed;
  };
  // The second and third cases differ only in the sender rule, which wins over the global setting.
  // In the last one the rule is set too, but without a row there is no sender to match it with, so
  // the global "0" decides.
  const Case cases[] = {
      {"images on", "1", false, "e1", true},
      {"images off", "0", false, "e1", false},
      {"images off, but always for this sender", "0", true, "e1", true},
      {"images off, a message that is not there", "0", true, "gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are written on every turn, so no case inherits a value from the one before it.
    ASSERT_OK(db::SetUserSetting(*us_->db, "global", "remote_images_enabled", c.global));
    ASSERT_OK(db::SetSenderShowImages(*us_->db, id_, "news@shop.example", c.sender_rule));
    EXPECT_EQ(proxy_.source->RemoteImagesAllowed("u1", c.email), c.allowed);
  }
  EXPECT_FALSE(proxy_.source->RemoteImagesAllowed("stranger", "e1"));

  // The proxy may hold its source past the engine: once the engine is
  // shut down the source knows no user.
  engine_->Shutdown();
  EXPECT_TRUE(proxy_.source->Users().empty());
  EXPECT_FALSE(proxy_.source->EmailTimestamp("u1", "e1"));
  EXPECT_FALSE(proxy_.source->RemoteImagesAllowed("u1", "e1"));
}

TEST_F(ImageBridgeTest, TheBodyAnswerCarriesThePrivacyExtrasAndInlineParts) {
  AddMail("e1", "<m1@x>", "2026-12-01T10:00:00Z",
          db::EncodeAttachmentMetadata({{"logo.png", "image/png", 10, "2", "", "<logo@x>", ""}}));
  ASSERT_OK(db::UpdateEmailBody(*us_->db, "e1", "Hi", kImageHTML));
  ASSERT_OK(db::SetSenderAllowTrackers(*us_->db, id_, "news@shop.example", true));
  // The last argument asks for the extras; the later call with false in that place must return the
  // body without them.
  auto a = MailBodyOpenWith(*engine_, "u1", kImageOwn, "<m1@x>", false, false, true);
  ASSERT_OK(a.Err);
  ASSERT_TRUE(a.PrivacyExtras);
  const Json& x = *a.PrivacyExtras;
  EXPECT_EQ(x["privacy"]["images"], 1);
  EXPECT_EQ(x["privacy"]["trackers"], 1);
  ASSERT_EQ(x["images"].size(), 1u);
  EXPECT_EQ(x["images"][0]["url"], "https://cdn.example.net/logo.png");
  ASSERT_EQ(x["trackers"].size(), 1u);
  EXPECT_EQ(x["trackers"][0]["key"], Analysis().Trackers.at(0).Key);
  // No image setting was written, so this also pins the default: images are enabled, and "show" is
  // true without a sender rule. The permission for trackers is a separate rule and does not set
  // senderAlwaysShow.
  EXPECT_EQ(x["remoteImages"], (Json{{"enabled", true}, {"senderAlwaysShow", false}, {"show", true}}));
  EXPECT_EQ(x["trackersAllowed"], true);
  ASSERT_EQ(a.Inline.size(), 1u);
  // Stored as "<logo@x>", the content id comes back without its brackets.
  EXPECT_EQ(a.Inline[0].CID, "logo@x");

  auto bare = MailBodyOpenWith(*engine_, "u1", kImageOwn, "<m1@x>", false, false, false);
  ASSERT_OK(bare.Err);
  EXPECT_TRUE(bare.Found);
  EXPECT_FALSE(bare.PrivacyExtras) << "asked without extras";
  EXPECT_TRUE(bare.Inline.empty());

  // A body without HTML has nothing to say about images.
  AddMail("e2", "<m2@x>", "2026-12-01T11:00:00Z");
  ASSERT_OK(db::UpdateEmailBody(*us_->db, "e2", "plain only", ""));
  auto plain = MailBodyOpenWith(*engine_, "u1", kImageOwn, "<m2@x>", false, false, true);
  ASSERT_OK(plain.Err);
  // The message still counts as found; only the extras are absent, as there is no HTML to analyse.
  EXPECT_TRUE(plain.Found);
  EXPECT_FALSE(plain.PrivacyExtras);
}

TEST_F(ImageBridgeTest, PrivacyInformationAndStoredDates) {
  AddMail("e1", "<m1@x>", "2026-12-01 10:00:00");
  ASSERT_OK(db::UpdateEmailBody(*us_->db, "e1", "Hi", kImageHTML));
  // With images off globally and a rule for the sender, a true Show can come only from that rule.
  ASSERT_OK(db::SetUserSetting(*us_->db, "global", "remote_images_enabled", "0"));
  ASSERT_OK(db::SetSenderShowImages(*us_->db, id_, "news@shop.example", true));
  struct Case {
    const char* name;
    std::string html;
    size_t images;
  };
  // An empty string makes the engine read the stored body, which has one image. HTML that is given
  // replaces it, so the count drops to 0. The flags are the same in both cases because they do not
  // depend on the HTML.
  for (const Case& c : {Case{"the stored body", "", 1}, Case{"the body given", "<p>none</p>", 0}}) {
    SCOPED_TRACE(c.name);
    auto info = engine_->MailPrivacy("u1", kImageOwn, "<m1@x>", c.html);
    ASSERT_OK(info);
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->Images.size(), c.images);
    EXPECT_FALSE((*info)->RemoteImages.Enabled);
    EXPECT_TRUE((*info)->RemoteImages.SenderAlwaysShow);
    EXPECT_TRUE((*info)->RemoteImages.Show);
  }
  // The sender rule set above is still in the database, but without a row it cannot be looked up,
  // so Show follows Enabled alone.
  const MailPrivacyInfo without = us_->mailPrivacyRow(std::nullopt, kImageHTML);
  EXPECT_FALSE(without.RemoteImages.SenderAlwaysShow);
  EXPECT_FALSE(without.TrackersAllowed);
  EXPECT_EQ(without.RemoteImages.Show, without.RemoteImages.Enabled);

  // Enabled only now, because the source is needed for the timestamp while the privacy checks
  // above work without it.
  engine_->EnableImagePrivacy(owned_);
  auto at = proxy_.source->EmailTimestamp("u1", "e1");
  ASSERT_TRUE(at);
  EXPECT_EQ(FormatRFC3339(*at), "2026-12-01T10:00:00Z") << "a wall time without a zone reads as UTC";
}

TEST_F(ImageBridgeTest, InlinePartsHaveACleanContentIDAndAPartNumberAndStopAt200) {
  // The first entry needs its blanks and brackets stripped, the second has a blank part number and
  // the third has no content id, so only the first is kept.
  std::vector<mailheader::AttachmentInfo> list = {
      {"a.png", "image/png", 10, "2", "", " <logo@x> ", ""},
      {"b.png", "image/png", 5, " ", "", "b@x", ""},
      {"c.pdf", "application/pdf", 7, "3", "", "", ""},
  };
  // These 250 are all usable, which with the first entry makes 251 candidates. The list stops at
  // 200: logo@x, then x0 to x198.
  for (int i = 0; i < 250; ++i) list.push_back({"x.png", "image/png", 0, "9." + std::to_string(i), "", "x" + std::to_string(i), ""});
  AddMail("e1", "<m1@x>", "2026-12-01T10:00:00Z", db::EncodeAttachmentMetadata(list));
  auto parts = engine_->MailInlineParts("u1", kImageOwn, "<m1@x>");
  ASSERT_OK(parts);
  ASSERT_EQ(parts->size(), 200u);
  EXPECT_EQ((*parts)[0].CID, "logo@x");
  EXPECT_EQ((*parts)[0].Part, "2");
  EXPECT_EQ((*parts)[0].MimeType, "image/png");
  EXPECT_EQ((*parts)[0].Size, 10);
  EXPECT_EQ((*parts)[1].CID, "x0") << "no part number, or no content id: not a part";
}

}  // namespace
}  // namespace kestiva::server::cloudsync

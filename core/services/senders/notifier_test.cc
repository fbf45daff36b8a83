// The VIP and security-code notices: which new rows notify under which
// settings and focus (a table of exact Send calls), the burst cap, the age
// limit, notices of other features merged under one cap, the permission
// asked once, the test notice, and withdrawal when the mail is read.
#include "core/services/senders/notifier.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/senders/sender_rules.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/senders/fixture_test.h"
#include "core/services/tabs/resolve/security.h"

namespace kestiva::services::senders {
namespace {

// Keeps every call; the permission answers are scripted.
class RecordingNotifier : public NativeNotifier, public notificationRemover {
 public:
  // Logs the question as well as answering it, so a test can prove that a cached answer spared the
  // platform a call.
  Result<bool> IsAuthorized() override {
    calls.push_back("is-authorized");
    return authorized;
  }
  Result<bool> RequestAuthorization() override {
    calls.push_back("request");
    return grant;
  }
  // Joins the four fields into one line that tests compare whole. An empty subtitle stays visible
  // as two blanks between bars.
  Error Send(const std::string& id, const std::string& title, const std::string& subtitle,
             const std::string& body) override {
    sent.push_back(id + " | " + title + " | " + subtitle + " | " + body);
    return Error();
  }
  // Reached through the dynamic_cast in DismissFor, which succeeds because this class also derives
  // from notificationRemover.
  Error Remove(const std::string& id) override {
    removed.push_back(id);
    return Error();
  }
  bool authorized = true;
  bool grant = true;
  std::vector<std::string> calls, sent, removed;
};

class NotifierTest : public SendersStoreTest {
 protected:
  // The fixture's clock and event source stand in for the real ones, so age and focus are set by
  // the test alone. Every test starts with one muted sender and no notification settings of its
  // own.
  void SetUp() override {
    SendersStoreTest::SetUp();
    tabs::InstallSecurityCodeHook();
    // Both folder names hold a suppressed word, "sent" and "archive", but neither equals it, so
    // they exercise the substring match.
    sent_folder_ = AddFolder(account_, "Sent Items", std::nullopt);
    archive_sub_ = AddFolder(account_, "Archive/2023", std::nullopt);
    n_.DB = db_;
    // The deleter does nothing because the fixture owns events_; a normal shared_ptr would try to
    // free a member.
    n_.Events = std::shared_ptr<events::Emitter>(&events_, [](events::Emitter*) {});
    n_.Sender = sender_;
    n_.clock = &clock_;
    ASSERT_OK(db::SetSenderMuted(db(), account_, "muted@vip.example", true));
  }

  // A row that passes every filter unless a test changes it: inbox folder, five minutes old,
  // sender neither muted nor the user. FolderName is not set, so eligibleRows has to find the
  // folder by its id.
  db::EmailDB Row(const std::string& id, const std::string& sender, const std::string& tab,
                  const std::string& subject = "Quarterly plan", const std::string& preview = "Let's talk") {
    db::EmailDB e;
    e.ID = id;
    e.AccountID = account_;
    e.FolderID = inbox_;
    e.SenderEmail = sender;
    e.SenderName = "Vera Boss";
    e.Subject = subject;
    e.Preview = preview;
    e.Timestamp = FormatRFC3339(clock_.Now() - std::chrono::minutes(5));
    // An empty tab leaves SplitInboxID unset, which NoticesFor reads as a row in no tab.
    if (!tab.empty()) e.SplitInboxID = tab;
    return e;
  }
  // Null leaves the key alone, so the default shows: VIP off, security codes on. Writing the raw
  // text past SetNativeEnabled allows odd values such as " TRUE " and asks for no permission.
  void Settings(const char* vip, const char* security) {
    if (vip) {
      ASSERT_OK(db::SetAppSetting(db(), kVIPSettingKey, vip, false));
    }
    if (security) {
      ASSERT_OK(db::SetAppSetting(db(), kSecuritySettingKey, security, false));
    }
  }

  FakeClock clock_;
  std::shared_ptr<RecordingNotifier> sender_ = std::make_shared<RecordingNotifier>();
  // Holds a bare pointer to clock_, which is declared earlier and so is destroyed later.
  VIPNotifier n_;
  int64_t sent_folder_ = 0, archive_sub_ = 0;
};

// Each case sends one row through NotifyNewMail and compares the complete list of Send lines, so
// an extra notice fails as surely as a missing one.
TEST_F(NotifierTest, WhichRowsNotify) {
  const std::string code_subject = "Your verification code is 482913";
  const std::string long_preview = std::string(139, 'a') + "é";  // 141 bytes
  struct Case {
    std::string name;
    std::function<db::EmailDB()> row;
    const char* vip;       // setting text, null: absent
    const char* security;  // setting text, null: absent
    bool focused;
    std::vector<std::string> want;
  } cases[] = {
      {"vip on", [&] { return Row("v1", "vera@vip.example", "vip"); }, "true", nullptr, false,
       {"v1 | Vera Boss | Quarterly plan | Let's talk"}},
      {"vip setting absent", [&] { return Row("v1", "vera@vip.example", "vip"); }, nullptr, nullptr, false, {}},
      {"vip setting TRUE with blanks", [&] { return Row("v1", "vera@vip.example", "vip"); }, " TRUE ", nullptr, false,
       {"v1 | Vera Boss | Quarterly plan | Let's talk"}},
      {"focused window", [&] { return Row("v1", "vera@vip.example", "vip"); }, "true", nullptr, true, {}},
      {"muted vip", [&] { return Row("v2", " Muted@VIP.example", "vip"); }, "true", nullptr, false, {}},
      {"own address", [&] { return Row("v3", "me@example.com", "vip"); }, "true", nullptr, false, {}},
      {"sent items folder",
       [&] {
         // "Sent Items" is lowered before the match, so its capital letter does not matter.
         auto e = Row("v4", "vera@vip.example", "vip");
         e.FolderID = sent_folder_;
         return e;
       },
       "true", nullptr, false, {}},
      {"archive sub-folder",
       [&] {
         // The word matches inside the path "Archive/2023", so sub-folders need no entry of their
         // own.
         auto e = Row("v5", "vera@vip.example", "vip");
         e.FolderID = archive_sub_;
         return e;
       },
       "true", nullptr, false, {}},
      {"name equal to the address gives the address",
       [&] {
         // The name differs from the address only in case, so the title falls back to the address.
         // Subject and preview are empty here, which brings out both of their fallback texts.
         auto e = Row("v6", "vera@vip.example", "vip", "", "");
         e.SenderName = "VERA@vip.example";
         return e;
       },
       "true", nullptr, false, {"v6 | vera@vip.example | (no subject) | New message in VIP"}},
      {"141-byte preview cut on a character",
       [&] { return Row("v7", "vera@vip.example", "vip", "Hi", long_preview); }, "true", nullptr, false,
       {"v7 | Vera Boss | Hi | " + std::string(139, 'a') + "…"}},
      {"security code, setting absent", [&] { return Row("s1", "no-reply@bank.example", "paper_trail", code_subject); },
       nullptr, nullptr, false, {"s1 | Security code · Vera Boss | " + code_subject + " | Let's talk"}},
      {"security code with an empty tab", [&] { return Row("s2", "no-reply@bank.example", "", code_subject); },
       nullptr, nullptr, false, {}},
      {"security code switched off", [&] { return Row("s3", "no-reply@bank.example", "imbox", code_subject); },
       nullptr, "false", false, {}},
      {"security code without name or address",
       [&] {
         // With neither name nor address VIPNoticeTitle returns its "VIP mail" fallback, which
         // NoticesFor must turn into a plain "Security code".
         auto e = Row("s4", "", "imbox", code_subject, "");
         e.SenderName = "";
         return e;
       },
       nullptr, nullptr, false, {"s4 | Security code | " + code_subject + " | Open Kestiva to see the code."}},
      {"older than a day",
       [&] {
         auto e = Row("v8", "vera@vip.example", "vip");
         // 25 hours is one more than the default MaxAge of 24.
         e.Timestamp = FormatRFC3339(clock_.Now() - std::chrono::hours(25));
         return e;
       },
       "true", nullptr, false, {}},
  };
  for (const auto& c : cases) {
    // The database lasts for the whole table, so settings of the case before must go, or a null
    // entry would not mean absent.
    ASSERT_TRUE(db().Exec("DELETE FROM app_settings WHERE key LIKE 'notifications.%'"));
    Settings(c.vip, c.security);
    events_.focused = c.focused;
    sender_->sent.clear();
    n_.NotifyNewMail({c.row()});
    EXPECT_EQ(sender_->sent, c.want) << c.name;
  }
}

// Six notices meet a cap of three: one code and two VIP messages are shown, then a fourth banner
// counts the three left over.
TEST_F(NotifierTest, BurstCapShowsThreeThenCountsTheRestSecurityCodesFirst) {
  Settings("true", nullptr);
  std::vector<db::EmailDB> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(Row("v" + std::to_string(i), "vera@vip.example", "vip"));
  // Added last on purpose: it can come first only if codes are moved ahead of the cap.
  rows.push_back(Row("s1", "no-reply@bank.example", "imbox", "Your login code: 551234"));
  n_.NotifyNewMail(rows);
  ASSERT_EQ(sender_->sent.size(), 4u);
  EXPECT_EQ(sender_->sent[0].substr(0, 5), "s1 | ");
  EXPECT_EQ(sender_->sent[1].substr(0, 5), "v1 | ");
  EXPECT_EQ(sender_->sent[2].substr(0, 5), "v2 | ");
  // The notices left are v3, v4 and v5, all VIP, so the summary may name the kind.
  EXPECT_EQ(sender_->sent[3], "kestiva:new-mail | Kestiva |  | 3 more VIP messages");
}

// Another feature's notices share the cap; a message that is already a
// VIP notice is not shown twice.
TEST_F(NotifierTest, OtherNoticesShareOneCapAndNeverDoubleAMessage) {
  Settings("true", "false");
  n_.MoreNotices = [](const std::vector<db::EmailDB>& rows) {
    std::vector<MailNotice> out;
    // Offers a notice for each row it gets, v1 included, so the test depends on the notifier to
    // drop the double.
    for (const auto& e : rows) out.push_back({e.ID, "Tab notice", e.Subject, "", "tab"});
    return out;
  };
  // A muted sender's row is not even offered to the other feature.
  n_.NotifyNewMail({Row("v1", "vera@vip.example", "vip"), Row("m1", "muted@vip.example", "imbox"),
                    Row("t1", "news@shop.example", "imbox"), Row("t2", "news@shop.example", "imbox"),
                    Row("t3", "news@shop.example", "imbox")});
  ASSERT_EQ(sender_->sent.size(), 4u);
  // The wording is the notifier's own, not "Tab notice": its notices enter first and keep the id.
  EXPECT_EQ(sender_->sent[0], "v1 | Vera Boss | Quarterly plan | Let's talk");
  EXPECT_EQ(sender_->sent[1], "t1 | Tab notice | Quarterly plan | ");
  // v1, t1, t2 and t3 make four notices, so one is left over. Its kind is "tab", which gives the
  // neutral wording in the singular.
  EXPECT_EQ(sender_->sent[3], "kestiva:new-mail | Kestiva |  | 1 new message");
  // With both settings off the other feature still notifies.
  Settings("false", "false");
  sender_->sent.clear();
  n_.NotifyNewMail({Row("t4", "news@shop.example", "imbox")});
  EXPECT_EQ(sender_->sent, (std::vector<std::string>{"t4 | Tab notice | Quarterly plan | "}));
}

TEST_F(NotifierTest, PermissionIsAskedOnceAndARefusalHolds) {
  sender_->authorized = false;
  sender_->grant = false;
  Settings("true", nullptr);
  // The first batch asks both questions and stores the refusal; the second must stop at the stored
  // answer.
  n_.NotifyNewMail({Row("v1", "vera@vip.example", "vip")});
  n_.NotifyNewMail({Row("v2", "vera@vip.example", "vip")});
  EXPECT_EQ(sender_->calls, (std::vector<std::string>{"is-authorized", "request"}));
  EXPECT_TRUE(sender_->sent.empty());
  auto on = n_.SetNativeEnabled(true);
  ASSERT_OK(on);
  // The call succeeds, since the setting was saved, but its value is false because no banner can
  // appear.
  EXPECT_FALSE(*on);
  auto off = n_.SetNativeEnabled(false);
  ASSERT_OK(off);
  // Switching off needs no permission, so it reports true in spite of the refusal.
  EXPECT_TRUE(*off);
  EXPECT_FALSE(n_.GetNativeEnabled());
  EXPECT_EQ(n_.SendTestNotification().Message(),
            "notification permission not granted — check the notification settings of your desktop for Kestiva");
  // Still the two calls of the first batch: neither the setters nor the test notice asked again.
  EXPECT_EQ(sender_->calls.size(), 2u);
}

TEST_F(NotifierTest, SettingsTestNoticeAndWithdrawal) {
  // With nothing stored the two switches have opposite defaults.
  EXPECT_FALSE(n_.GetNativeEnabled());
  EXPECT_TRUE(n_.GetSecurityNativeEnabled());
  auto on = n_.SetSecurityNativeEnabled(false);
  ASSERT_OK(on);
  EXPECT_FALSE(n_.GetSecurityNativeEnabled());
  // The test notice goes out although both switches are off now, because it depends on the
  // permission alone.
  ASSERT_OK(n_.SendTestNotification());
  EXPECT_EQ(sender_->sent,
            (std::vector<std::string>{std::string(kTestNoticeID) +
                                      " | Kestiva notifications are working | Test banner | VIP arrivals will look "
                                      "like this when Kestiva is in the background."}));
  // Without a database and a Sender both calls must return an error instead of reaching through a
  // null pointer.
  VIPNotifier none;
  EXPECT_EQ(none.SendTestNotification().Message(), "notifier not initialised");
  EXPECT_EQ(none.SetNativeEnabled(true).error().Message(), "notifier not initialised");

  // Reading the message withdraws its notice (the mailbox's hook).
  Mail m;
  m.id = "v1";
  m.tab = "vip";
  Put(m);
  mailbox::Options o;
  o.db = db_;
  // Links the mailbox to the notifier by id alone. The lambda uses the fixture, which outlives the
  // local mailbox.
  o.dismiss_notification = [this](const std::string& id) { n_.DismissFor({id}); };
  mailbox::MailboxActions mailbox(std::move(o));
  ASSERT_OK(mailbox.MarkEmailRead("v1"));
  EXPECT_EQ(sender_->removed, (std::vector<std::string>{"v1"}));
}

}  // namespace
}  // namespace kestiva::services::senders

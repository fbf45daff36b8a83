// The program's one new-mail notifier as main() builds it: the tabs whose
// notify switch is on add their notices to the VIP notifier's, three are
// shown one by one and the rest summed up, and a VIP message in a notifying
// tab gets one notice, not two.
#include "desktop/internal/wiring/senders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/tabs/tabs.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::wiring {
namespace {

class Shown final : public services::senders::NativeNotifier {
 public:
  Result<bool> IsAuthorized() override { return true; }
  Result<bool> RequestAuthorization() override { return true; }
  Error Send(const std::string& id, const std::string& title, const std::string& subtitle,
             const std::string& body) override {
    sent.push_back(id + " | " + title + " | " + subtitle + " | " + body);
    return Error();
  }
  std::vector<std::string> sent;
};

class NewMailNoticesTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    notifier_.DB = db_;
    notifier_.Sender = shown_;
    notifier_.MoreNotices = TabNotices(db_);
  }
  db::EmailDB Row(const std::string& id, const std::string& tab, bool read = false) {
    db::EmailDB e;
    e.ID = id;
    e.AccountID = account_;
    e.FolderID = inbox_;
    e.SenderName = "P" + id;
    e.SenderEmail = id + "@example.org";
    e.Subject = "S" + id;
    e.SplitInboxID = tab;
    e.IsRead = read;
    e.Timestamp = FormatRFC3339(RealClock().Now());
    return e;
  }
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
  services::senders::VIPNotifier notifier_;
};

TEST_F(NewMailNoticesTest, ThreeOneByOneThenTheRestSummedUp) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  } cases[] = {
      {{"1", "2"}, {"1 | P1 |  | S1", "2 | P2 |  | S2"}},
      {{"1", "2", "3", "4", "5"},
       {"1 | P1 |  | S1", "2 | P2 |  | S2", "3 | P3 |  | S3", "kestiva:new-mail | Kestiva |  | 2 new messages"}},
      {{"1", "2", "3", "4"},
       {"1 | P1 |  | S1", "2 | P2 |  | S2", "3 | P3 |  | S3", "kestiva:new-mail | Kestiva |  | 1 new message"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<db::EmailDB> rows;
    for (const auto& id : c.ids) rows.push_back(Row(id, "imbox"));
    shown_->sent.clear();
    notifier_.NotifyNewMail(rows);
    EXPECT_EQ(shown_->sent, c.want) << c.ids.size() << " rows";
  }
}

TEST_F(NewMailNoticesTest, OnlyUnreadMailOfNotifyingTabsAndOneNoticeAMessage) {
  ASSERT_OK(db::SetSplitInboxNotify(db(), "imbox", false));
  ASSERT_OK(db::SetSplitInboxNotify(db(), "feed", true));
  notifier_.NotifyNewMail({Row("1", "imbox"), Row("2", "feed"), Row("3", "feed", true), Row("4", "paper_trail")});
  EXPECT_EQ(shown_->sent, (std::vector<std::string>{"2 | P2 |  | S2"}));

  // The VIP tab notifies by default; with VIP notices on, its message is
  // shown once, as the VIP notice.
  ASSERT_OK(db::SetAppSetting(db(), services::senders::kVIPSettingKey, "true", false));
  shown_->sent.clear();
  auto vip = Row("5", "vip");
  vip.Preview = "About Thursday";
  notifier_.NotifyNewMail({vip});
  EXPECT_EQ(shown_->sent, (std::vector<std::string>{"5 | P5 | S5 | About Thursday"}));
}

TEST(MailNoticeEmailID, NoticesThatStandForNoMessage) {
  EXPECT_EQ(MailNoticeEmailID("m-1"), std::optional<std::string>("m-1"));
  EXPECT_EQ(MailNoticeEmailID(""), std::nullopt);
  EXPECT_EQ(MailNoticeEmailID(services::senders::kSummaryNoticeID), std::nullopt);
  EXPECT_EQ(MailNoticeEmailID(services::senders::kTestNoticeID), std::nullopt);
}

}  // namespace
}  // namespace kestiva::wiring

// The answers the hub gives itself (the phone's) hold on every device: each
// change of one is written as the invitation's answer record under the
// user's data key, after the clock the hub holds for it; one taken back
// while a device's later answer is stored is not written.
#include <gtest/gtest.h>

#include "core/db/crossdevice/outbox.h"
#include "core/metasync/metasync.h"
#include "core/services/calendar/answers.h"
#include "core/services/calendar/rsvp.h"
#include "server/internal/cloudsync/fixture_test.h"

namespace kestiva::server::cloudsync {
namespace {

const std::string kAnswersKey(32, 'k');

class HubAnswersTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kAnswersKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
    ASSERT_NO_FATAL_FAILURE(UserWithAccount("u1", "a@example.com", &us_, &id_));
    engine_->OnActivity = [this](const std::string&) { ++told_; };
    engine_->PutUserRecord = [this](const std::string& user, const std::vector<uint8_t>& dek, const std::string& ns,
                                    const std::string& key, bool deleted, const std::string& payload,
                                    const std::string& after) -> Result<std::string> {
      metasync::SyncRecord r;
      r.Namespace = ns;
      r.LogicalKey = key;
      r.HLC = "170000000000" + std::to_string(puts_.size() + 1) + "-0-hub";
      r.Deleted = deleted;
      auto opened = metasync::SealPayload(std::string(dek.begin(), dek.end()), r, payload);
      if (!opened) return Fail(opened.error());
      r.Payload = *opened;
      puts_.push_back({user, r, after});
      return r.HLC;
    };
  }
  std::string Held() {
    auto h = db::AppliedHLC(*us_->db, "replay:calendar_answer", "a@example.com|inv-1|");
    return h ? *h : "";
  }

  struct Put {
    std::string user;
    metasync::SyncRecord record;
    std::string after;
  };
  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
  int told_ = 0;
  std::vector<Put> puts_;
};

TEST_F(HubAnswersTest, EachAnswerOfTheHubIsWrittenForTheDevices) {
  ASSERT_TRUE(us_->rsvp && us_->rsvp->TellDevices) << "the user's answers are told to the devices";
  const services::calendar::AnswerChange given{id_, "inv-1", "", "ACCEPTED", "ACCEPTED", 1, "2030-01-02T10:00:00Z"};
  us_->rsvp->TellDevices(given);
  ASSERT_EQ(puts_.size(), 1u);
  EXPECT_EQ(puts_[0].user, "u1");
  EXPECT_EQ(puts_[0].record.Namespace, services::calendar::kAnswerKind);
  EXPECT_EQ(puts_[0].record.LogicalKey, "a@example.com|inv-1|");
  EXPECT_FALSE(puts_[0].record.Deleted);
  EXPECT_EQ(puts_[0].after, "");
  auto plain = metasync::OpenPayload(kAnswersKey, puts_[0].record);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, services::calendar::AnswerRecordPayload(given));
  EXPECT_EQ(Held(), puts_[0].record.HLC) << "the hub's replay of its own record finds it applied";
  EXPECT_EQ(told_, 1);

  // Taken back with nothing later stored: written after the held clock.
  const services::calendar::AnswerChange back{id_, "inv-1", "", "", "NEEDS-ACTION", 1, ""};
  us_->rsvp->TellDevices(back);
  ASSERT_EQ(puts_.size(), 2u);
  EXPECT_EQ(puts_[1].after, puts_[0].record.HLC);

  // A device answered later and the store holds it: taking back the hub's
  // answer says nothing.
  us_->rsvp->TellDevices(given);
  metasync::SyncRecord later;
  later.Namespace = services::calendar::kAnswerKind;
  later.LogicalKey = "a@example.com|inv-1|";
  later.HLC = "1800000000000-0-desktop";
  store_.AddRecord("u1", later);
  us_->rsvp->TellDevices(back);
  EXPECT_EQ(puts_.size(), 3u);
}

}  // namespace
}  // namespace kestiva::server::cloudsync

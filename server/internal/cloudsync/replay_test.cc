// Synced settings reaching the user's hub mail database: replayed from the
// record store at an account's start, and applied at once when a loaded
// user's device pushes them.
#include <nlohmann/json.hpp>

#include "core/base/log_capture.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/metasync/metasync.h"
#include "server/internal/cloudsync/fixture_test.h"

namespace kestiva::server::cloudsync {
namespace {

constexpr char kOwn[] = "a@example.com";
const std::string kUserKey(32, 'k');

metasync::SyncRecord Rec(const std::string& ns, const std::string& key, const std::string& hlc = "1",
                         bool deleted = false) {
  metasync::SyncRecord r;
  r.Namespace = ns;
  r.LogicalKey = key;
  r.HLC = hlc;
  r.Deleted = deleted;
  return r;
}

class ReplayTest : public EngineTest {
 protected:
  void SetUp() override { MakeEngine(true); }
  // The user's data key, escrowed as a device would.
  void EscrowKey(const std::string& key, const std::string& user = "u1") {
    auto sealed = sealer_.Seal(UserKeyPlace(user), key);
    ASSERT_OK(sealed);
    store_.SetUserKey(user, *sealed);
  }
  metasync::SyncRecord Sealed(metasync::SyncRecord r, const std::string& plain) {
    auto p = metasync::SealPayload(kUserKey, r, plain);
    EXPECT_OK(p);
    r.Payload = *p;
    return r;
  }
  void Load(const std::string& user = "u1") {
    UserWithAccount(user, kOwn, &us_, &id_);
    int64_t other = 0;
    std::shared_ptr<userSync> same;
    UserWithAccount(user, "b@example.com", &same, &other);
  }
  std::string Decision(const std::string& sender, const std::string& address = kOwn) {
    auto id = db::AccountIDByEmail(*us_->db, address);
    auto p = db::GetSenderPreference(*us_->db, id->value_or(0), sender);
    return p && *p ? (*p)->Decision : "";
  }
  bool Muted(const std::string& pattern) { return *db::IsSenderMuted(*us_->db, id_, pattern); }
  std::string DayLabel(const std::string& day) {
    db::Row r = us_->db->QueryRow("SELECT label FROM calendar_day_labels WHERE day = ?", {day});
    return r.ok() ? r.Text(0) : "";
  }
  std::string Setting(const std::string& scope, const std::string& key) {
    return db::GetUserSetting(*us_->db, scope, key)->value;
  }

  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
};

// The account's own records and the whole user's; those of another
// account wait for its own start. Kinds with sealed payloads need the
// user's data key; the others apply without it.
TEST_F(ReplayTest, AccountStartReplaysItsRecordsAndTheUsersWithOrWithoutTheKey) {
  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "with the data key" : "without it");
    const std::string user = withKey ? "k1" : "k2";
    store_.AddRecord(user, Rec("sender_block", std::string(kOwn) + "|Spam@X.com"));
    store_.AddRecord(user, Rec("sender_vip", "b@example.com|boss@x.com"));
    store_.AddRecord(user, Rec("sender_mute", std::string(kOwn) + "|noisy@x.com"));
    store_.AddRecord(user, Rec("remote_images", "off"));
    store_.AddRecord(user, Rec("remote_images", "on"));  // not the switch's key
    store_.AddRecord(user, Sealed(Rec("calendar_day_label", "2026-12-24"), R"({"label":"Eve"})"));
    if (withKey) EscrowKey(kUserKey, user);
    Load(user);
    LogCapture log;
    us_->replayConfigRecords(kOwn);

    EXPECT_EQ(Decision("spam@x.com"), "block");
    EXPECT_EQ(Setting("hub.sender_decision_applied", std::string("sender_block|") + kOwn + "|Spam@X.com"), "1");
    EXPECT_EQ(Decision("boss@x.com", "b@example.com"), "") << "another account's record waits for its start";
    EXPECT_TRUE(Muted("noisy@x.com"));
    EXPECT_EQ(Setting("global", "remote_images_enabled"), "0");
    EXPECT_EQ(DayLabel("2026-12-24"), withKey ? "Eve" : "");
    EXPECT_NE(log.Text().find("replay a@example.com: sender decisions 1 applied / 0 skipped"), std::string::npos)
        << log.Text();
  }
}

// A sender decision already applied under the same clock is skipped while
// the database still shows it; one the database lost is applied again, and
// a deletion brings the sender back out.
TEST_F(ReplayTest, TheSenderDecisionGate) {
  store_.AddRecord("u1", Rec("sender_feed", std::string(kOwn) + "|news@x.com", "5"));
  Load();
  LogCapture log;
  us_->replayConfigRecords(kOwn);
  us_->replayConfigRecords(kOwn);
  EXPECT_NE(log.Text().find("sender decisions 0 applied / 1 skipped"), std::string::npos) << log.Text();
  EXPECT_EQ(Decision("news@x.com"), "feed");

  ASSERT_OK(db::DeleteSenderPreference(*us_->db, id_, "news@x.com"));
  us_->replayConfigRecords(kOwn);
  EXPECT_EQ(Decision("news@x.com"), "feed") << "the mark alone does not skip it";

  engine_->ApplyConfigRecords("u1", {Rec("sender_feed", std::string(kOwn) + "|news@x.com", "6", true)});
  EXPECT_EQ(Decision("news@x.com"), "");
  EXPECT_EQ(Setting("hub.sender_decision_applied", std::string("sender_feed|") + kOwn + "|news@x.com"), "6|d");
}

// A push reaches only a loaded user (the next account start replays it
// otherwise) and asks for a phone snapshot only when something the phone
// shows changed.
TEST_F(ReplayTest, APushAppliesAtOnceToALoadedUser) {
  EscrowKey(kUserKey);
  engine_->ApplyConfigRecords("u1", {Rec("sender_allow", std::string(kOwn) + "|x@y.com")});
  EXPECT_FALSE(engine_->loadedUser("u1")) << "a push never loads the user";

  Load();
  int snapshots = 0;
  engine_->OnLumbetSnapshot = [&](const std::string& user) {
    EXPECT_EQ(user, "u1");
    ++snapshots;
  };
  struct Case {
    const char* name;
    std::vector<metasync::SyncRecord> batch;
    int snapshots;
  };
  const Case cases[] = {
      {"sender mute", {Rec("sender_mute", std::string(kOwn) + "|m@x.com")}, 0},
      {"working hours", {Sealed(Rec("calendar_working_hours", "user"), R"({"start":"09:00","end":"17:00"})")}, 0},
      {"bundle rule", {Rec("bundle_rule_sender", std::string(kOwn) + "|deals@x.com")}, 1},
      {"day label", {Sealed(Rec("calendar_day_label", "2026-12-31"), R"({"label":"Party"})")}, 1},
      {"the same day label again", {Sealed(Rec("calendar_day_label", "2026-12-31", "2"), R"({"label":"Party"})")}, 0},
      {"a label without a payload", {Rec("calendar_day_label", "2026-12-30")}, 0},
      {"per-message kinds", {Rec("email_read", "abc"), Rec("email_flagged", "abc")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots = 0;
    engine_->ApplyConfigRecords("u1", c.batch);
    EXPECT_EQ(snapshots, c.snapshots);
  }
  EXPECT_TRUE(Muted("m@x.com"));
  EXPECT_EQ(DayLabel("2026-12-31"), "Party");
  EXPECT_EQ(Decision("x@y.com"), "") << "pushed before the user was loaded";
}

}  // namespace
}  // namespace kestiva::server::cloudsync

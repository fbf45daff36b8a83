// Synced settings reaching the user's hub mail database: replayed from the
// record store at an account's start, and applied at once when a loaded
// user's device pushes them.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/base/log_capture.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/calendar.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/lumbet/lumbet.h"
#include "core/db/messages/notes.h"
#include "core/db/triage/triage.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/operations/synced_changes.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/metasync/metasync.h"
#include "core/services/calendar/answers.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/replay/replay.h"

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

  int64_t AddFolder(const std::string& name, const std::string& type) {
    auto r = us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                           {id_, name, type});
    EXPECT_OK(r);
    return r ? r->last_insert_id : 0;
  }
  std::string DaysAgo(int days) {
    return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() - std::chrono::hours(24 * days)));
  }
  // A stored message of the own account.
  void AddMail(const std::string& id, int64_t folder, const std::string& sender, int days_ago,
               const std::string& message_id = "", const std::string& thread = "") {
    auto r = us_->db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, thread_id, provider_message_id, split_inbox_id) VALUES (?, ?, ?, ?, ?, '', ?, 'Hello', '', ?, ?, "
        "?, 'imbox')",
        {id, id_, folder, ++uid_, message_id.empty() ? "<" + id + "@x>" : message_id, sender, DaysAgo(days_ago),
         thread.empty() ? id : thread, "1:" + std::to_string(uid_)});
    ASSERT_OK(r);
  }
  std::string Col(const std::string& id, const std::string& column) {
    db::Row r = us_->db->QueryRow("SELECT " + column + " FROM emails WHERE id = ?", {id});
    return r.ok() && !r.IsNull(0) ? r.Text(0) : "";
  }
  int64_t FolderOf(const std::string& id) { return std::stoll("0" + Col(id, "folder_id")); }
  // The user's "cloud_account" record that places the own account in a
  // group the devices call `uuid`.
  void PlaceInGroup(const std::string& uuid, const std::string& user = "u1", const std::string& address = kOwn) {
    store_.AddRecord(user, Sealed(Rec("cloud_account", address),
                                  R"({"email":")" + address + R"(","group_uuid":")" + uuid + R"("})"));
  }

  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
  int64_t uid_ = 100;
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
    userReplay(*us_).replayConfigRecords(kOwn);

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
  userReplay(*us_).replayConfigRecords(kOwn);
  userReplay(*us_).replayConfigRecords(kOwn);
  EXPECT_NE(log.Text().find("sender decisions 0 applied / 1 skipped"), std::string::npos) << log.Text();
  EXPECT_EQ(Decision("news@x.com"), "feed");

  ASSERT_OK(db::DeleteSenderPreference(*us_->db, id_, "news@x.com"));
  userReplay(*us_).replayConfigRecords(kOwn);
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

// Blocking moves all of the sender's mail into Blocked once, as a block
// made on a desktop does: a second start skips the applied record and moves
// nothing, and the block's tombstone brings the same mail back out.
TEST_F(ReplayTest, ABlockMovesTheSendersMailOnceAndItsTombstoneBringsItBack) {
  store_.AddRecord("u1", Rec("sender_block", std::string(kOwn) + "|spam@x.com", "3"));
  Load();
  const int64_t inbox = AddFolder("INBOX", "inbox");
  const int64_t blocked = AddFolder("Kestiva/Blocked", "blocked");
  AddMail("new", inbox, "spam@x.com", 2);
  AddMail("old", inbox, "spam@x.com", 40);
  AddMail("other", inbox, "friend@x.com", 1);

  userReplay(*us_).replayConfigRecords(kOwn);
  EXPECT_EQ(FolderOf("new"), blocked);
  EXPECT_EQ(FolderOf("old"), blocked) << "older than 30 days, moved all the same";
  EXPECT_EQ(FolderOf("other"), inbox);

  // Back in the inbox behind the hub's back: a replay with the mark in
  // place does not move it again.
  ASSERT_OK(us_->db->Exec("UPDATE emails SET folder_id = ? WHERE id = 'new'", {inbox}));
  LogCapture log;
  userReplay(*us_).replayConfigRecords(kOwn);
  EXPECT_NE(log.Text().find("sender decisions 0 applied / 1 skipped (0 row(s) moved)"), std::string::npos)
      << log.Text();
  EXPECT_EQ(FolderOf("new"), inbox);

  ASSERT_OK(us_->db->Exec("UPDATE emails SET folder_id = ? WHERE id = 'new'", {blocked}));
  engine_->ApplyConfigRecords("u1", {Rec("sender_block", std::string(kOwn) + "|spam@x.com", "4", true)});
  EXPECT_EQ(Decision("spam@x.com"), "");
  EXPECT_EQ(FolderOf("new"), inbox);
  EXPECT_EQ(FolderOf("old"), inbox);

  // Blocked again, then a newer VIP from elsewhere with the block's
  // withdrawal beside it: the withdrawal is older than the VIP and passed
  // over, and the mail still comes out of Blocked.
  engine_->ApplyConfigRecords("u1", {Rec("sender_block", std::string(kOwn) + "|spam@x.com", "5")});
  ASSERT_EQ(FolderOf("new"), blocked);
  engine_->ApplyConfigRecords("u1", {Rec("sender_vip", std::string(kOwn) + "|spam@x.com", "6"),
                                     Rec("sender_block", std::string(kOwn) + "|spam@x.com", "6", true)});
  EXPECT_EQ(Decision("spam@x.com"), "vip");
  EXPECT_EQ(FolderOf("new"), inbox);
  EXPECT_EQ(FolderOf("old"), inbox);
}

// A decision other than a block that stands says where the sender's mail
// is, though the block it overtook never reached the hub as a decision
// (only the block's moves came) or comes after it, older: the mail leaves
// Blocked and stays out, and the decision's clock is kept where the triage
// weighs a block's later move.
TEST_F(ReplayTest, ADecisionThatStandsBringsTheSendersMailOutOfBlocked) {
  Load();
  const int64_t inbox = AddFolder("INBOX", "inbox");
  const int64_t blocked = AddFolder("Kestiva/Blocked", "blocked");
  AddMail("moved", blocked, "late@x.com", 1);
  AddMail("kept", inbox, "late@x.com", 2);
  AddMail("theirs", blocked, "spam@x.com", 1);
  const std::string who = std::string(kOwn) + "|late@x.com";
  engine_->ApplyConfigRecords("u1", {Rec("sender_vip", who, "6")});
  EXPECT_EQ(Decision("late@x.com"), "vip");
  EXPECT_EQ(FolderOf("moved"), inbox);
  EXPECT_EQ(FolderOf("kept"), inbox);
  EXPECT_EQ(FolderOf("theirs"), blocked) << "another sender's mail stays";
  EXPECT_EQ(*db::AppliedHLC(*us_->db, "sender_vip", who), "6");

  engine_->ApplyConfigRecords("u1", {Rec("sender_block", who, "5")});
  EXPECT_EQ(Decision("late@x.com"), "vip");
  EXPECT_EQ(FolderOf("moved"), inbox);
}

// Two pushes of one setting replayed against their clocks' order (their
// requests ran side by side): the hub keeps the newer one, as every device
// does.
TEST_F(ReplayTest, APushedSettingOlderThanTheOneReplayedIsSpent) {
  EscrowKey(kUserKey);
  Load();
  auto hours = [](int minutes) {
    return R"({"days":[{"day":1,"on":true,"start":"09:00","end":"17:00"}],"meetingMinutes":)" +
           std::to_string(minutes) + "}";
  };
  auto minutes = [&] {
    const std::string v = Setting("global", "calendar.working_hours");
    const size_t at = v.find("\"meetingMinutes\":");
    return at == std::string::npos ? std::string() : v.substr(at + 17, 3);
  };
  engine_->ApplyConfigRecords("u1", {Sealed(Rec("calendar_working_hours", "user", "1700000000002-0-b"), hours(165))});
  ASSERT_EQ(minutes(), "165");
  engine_->ApplyConfigRecords("u1", {Sealed(Rec("calendar_working_hours", "user", "1700000000001-0-a"), hours(180))});
  EXPECT_EQ(minutes(), "165");
  // Within one push too, the later clock stands; a newer one still applies.
  engine_->ApplyConfigRecords("u1", {Sealed(Rec("calendar_working_hours", "user", "1700000000004-0-a"), hours(120)),
                                     Sealed(Rec("calendar_working_hours", "user", "1700000000003-0-b"), hours(135))});
  EXPECT_EQ(minutes(), "120");
}

// A device's answer to an invitation is the hub's too, so the phone reads
// it: applied as it is pushed (the phone's glance built again) or at the
// account's start; an older answer is spent.
TEST_F(ReplayTest, AnInvitationAnsweredOnADeviceReadsAnsweredOnTheHub) {
  EscrowKey(kUserKey);
  Load();
  db::CalendarEvent inv;
  inv.AccountID = id_;
  inv.ICalUID = "inv-1";
  inv.StartKind = "utc";
  inv.StartUTC = "2030-03-04T08:00:00Z";
  inv.DTStamp = "2030-01-01T00:00:00Z";
  inv.Method = "REQUEST";
  inv.MyPartStat = "NEEDS-ACTION";
  ASSERT_OK(db::UpsertCalendarEvents(*us_->db, {inv}));
  int snapshots = 0;
  engine_->OnLumbetSnapshot = [&](const std::string&) { ++snapshots; };
  auto answer = [&](const std::string& hlc, const std::string& given, const std::string& status) {
    return Sealed(Rec(services::calendar::kAnswerKind, std::string(kOwn) + "|inv-1|", hlc),
                  services::calendar::AnswerRecordPayload(
                      {0, "inv-1", "", given, status, 0, given.empty() ? "" : "2030-01-02T10:00:00Z"}));
  };
  auto status = [&] {
    db::Row r = us_->db->QueryRow("SELECT my_partstat FROM calendar_events WHERE ical_uid = 'inv-1'");
    return r.ok() ? r.Text(0) : "";
  };
  struct Case {
    const char* name;
    metasync::SyncRecord record;
    std::string status;
    int snapshots;
  };
  const Case cases[] = {
      {"accepted", answer("1700000000002-0-a", "ACCEPTED", "ACCEPTED"), "ACCEPTED", 1},
      {"an older decline", answer("1700000000001-0-b", "DECLINED", "DECLINED"), "ACCEPTED", 0},
      {"taken back", answer("1700000000003-0-a", "", "NEEDS-ACTION"), "NEEDS-ACTION", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots = 0;
    engine_->ApplyConfigRecords("u1", {c.record});
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(snapshots, c.snapshots);
  }
  store_.AddRecord("u1", answer("1700000000004-0-b", "TENTATIVE", "TENTATIVE"));
  userReplay(*us_).replayConfigRecords(kOwn);
  EXPECT_EQ(status(), "TENTATIVE");
}

// The decisions of one start are stored first and the senders' recent
// mail is re-sorted once under all of them: each sender's recent mail and
// its conversations land in the decision's tab, older mail stays, and a
// second start moves nothing.
TEST_F(ReplayTest, AStartReSortsTheRecentMailOfEverySenderWithANewDecision) {
  store_.AddRecord("u1", Rec("sender_vip", std::string(kOwn) + "|Boss@X.com", "3"));
  store_.AddRecord("u1", Rec("sender_feed", std::string(kOwn) + "|news@x.com", "4"));
  store_.AddRecord("u1", Rec("sender_allow", std::string(kOwn) + "|gone@x.com", "5", true));  // nothing to undo
  Load();
  const int64_t inbox = AddFolder("INBOX", "inbox");
  AddMail("boss1", inbox, "boss@x.com", 2, "", "tb");
  AddMail("boss-reply", inbox, "ann@x.com", 1, "", "tb");  // in the boss's conversation
  AddMail("news1", inbox, "news@x.com", 5);
  AddMail("news-old", inbox, "news@x.com", 45);

  LogCapture log;
  const replayStats first = userReplay(*us_).replayConfigRecords(kOwn);
  EXPECT_EQ(first.decisionsApplied, 3);
  EXPECT_EQ(first.decisionRowsMoved, 3) << log.Text();
  EXPECT_EQ(Col("boss1", "split_inbox_id"), "vip");
  EXPECT_EQ(Col("boss-reply", "split_inbox_id"), "vip") << "the conversation moves as one";
  EXPECT_EQ(Col("news1", "split_inbox_id"), "feed");
  EXPECT_EQ(Col("news-old", "split_inbox_id"), "imbox") << "older than 30 days";
  EXPECT_EQ(Decision("boss@x.com"), "vip");
  EXPECT_EQ(Decision("gone@x.com"), "");

  const replayStats again = userReplay(*us_).replayConfigRecords(kOwn);
  EXPECT_EQ(again.decisionsApplied, 0);
  EXPECT_EQ(again.decisionsSkipped, 3);
  EXPECT_EQ(again.decisionRowsMoved, 0);
}

// Two pushes of one sender's decisions replayed in the other order than
// their clocks: the older decision, under another kind, changes nothing.
TEST_F(ReplayTest, APushedDecisionOlderThanTheOneHeldUnderAnotherKindIsSpent) {
  Load();
  const std::string who = std::string(kOwn) + "|boss@x.com";
  engine_->ApplyConfigRecords("u1", {Rec("sender_vip", who, "7")});
  engine_->ApplyConfigRecords("u1", {Rec("sender_block", who, "5")});
  EXPECT_EQ(Decision("boss@x.com"), "vip");
  // A newer one still replaces it.
  engine_->ApplyConfigRecords("u1", {Rec("sender_block", who, "8")});
  EXPECT_EQ(Decision("boss@x.com"), "block");
}

// A sender's decision is the one with the latest clock across the four
// kinds, whatever order the store lists them in; the others are passed
// over, so every start ends the same.
TEST_F(ReplayTest, TheLatestClockAcrossTheDecisionKindsDecides) {
  struct Case {
    const char* name;
    std::vector<metasync::SyncRecord> records;
    const char* decision;
  };
  const std::string who = std::string(kOwn) + "|Boss@X.com";
  const Case cases[] = {
      {"vip then block", {Rec("sender_vip", who, "5"), Rec("sender_block", who, "7")}, "block"},
      {"block listed first, vip later", {Rec("sender_block", who, "5"), Rec("sender_vip", who, "7")}, "vip"},
      {"the latest is a tombstone", {Rec("sender_allow", who, "5"), Rec("sender_feed", who, "8", true)}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "d" + std::to_string(n++);
    for (const auto& r : c.records) store_.AddRecord(user, r);
    Load(user);
    for (int start = 0; start < 2; ++start) {
      LogCapture log;
      userReplay(*us_).replayConfigRecords(kOwn);
      EXPECT_EQ(Decision("boss@x.com"), c.decision);
      const std::string want = start == 0 ? "sender decisions 1 applied / " + std::to_string(c.records.size() - 1)
                                          : "sender decisions 0 applied / " + std::to_string(c.records.size());
      EXPECT_NE(log.Text().find(want), std::string::npos) << log.Text();
    }
  }
}

// A note, set-aside mark or snooze for a message the hub has not stored
// yet waits, and lands when the message arrives; a key with blanks around
// the Message-ID waits under the trimmed one. Applied twice it writes
// once, and an older clock is ignored.
TEST_F(ReplayTest, PerMessageRecordsWaitForTheirMessage) {
  EscrowKey(kUserKey);
  Load();
  const int64_t inbox = AddFolder("INBOX", "inbox");
  const std::string until = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() + std::chrono::hours(5)));
  const std::string key = std::string(kOwn) + "| <m1@x> ";
  const std::vector<metasync::SyncRecord> batch = {
      Sealed(Rec("email_notes", key, "4"), R"({"note":"call back"})"),
      Sealed(Rec("email_set_aside", key, "4"), R"({"set_aside_at":""})"),
      Sealed(Rec("email_snooze", key, "4"), R"({"snooze_until":")" + until + R"("})"),
      // Stale and never fired: not kept.
      Sealed(Rec("email_snooze", std::string(kOwn) + "|<m2@x>", "4"),
             R"({"snooze_until":")" + DaysAgo(2) + R"("})"),
  };
  int snapshots = 0;
  engine_->OnLumbetSnapshot = [&](const std::string&) { ++snapshots; };
  engine_->ApplyConfigRecords("u1", batch);
  EXPECT_EQ(snapshots, 0) << "nothing changed yet";

  AddMail("m1", inbox, "ann@x.com", 1, "<m1@x>");
  AddMail("m2", inbox, "ann@x.com", 1, "<m2@x>");
  auto drained = services::crossdevice::DrainReadyPendingMetadataCtx(Context::Background(), *us_->db);
  ASSERT_OK(drained);
  EXPECT_EQ(*drained, 3);
  EXPECT_EQ(*db::GetEmailNote(*us_->db, "m1"), "call back");
  auto snooze = db::GetEmailSnoozeRow(*us_->db, "m1");
  ASSERT_OK(snooze);
  EXPECT_TRUE(snooze->found);
  EXPECT_EQ(snooze->row.SnoozeUntil, until);
  EXPECT_FALSE(db::GetEmailSnoozeRow(*us_->db, "m2")->found);
  EXPECT_TRUE(db::GetEmailSetAsideAt(*us_->db, "m1")->second);

  struct Case {
    const char* name;
    metasync::SyncRecord r;
    int snapshots;
    const char* note;
  };
  const Case cases[] = {
      {"a newer note", Sealed(Rec("email_notes", key, "6"), R"({"note":"done"})"), 1, "done"},
      {"the same again", Sealed(Rec("email_notes", key, "6"), R"({"note":"done"})"), 0, "done"},
      {"an older clock", Sealed(Rec("email_notes", key, "5"), R"({"note":"stale"})"), 0, "done"},
      {"sealed with another key", [&] {
         auto r = Rec("email_notes", key, "7");
         r.Payload = *metasync::SealPayload(std::string(32, 'z'), r, R"({"note":"x"})");
         return r;
       }(), 0, "done"},
      {"a tombstone", Rec("email_notes", key, "8", true), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots = 0;
    engine_->ApplyConfigRecords("u1", {c.r});
    EXPECT_EQ(snapshots, c.snapshots);
    EXPECT_EQ(*db::GetEmailNote(*us_->db, "m1"), c.note);
  }
}

// A snooze record that reaches further into its conversation on the hub
// than on the device that made it (a message the device did not hold, one
// the hub moved with the conversation) gives those messages the snooze and
// publishes it as the hub's own record of each, so every device holds the
// same snoozes; one whose snooze stands already is not published again.
TEST_F(ReplayTest, ASnoozeTheHubExtendsToMoreOfItsConversationIsPublishedForThoseMessages) {
  EscrowKey(kUserKey);
  Load();
  const int64_t inbox = AddFolder("INBOX", "inbox");
  const int64_t snoozed = AddFolder("Kestiva/Snoozed", "snoozed");
  const int64_t archive = AddFolder("Archive", "archive");
  AddMail("newest", snoozed, "ann@x.com", 1, "<n@x>", "conv");
  AddMail("followed", snoozed, "ann@x.com", 2, "<f@x>", "conv");
  AddMail("unseen", inbox, "ann@x.com", 3, "<u@x>", "conv");
  AddMail("archived", archive, "ann@x.com", 4, "<a@x>", "conv");
  AddMail("held", inbox, "ann@x.com", 5, "<h@x>", "conv");
  const std::string until = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() + std::chrono::hours(5)));
  ASSERT_OK(db::ApplySyncedEmailSnooze(*us_->db, "held", until, "always", "snooze", "", ""));
  std::vector<std::string> published;
  engine_->PutUserRecord = [&](const std::string&, const std::vector<uint8_t>&, const std::string& ns,
                               const std::string& key, bool, const std::string& payload,
                               const std::string&) -> Result<std::string> {
    published.push_back(ns + " " + key + " " + services::operations::ParseSnoozeRecord(payload).SnoozeUntil);
    return std::string("9-0-hub");
  };
  engine_->ApplyConfigRecords(
      "u1", {Sealed(Rec("email_snooze", std::string(kOwn) + "|<n@x>", "4"), R"({"snooze_until":")" + until + R"("})")});
  for (const char* id : {"newest", "followed", "unseen", "held"}) {
    SCOPED_TRACE(id);
    auto row = db::GetEmailSnoozeRow(*us_->db, id);
    ASSERT_OK(row);
    EXPECT_TRUE(row->found);
  }
  EXPECT_FALSE(db::GetEmailSnoozeRow(*us_->db, "archived")->found) << "a snooze leaves the archive alone";
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<std::string>{"email_snooze " + std::string(kOwn) + "|<f@x> " + until,
                                                 "email_snooze " + std::string(kOwn) + "|<u@x> " + until}));
}

// Tab records: a definition lands before the arrangement that names it,
// whatever the batch order, and the group's recent mail is re-filed once
// under the new rule set; the same rule set again re-files nothing, and a
// start with nothing changed counts the group as unchanged.
TEST_F(ReplayTest, ATabChangeReFilesTheGroupsRecentMailOnce) {
  EscrowKey(kUserKey);
  PlaceInGroup("G-1");
  Load();
  const int64_t inbox = AddFolder("INBOX", "inbox");
  AddMail("news1", inbox, "news@x.com", 3, "", "t1");
  AddMail("reply", inbox, "ann@x.com", 2, "", "t1");  // the same conversation
  AddMail("news-old", inbox, "news@x.com", 45);
  std::vector<int64_t> retags;
  engine_->RequestRetag = [&](const std::string& user, int64_t group) {
    EXPECT_EQ(user, "u1");
    retags.push_back(group);
  };
  const auto arrangement = Sealed(Rec("split_inbox_arrangement", "G-1|custom.news"),
                                  R"({"is_enabled":true,"sort_order":0})");
  const auto def = Sealed(Rec("split_inbox_def", "custom.news"),
                          R"({"name":"News","is_active":true,"query":"from:news@x.com"})");
  engine_->ApplyConfigRecords("u1", {arrangement, def});
  EXPECT_EQ(Col("news1", "split_inbox_id"), "custom.news");
  EXPECT_EQ(Col("reply", "split_inbox_id"), "custom.news") << "the conversation moves as one";
  EXPECT_NE(Col("news-old", "split_inbox_id"), "custom.news") << "older than 30 days";
  EXPECT_EQ(retags.size(), 1u);
  const int64_t group = userReplay(*us_).accountGroupID(kOwn);
  EXPECT_EQ(Setting("hub.ruleset_applied", "group:" + std::to_string(group)).size(), 64u);

  engine_->ApplyConfigRecords("u1", {arrangement});
  EXPECT_EQ(retags.size(), 1u) << "the rule set did not change";

  store_.AddRecord("u1", def);
  store_.AddRecord("u1", arrangement);
  LogCapture log;
  userReplay(*us_).replayConfigRecords(kOwn);
  EXPECT_NE(log.Text().find("split-inbox groups 0 re-filed / 1 unchanged (0 row(s) moved); retag 0 ran / 1 skipped"),
            std::string::npos)
      << log.Text();

  // A rule for a group no "cloud_account" record names touches nothing.
  engine_->ApplyConfigRecords("u1", {Sealed(Rec("split_inbox_rule", "G-unknown|vip"), R"({"query":"from:a"})")});
  EXPECT_EQ(retags.size(), 1u);
}

// The group-scoped and per-account kinds with sealed payloads land with
// the key and are passed over without it.
TEST_F(ReplayTest, GroupScopedAndComposeKindsNeedTheKey) {
  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "with the data key" : "without it");
    const std::string user = withKey ? "g1" : "g2";
    if (withKey) EscrowKey(kUserKey, user);
    PlaceInGroup("G-7", user);
    PlaceInGroup("G-7", user, "b@example.com");  // two accounts of one group: applied once
    store_.AddRecord(user, Sealed(Rec("account_signature", kOwn), R"({"text":"-- A","on_new":true})"));
    store_.AddRecord(user, Rec("account_default_from", kOwn));
    store_.AddRecord(user, Sealed(Rec("sender_curation", "G-7|Boss@X.com"),
                                  R"({"user_overrides":"{}","tags":["vip"],"user_notes":"my boss","ai_instruction":""})"));
    store_.AddRecord(user, Sealed(Rec("checklist_task", "G-7|task-1"),
                                  R"({"text":"Pay rent","source":"manual","weekOf":"2026-12-14","state":"open"})"));
    Load(user);
    userReplay(*us_).replayConfigRecords(kOwn);
    const int64_t group = userReplay(*us_).accountGroupID(kOwn);
    db::Row sig = us_->db->QueryRow("SELECT text FROM account_signatures WHERE account_id = ?", {id_});
    EXPECT_EQ(sig.ok() ? sig.Text(0) : "", withKey ? "-- A" : "");
    db::Row from = us_->db->QueryRow("SELECT account_id FROM group_default_from WHERE group_id = ?", {group});
    EXPECT_EQ(from.ok() ? from.Int64(0) : 0, id_) << "no payload: applies without the key";
    db::Row cur = us_->db->QueryRow("SELECT COUNT(*) FROM sender_profiles WHERE group_id = ? AND user_notes = 'my boss'",
                                    {group});
    EXPECT_EQ(cur.ok() ? cur.Int64(0) : -1, withKey ? 1 : 0);
    db::Row task = us_->db->QueryRow("SELECT COUNT(*) FROM checklist_items WHERE group_id = ? AND text = 'Pay rent'",
                                     {group});
    EXPECT_EQ(task.ok() ? task.Int64(0) : -1, withKey ? 1 : 0);
  }
}

// A pushed or replayed conversation mute marks the conversation's stored
// mail read and archives it, in the background.
TEST_F(ReplayTest, AMuteIsEnforcedOnTheConversationsStoredMail) {
  store_.AddRecord("u1", Rec("thread_mute", std::string(kOwn) + "|t-9"));
  Load();
  const int64_t inbox = AddFolder("INBOX", "inbox");
  const int64_t archive = AddFolder("Archive", "archive");
  AddMail("a", inbox, "ann@x.com", 1, "", "t-9");
  AddMail("b", inbox, "bob@x.com", 1, "", "t-9");
  AddMail("c", inbox, "ann@x.com", 1, "", "t-other");
  userReplay(*us_).replayConfigRecords(kOwn);
  ASSERT_TRUE(Eventually([&] { return FolderOf("a") == archive && FolderOf("b") == archive; }));
  EXPECT_EQ(Col("a", "is_read"), "1");
  EXPECT_EQ(FolderOf("c"), inbox);
}

}  // namespace
}  // namespace kestiva::server::cloudsync

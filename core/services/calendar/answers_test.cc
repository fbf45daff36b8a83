// The invitation's answer as a record for the user's other devices: which
// answers travel, and what a pulled record does to the invitation here.
#include "core/services/calendar/answers.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/db/calendar/queries.h"
#include "core/services/calendar/fixture_test.h"

namespace kestiva::services::calendar {
namespace {

using db::Timed;

// One unanswered invitation, "u1" at sequence 2, with helpers that read back its state from three
// sides: the row's status, the own reply and the list of open invitations.
class AnswerRecordsTest : public testing::CalendarTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, since account_ and the database used below come from it.
    testing::CalendarTest::SetUp();
    auto inv = Timed("u1", "2030-03-04T08:00:00Z", "2030-03-04T09:00:00Z", account_);
    inv.OrganizerEmail = "events@corp.example";
    inv.MyPartStat = "NEEDS-ACTION";
    inv.Sequence = 2;
    Put({inv});
  }
  static std::string Payload(const std::string& uid, const std::string& rid, const std::string& answer,
                             const std::string& status) {
    // The account id is 0 because the payload does not carry it; the account is found through the
    // key. Sequence 2 matches the invitation, and a blank answer has no stamp, as when one is
    // taken back.
    return AnswerRecordPayload({0, uid, rid, answer, status, 2, answer.empty() ? "" : "2030-01-05T10:00:00Z"});
  }
  std::string Open() {
    auto list = db::ListUnansweredInvitations(db(), db::AccountScope::All(), "2030-01-01T00:00:00Z", 0);
    EXPECT_OK(list);
    // Each UID is followed by a space, so "u1 " is one open invitation and "" is none.
    std::string out;
    for (const auto& e : list ? *list : std::vector<db::CalendarEvent>{}) out += e.ICalUID + " ";
    return out;
  }
  std::string OwnReply() {
    // Joined into one string, so a single comparison checks status, sequence and stamp together.
    return One("SELECT partstat || '/' || sequence || '/' || dtstamp FROM calendar_event_replies WHERE ical_uid = "
               "'u1' AND is_self = 1 AND attendee_email = 'me@example.com'");
  }
  std::string One(const std::string& sql) {
    db::Row r = db().QueryRow(sql);
    // No row, a failed query and NULL all give "", which is how a missing own reply shows.
    return r.ok() && !r.IsNull(0) ? r.Text(0) : "";
  }
};

TEST_F(AnswerRecordsTest, APulledAnswerIsTheInvitationsHereOrChangesNothing) {
  // Given, given again, taken back: the invitation follows.
  auto given = ApplySyncedAnswer(&db(), "me@example.com|u1|", Payload("u1", "", "yes", ""), false);
  ASSERT_OK(given);
  EXPECT_TRUE(given->handled);
  // "yes" is stored as ACCEPTED, so the record need not use the calendar's own word.
  EXPECT_TRUE(given->changed);
  EXPECT_EQ(given->account_id, account_);
  EXPECT_EQ(Get("u1").MyPartStat, "ACCEPTED");
  EXPECT_EQ(OwnReply(), "ACCEPTED/2/2030-01-05T10:00:00Z");
  EXPECT_EQ(Open(), "");
  // The address in capitals finds the same account, and "ACCEPTED" with the same sequence and
  // stamp equals what "yes" stored, so a repeated record reports no change.
  EXPECT_FALSE(ApplySyncedAnswer(&db(), "ME@example.com|u1|", Payload("u1", "", "ACCEPTED", ""), false)->changed);
  // The empty answer removes the own reply and the status in the payload returns, which opens the
  // invitation again.
  auto back = ApplySyncedAnswer(&db(), "me@example.com|u1|", Payload("u1", "", "", "NEEDS-ACTION"), false);
  ASSERT_OK(back);
  EXPECT_TRUE(back->changed);
  EXPECT_EQ(Get("u1").MyPartStat, "NEEDS-ACTION");
  EXPECT_EQ(OwnReply(), "");
  EXPECT_EQ(Open(), "u1 ");

  // Records that do not read are consumed without a change; an account
  // that is not here holds the record.
  struct Case {
    const char* name;
    std::string key, payload;
    bool handled;
  };
  // These run on the unanswered invitation left by the step above, so a case that slipped through
  // would show as a status other than NEEDS-ACTION.
  const std::vector<Case> cases = {
      {"no bar", "me@example.com", Payload("u1", "", "ACCEPTED", ""), true},
      {"key and payload differ", "me@example.com|u2|", Payload("u1", "", "ACCEPTED", ""), true},
      {"no uid", "me@example.com||", Payload("", "", "ACCEPTED", ""), true},
      {"not JSON", "me@example.com|u1|", "{broken", true},
      {"unknown answer", "me@example.com|u1|", Payload("u1", "", "COUNTER", ""), true},
      {"status that is no word", "me@example.com|u1|", Payload("u1", "", "", "ACCEPTED; DROP"), true},
      {"another account", "else@example.com|u1|", Payload("u1", "", "ACCEPTED", ""), false},
  };
  for (const auto& c : cases) {
    auto got = ApplySyncedAnswer(&db(), c.key, c.payload, false);
    ASSERT_OK(got) << c.name;
    // Only the last case is held; the others count as handled, so they are not kept for later.
    EXPECT_EQ(got->handled, c.handled) << c.name;
    EXPECT_FALSE(got->changed) << c.name;
    EXPECT_EQ(Get("u1").MyPartStat, "NEEDS-ACTION") << c.name;
  }
  // One check after the loop is enough, as a reply written by any case would still be there.
  EXPECT_EQ(OwnReply(), "");
}

TEST_F(AnswerRecordsTest, AnAnswerTravelsWhenSyncIsOnAndTheAccountTakesPart) {
  outbox::RecordingOutbox out;
  const AnswerChange c{account_, "u1", "20300304T080000Z", "DECLINED", "DECLINED", 2, "2030-01-05T10:00:00Z"};
  PublishAnswer(&out, db(), c);
  auto records = out.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ns, kAnswerKind);
  // The recording outbox names the account "account-<id>" instead of by its mail address.
  EXPECT_EQ(records[0].key, "account-" + std::to_string(account_) + "|u1|20300304T080000Z");
  EXPECT_FALSE(records[0].deleted);
  // Compared as parsed JSON, so spacing in the text does not matter.
  EXPECT_EQ(Json::parse(records[0].payload),
            Json::parse(R"({"uid":"u1","recurrence_id":"20300304T080000Z","answer":"DECLINED","status":"DECLINED",)"
                        R"("sequence":2,"dtstamp":"2030-01-05T10:00:00Z"})"));
  // The key must read back as the invitation.
  PublishAnswer(&out, db(), AnswerChange{account_, "u1", "a|b", "DECLINED", "DECLINED", 2, ""});
  // The account's own switch is off: only an account the hub syncs still
  // travels.
  out.SetAccountSyncs(account_, false);
  // Nothing is queued here, as cloud_mode is not yet set; the same call after the update below
  // does queue.
  PublishAnswer(&out, db(), c);
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  PublishAnswer(&out, db(), c);
  out.SetEnabled(false);
  // With sync off altogether, cloud_mode no longer helps.
  PublishAnswer(&out, db(), c);
  // Two of the five calls got through: the first one and the one made with cloud_mode set.
  EXPECT_EQ(out.Records().size(), 2u);
}

}  // namespace
}  // namespace kestiva::services::calendar

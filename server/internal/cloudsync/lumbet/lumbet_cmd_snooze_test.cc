// Snoozes from the phone and the hub's waker, through the real executor,
// the user's mail service and the fake clock: the time the phone gives,
// what a wake publishes for a fired and for a dropped snooze, and a
// conversation woken together.
#include <gtest/gtest.h>

#include "core/db/triage/triage.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_snooze_test {
namespace {

using nlohmann::json;
using reader_fixture::Written;

class LumbetSnoozeTest : public reader_fixture::ReaderTest {
 protected:
  std::string At(Duration from_now) {
    return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() + from_now));
  }
  std::optional<db::EmailSnoozeRow> Row(const std::string& id) {
    auto r = db::GetEmailSnoozeRow(*us_->db, id);
    if (!r || !r->found) return std::nullopt;
    return r->row;
  }
};

TEST_F(LumbetSnoozeTest, APhoneSnoozeIsStoredInUTCAndFiresOnTheWaker) {
  AddMail("m1");
  // 2023-11-14T22:13:20Z is the fake clock's start; the phone speaks in
  // its own offset.
  EXPECT_EQ(Call({{"type", "snooze"}, {"emailId", "m1"}, {"until", "2023-11-15T01:00:00.250+02:00"}}),
            json({{"ok", true}}));
  ASSERT_TRUE(Row("m1"));
  EXPECT_EQ(Row("m1")->SnoozeUntil, "2023-11-14T23:00:00Z");
  auto rec = Record("email_snooze", MailKey("m1"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->payload, json({{"snooze_until", "2023-11-14T23:00:00Z"},
                                {"condition", "always"},
                                {"kind", "snooze"},
                                {"snoozed_at", At(Duration::zero())}}));

  // The provider took the move to the snoozed folder (a pending move
  // holds the wake back).
  ASSERT_OK(us_->db->Exec("DELETE FROM operations"));
  // The waker's own task: the clock is driven a minute at a time until the
  // snooze has fired and its record says so.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::minutes(1));
    auto r = Record("email_snooze", MailKey("m1"));
    return r && r->payload.contains("fired_at");
  }));
  auto row = Row("m1");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->FiredAt.empty());
  EXPECT_EQ(Record("email_snooze", MailKey("m1"))->payload,
            json({{"snooze_until", "2023-11-14T23:00:00Z"},
                  {"condition", "always"},
                  {"kind", "snooze"},
                  {"snoozed_at", row->CreatedAt},
                  {"fired_at", row->FiredAt}}));
}

TEST_F(LumbetSnoozeTest, TimesThePhoneCannotUseAreRefused) {
  AddMail("m1");
  const int64_t trash = AddFolder("Trash", "trash");
  AddMail("binned", "ann@example.org", "", trash);
  struct Case {
    std::string name, id, until, error;
  } cases[] = {
      {"not a time", "m1", "tomorrow", "Kestiva cannot read that time."},
      // The mail service allows two minutes for clocks that differ.
      {"three minutes ago", "m1", At(-std::chrono::minutes(3)), "That time is in the past. Pick a later time."},
      {"mail in Trash", "binned", At(std::chrono::hours(1)), "Kestiva cannot set a reminder for this message."},
      {"no such message", "gone", At(std::chrono::hours(1)), "Kestiva cannot find this message on your sync server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call({{"type", "snooze"}, {"emailId", c.id}, {"until", c.until}}), Refusal(c.error));
    EXPECT_FALSE(Row(c.id));
  }
  EXPECT_EQ(RecordCalls(), 0u);
}

TEST_F(LumbetSnoozeTest, AnIfNoReplySnoozeWhoseConversationGotAReplyIsPublishedAsGone) {
  AddMail("asked", "ann@example.org", "t1");
  ASSERT_OK(us_->db->Exec(
      "INSERT INTO email_snooze (email_id, snooze_until, condition, created_at, kind) VALUES (?, ?, 'if_no_reply', ?, "
      "'snooze')",
      {"asked", At(std::chrono::hours(1)), At(-std::chrono::minutes(30))}));
  // A desktop published the snooze; then the answer came in.
  metasync::SyncRecord live{"email_snooze", MailKey("asked"), "", hubClockAfter("", clock_.Now()), false, ""};
  live.Payload = *metasync::SealPayload(reader_fixture::kKey, live, "{}");
  ASSERT_OK(records_.PutRecordsAccepted("u1", {live}));
  ASSERT_OK(us_->db->Exec(
      "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
      "timestamp, thread_id, provider_message_id, split_inbox_id) VALUES ('reply', ?, ?, 999, '<reply@x>', 'Ann', "
      "'ann@example.org', 'Re: Hello', '', ?, 't1', '1:999', 'imbox')",
      {account_, Inbox(), At(-std::chrono::minutes(10))}));

  const size_t before = RecordCalls();
  // The waker's task alone, driven a minute at a time past the wake time.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::minutes(1));
    auto r = Record("email_snooze", MailKey("asked"));
    return r && r->deleted;
  }));
  EXPECT_FALSE(Row("asked"));
  EXPECT_EQ(CallsSince(before),
            (std::vector<std::vector<Written>>{{{"email_snooze", MailKey("asked"), true, json::object()}}}));
}

TEST_F(LumbetSnoozeTest, UnsnoozingWakesTheWholeConversationAndPublishesOneDeletion) {
  for (const char* id : {"a", "b", "c"}) AddMail(id, "ann@example.org", "t1");
  AddMail("alone");
  ASSERT_EQ(Call({{"type", "snooze"}, {"emailId", "a"}, {"until", At(std::chrono::hours(3))}})["ok"], true);
  ASSERT_EQ(Call({{"type", "snooze"}, {"emailId", "alone"}, {"until", At(std::chrono::hours(3))}})["ok"], true);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Row(id)) << id;

  size_t before = RecordCalls();
  EXPECT_EQ(Call({{"type", "unsnooze"}, {"emailId", "a"}}), json({{"ok", true}}));
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(Row(id)) << id;
  EXPECT_TRUE(Row("alone"));
  EXPECT_EQ(CallsSince(before), (std::vector<std::vector<Written>>{{{"email_snooze", MailKey("a"), true, json::object()}}}));

  // A message without a conversation wakes alone; its second unsnooze has
  // no live record to take back.
  AddMail("solo", "ann@example.org", "");
  ASSERT_EQ(Call({{"type", "snooze"}, {"emailId", "solo"}, {"until", At(std::chrono::hours(3))}})["ok"], true);
  EXPECT_EQ(Call({{"type", "unsnooze"}, {"emailId", "solo"}}), json({{"ok", true}}));
  EXPECT_FALSE(Row("solo"));
  EXPECT_TRUE(Row("alone"));
  before = RecordCalls();
  EXPECT_EQ(Call({{"type", "unsnooze"}, {"emailId", "solo"}}), json({{"ok", true}}));
  EXPECT_EQ(RecordCalls(), before);
}

}  // namespace
}  // namespace lumbet_snooze_test
}  // namespace kestiva::server::cloudsync

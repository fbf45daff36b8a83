// An invitation's reply and its answer change together: what a reply about
// to be mailed does with the answer the invitation holds by then, and when
// the undo of a failed reply leaves the answer alone.
#include "core/db/operations/rsvp_replies.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/db/calendar/calendar.h"
#include "core/db/operations/ops_fixture_test.h"

namespace kestiva::db {
namespace {

class RSVPRepliesTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    CalendarEvent e;
    e.AccountID = a1_;
    e.ICalUID = "plan@corp.example";
    e.Sequence = 1;
    e.DTStamp = "2025-03-01T09:00:00Z";
    e.Method = "REQUEST";
    e.Summary = "Planning";
    e.OrganizerEmail = "olga@corp.example";
    e.StartKind = "utc";
    e.StartUTC = "2025-03-10T15:00:00Z";
    e.EndUTC = "2025-03-10T16:00:00Z";
    e.MyPartStat = "NEEDS-ACTION";
    ASSERT_OK(UpsertCalendarEvents(db(), {e}));
  }

  // Answers the invitation as SendCalendarRSVP does; the reply's row.
  Operation Answer(const std::string& partstat, const std::string& stamp) {
    SendRSVPRef ref{a1_, "plan@corp.example", "", "Me@Example.com", partstat, Status(), int64_t{1}, stamp, "Planning"};
    Operation op;
    op.EmailID = op.RFCMessageID = "reply-" + std::to_string(++replies_) + "@example.com";
    op.AccountID = a1_;
    op.Kind = kOpSend;
    auto queued = QueueRSVPReply(db(), op, "raw-" + std::to_string(replies_), {"olga@corp.example"}, "", ref);
    EXPECT_OK(queued);
    clock_.Advance(std::chrono::seconds(1));
    return queued ? queued->Op : Operation{};
  }
  // What a worker does with a reply that fails for good.
  RSVPUndo Fail(const Operation& op) {
    EXPECT_OK(MarkOperationFailed(db(), op.ID, "send: smtp auth: 535 5.7.8 Authentication credentials invalid"));
    auto payload = ParseSendPayload(op.Payload);
    EXPECT_TRUE(payload);
    auto undo = UndoRSVPReply(db(), payload ? *payload : SendPayload{});
    EXPECT_OK(undo);
    return undo ? *undo : RSVPUndo::kUndone;
  }
  std::string Status() {
    auto e = GetCalendarEvent(db(), a1_, "plan@corp.example", "");
    return e && *e ? (*e)->MyPartStat : "<gone>";
  }
  // The own reply row as "PARTSTAT seq DTSTAMP", "" when there is none.
  std::string Reply() {
    Row r = db().QueryRow(
        "SELECT partstat || ' ' || sequence || ' ' || dtstamp FROM calendar_event_replies WHERE ical_uid = ? AND "
        "attendee_email = 'me@example.com'",
        {"plan@corp.example"});
    return r.ok() ? r.Text(0) : "";
  }
  void StoreReply(const std::string& partstat, int64_t sequence, const std::string& stamp) {
    CalendarReply r;
    r.AccountID = a1_;
    r.ICalUID = "plan@corp.example";
    r.AttendeeEmail = "me@example.com";
    r.PartStat = partstat;
    r.Sequence = sequence;
    r.DTStamp = r.UpdatedAt = stamp;
    r.IsSelf = true;
    ASSERT_OK(UpsertCalendarReplies(db(), {r}));
    ASSERT_OK(SetCalendarMyPartStat(db(), a1_, "plan@corp.example", "", partstat));
  }

  int replies_ = 0;
};

// The reply comes to be mailed after its failure undid its answer (or
// while it still stands), with what happened meanwhile.
TEST_F(RSVPRepliesTest, AReplyAboutToBeMailedPutsItsAnswerBackOrIsMoot) {
  struct Case {
    const char* name;
    bool undone;  // the reply failed once and its answer was undone
    std::function<void()> meanwhile;
    RSVPReplyTurn turn;
    std::string status;  // what the invitation reads afterwards
    std::string reply;   // the own reply row afterwards
  };
  const std::vector<Case> cases = {
      {"its answer stands", false, [] {}, RSVPReplyTurn::kMail, "ACCEPTED", "ACCEPTED 1 2025-03-04T12:00:00Z"},
      {"unanswered again", true, [] {}, RSVPReplyTurn::kApplied, "ACCEPTED", "ACCEPTED 1 2025-03-04T12:00:00Z"},
      {"a later reply is queued", true, [&] { Answer("DECLINED", "2025-03-04T12:05:00Z"); }, RSVPReplyTurn::kMoot,
       "DECLINED", "DECLINED 1 2025-03-04T12:05:00Z"},
      {"a later reply failed too", true, [&] { Fail(Answer("DECLINED", "2025-03-04T12:05:00Z")); },
       RSVPReplyTurn::kMoot, "NEEDS-ACTION", ""},
      {"answered again on another device", true, [&] { StoreReply("TENTATIVE", 1, "2025-03-04T12:30:00Z"); },
       RSVPReplyTurn::kMoot, "TENTATIVE", "TENTATIVE 1 2025-03-04T12:30:00Z"},
      {"the organiser changed the invitation",
       true,
       [&] { ASSERT_OK(db().Exec("UPDATE calendar_events SET sequence = 2 WHERE ical_uid = 'plan@corp.example'")); },
       RSVPReplyTurn::kMoot,
       "NEEDS-ACTION",
       ""},
      {"the status was set by something else",
       true,
       [&] { ASSERT_OK(SetCalendarMyPartStat(db(), a1_, "plan@corp.example", "", "DECLINED")); },
       RSVPReplyTurn::kMoot,
       "DECLINED",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("DELETE FROM operations"));
    ASSERT_OK(db().Exec("DELETE FROM calendar_event_replies"));
    ASSERT_OK(db().Exec("UPDATE calendar_events SET my_partstat = 'NEEDS-ACTION', sequence = 1"));
    Operation reply = Answer("ACCEPTED", "2025-03-04T12:00:00Z");
    ASSERT_EQ(Status(), "ACCEPTED");
    if (c.undone) {
      ASSERT_EQ(Fail(reply), RSVPUndo::kUndone);
      ASSERT_EQ(Status(), "NEEDS-ACTION");
      ASSERT_EQ(Reply(), "");
      SetRow(reply.ID, "state = 'inflight'");
    }
    c.meanwhile();
    auto turn = TakeRSVPReplyTurn(db(), reply);
    ASSERT_OK(turn);
    EXPECT_EQ(turn->Turn, c.turn) << turn->Why;
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Reply(), c.reply);
  }
}

// A reply queued before the answer's SEQUENCE and DTSTAMP were kept is put
// back stamped with the second it was queued in.
TEST_F(RSVPRepliesTest, AnOlderReplyWithoutItsStampIsPutBackAtTheSecondItWasQueued) {
  ASSERT_OK(SetCalendarMyPartStat(db(), a1_, "plan@corp.example", "", "NEEDS-ACTION"));
  std::string id = Enqueue("old@example.com", kOpSend,
                           SendRSVPPayloadJSON("raw-old", {"olga@corp.example"}, "", a1_, "plan@corp.example", "",
                                               "me@example.com", "ACCEPTED", "NEEDS-ACTION"),
                           a1_, "old@example.com");
  SetRow(id, "state = 'inflight'");
  Row op_row = db().QueryRow(std::string("SELECT ") + kOperationColumns + " FROM operations WHERE id = ?", {id});
  ASSERT_TRUE(op_row.ok());
  Operation op;
  op.ID = id;
  op.Payload = op_row.Text(4);
  op.CreatedAt = clock_.Now();
  auto turn = TakeRSVPReplyTurn(db(), op);
  ASSERT_OK(turn);
  EXPECT_EQ(turn->Turn, RSVPReplyTurn::kApplied);
  EXPECT_EQ(Status(), "ACCEPTED");
  EXPECT_EQ(Reply(), "ACCEPTED 1 " + FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now())));
}

// The undo of a failed reply takes away only the answer it carried.
TEST_F(RSVPRepliesTest, AFailedReplyUndoesOnlyItsOwnAnswer) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    RSVPUndo undo;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"its answer stands", [] {}, RSVPUndo::kUndone, "NEEDS-ACTION"},
      {"answered again on another device", [&] { StoreReply("TENTATIVE", 1, "2025-03-04T12:30:00Z"); },
       RSVPUndo::kSuperseded, "TENTATIVE"},
      {"a later reply is on its way", [&] { Answer("DECLINED", "2025-03-04T12:05:00Z"); }, RSVPUndo::kSuperseded,
       "DECLINED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("DELETE FROM operations"));
    ASSERT_OK(db().Exec("DELETE FROM calendar_event_replies"));
    ASSERT_OK(db().Exec("UPDATE calendar_events SET my_partstat = 'NEEDS-ACTION'"));
    Operation reply = Answer("ACCEPTED", "2025-03-04T12:00:00Z");
    c.meanwhile();
    EXPECT_EQ(Fail(reply), c.undo);
    EXPECT_EQ(Status(), c.status);
  }
  // A retry that fails before it was mailed finds the answer undone
  // already: still undone, so the user is told that again.
  ASSERT_OK(db().Exec("DELETE FROM operations"));
  ASSERT_OK(db().Exec("DELETE FROM calendar_event_replies"));
  ASSERT_OK(db().Exec("UPDATE calendar_events SET my_partstat = 'NEEDS-ACTION'"));
  Operation reply = Answer("ACCEPTED", "2025-03-04T13:00:00Z");
  ASSERT_EQ(Fail(reply), RSVPUndo::kUndone);
  EXPECT_EQ(Fail(reply), RSVPUndo::kUndone);
  EXPECT_EQ(Status(), "NEEDS-ACTION");
}

}  // namespace
}  // namespace kestiva::db

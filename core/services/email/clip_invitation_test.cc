/*
 * Checks clip storage and publishing and the invitation cards, against the database of the shared
 * mail fixture. The clip test runs one story in order: each step works on the rows and outbox
 * records that earlier steps left, and clears the outbox when it needs a fresh count. The card
 * tests swap the calendar for a fake that answers from rows and conflicts set by each test and
 * records how the conflict search was called. Some go through the mail service, to test which
 * stored row is picked; others hand one event straight to the card builder. The last test needs no
 * fixture and pins the text helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/services/email/clip_service.h"
#include "core/services/email/fixture_test.h"
#include "core/services/email/invitation.h"

namespace kestiva::services::email {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ClipsTest : public EmailServiceTest {
 protected:
  // The database and outbox are handed over after the base set-up, so the service writes to the
  // same objects that the assertions read.
  void SetUp() override {
    EmailServiceTest::SetUp();
    clips_.DB = db_;
    clips_.Metasync = outbox_;
  }
  // Flattens each record to one string, such as "clip deleted group-1|id", so that kind, deletion
  // flag and key are compared in one match.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const auto& r : outbox_->Records()) out.push_back(r.ns + (r.deleted ? " deleted " : " ") + r.key);
    return out;
  }
  ClipService clips_;
};

TEST_F(ClipsTest, LifeCycleAndPublishing) {
  // The other fields are filled in, so only the blank text can cause the refusal; the last two
  // cases show that spaces, tabs and newlines count as blank.
  for (const char* blank : {"", "   ", "\n\t"}) {
    CreateClipRequest req{group_, account_, "m1", "Subj", "ann@example.com", blank};
    auto r = clips_.CreateClip(&req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "clip: empty text");
  }
  // A null request must give the same error, which means the pointer is tested before the text is
  // read.
  EXPECT_EQ(clips_.CreateClip(nullptr).error().Message(), "clip: empty text");

  // The surrounding spaces matter: trimming only decides whether the text is blank, and " a " must
  // come back and be published with both spaces.
  CreateClipRequest req{group_, account_, "m1", "Subj", "ann@example.com", " a "};
  auto clip = clips_.CreateClip(&req);
  ASSERT_OK(clip);
  EXPECT_EQ(clip->Text, " a ");
  EXPECT_EQ(clip->CreatedAt.size(), 19u) << clip->CreatedAt;  // the database's "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(clip->ID.size(), 36u);

  // A clip in a second group. It must stay out of the first group's list and count, yet it is
  // published too, which is why two records are expected below.
  CreateClipRequest other{group2_, account3_, "m9", "", "", "elsewhere"};
  ASSERT_OK(clips_.CreateClip(&other));
  auto list = clips_.ListClipsForGroup(group_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, clip->ID);
  auto count = clips_.CountClipsForGroup(group_);
  ASSERT_OK(count);
  EXPECT_EQ(*count, 1);

  auto records = outbox_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, "group-" + std::to_string(group_) + "|" + clip->ID);
  // Compared as exact text, so a change in the order of the fields fails here as well. The
  // creation time in it is the one the database set, which proves that the stored row was read
  // back before publishing.
  EXPECT_EQ(records[0].payload,
            R"({"account_id":)" + std::to_string(account_) +
                R"(,"source_email_id":"m1","source_subject":"Subj","source_sender":"ann@example.com",)"
                R"("text":" a ","created_at":")" +
                clip->CreatedAt + R"("})");

  outbox_->Clear();
  ASSERT_OK(clips_.DeleteClip(clip->ID));
  ASSERT_OK(clips_.DeleteClip(clip->ID));  // gone: succeeds, publishes nothing more
  ASSERT_OK(clips_.DeleteClip(""));
  // Three deletions ran, but only the first found a clip, so exactly one record is expected. Its
  // key still holds the group, which is only known from the row read before it was deleted.
  EXPECT_THAT(Records(), ElementsAre("clip deleted group-" + std::to_string(group_) + "|" + clip->ID));

  // A group whose settings do not travel publishes nothing.
  outbox_->Clear();
  outbox_->SetGroupLocal(group_, true);
  ASSERT_OK(clips_.CreateClip(&req));
  EXPECT_THAT(outbox_->Records(), IsEmpty());
}

// ---- Invitation cards over a scripted calendar.

class FakeCalendar : public CalendarSource {
 public:
  // Tests set these two fields to script the answers; the two after them record the calls made by
  // the code under test.
  std::vector<CalendarEvent> rows;
  std::map<std::string, CalendarConflict> conflicts;
  int conflict_calls = 0;
  std::vector<int64_t> conflict_scope;

  // Answers in the order of the rows, not of the ids, so a test decides which row comes first by
  // how it fills the list.
  Result<std::vector<CalendarEvent>> ListCalendarEventsBySourceEmails(const std::vector<std::string>& ids) override {
    std::vector<CalendarEvent> out;
    for (const auto& r : rows) {
      if (std::find(ids.begin(), ids.end(), r.SourceEmailID) != ids.end()) out.push_back(r);
    }
    return out;
  }
  std::string OrganizerAddress(const std::string& stored) override {
    std::string s = ToLowerASCII(stored);
    if (s.rfind("mailto:", 0) == 0) s = s.substr(7);
    return s.find('@') == std::string::npos ? "" : s;
  }
  std::string RuleLabel(const std::string& rrule) override { return rrule == "FREQ=WEEKLY" ? "weekly" : ""; }
  // The organiser is tested before the account's own address, so an event lacking both reports the
  // organiser reason.
  std::pair<bool, std::string> Answerable(const std::string& self, const CalendarEvent& ev) override {
    if (OrganizerAddress(ev.Organizer).empty())
      return {false, "no organiser address \xE2\x80\x94 open the invitation to answer"};
    if (self.empty()) return {false, "this account has no address to answer from"};
    return {true, ""};
  }
  // Ignores the events and the time and returns the scripted map as it stands; a test must
  // therefore use the very key that the card builder looks up.
  Result<std::map<std::string, CalendarConflict>> ConflictsFor(const std::vector<int64_t>& ids,
                                                               const std::vector<CalendarEvent>&, TimePoint) override {
    ++conflict_calls;
    conflict_scope = ids;
    return conflicts;
  }
};

class InvitationTest : public EmailServiceTest {
 protected:
  void SetUp() override {
    EmailServiceTest::SetUp();
    cal_ = std::make_shared<FakeCalendar>();
    svc_.Calendar = cal_;
    // The clock is fixed in November 2023, so the default event of March 2024 lies in the future
    // and is not past unless a case moves it.
    svc_.clock = &clock_;  // 2023-11-14T22:13:20Z
    // Both messages share thread "t", which lets a card be found through the thread when the
    // opened message has no row.
    Put({.id = "inv", .message_id = "<inv@x>", .thread_id = "t"});
    Put({.id = "fwd", .message_id = "<fwd@x>", .thread_id = "t", .ts = "2024-02-01T00:00:00Z"});
  }
  // A valid, answerable request. Its values are deliberately untidy: padded summary, a start
  // without a zone, an end with an offset and a mixed-case "mailto:" organiser, so that each test
  // also exercises the clean-up.
  CalendarEvent Event(const std::string& source, const std::string& summary = "Plan") {
    CalendarEvent e;
    e.AccountID = account_;
    e.ICalUID = "uid-1";
    e.Summary = "  " + summary + " ";
    e.Start = "2024-03-01 10:00:00";
    e.End = "2024-03-01T11:00:00+01:00";
    e.Organizer = "mailto:Boss@Corp.example";
    e.Method = "REQUEST";
    e.SourceEmailID = source;
    return e;
  }
  FakeClock clock_;
  std::shared_ptr<FakeCalendar> cal_;
};

TEST_F(InvitationTest, TheOpenedMessagesRowWins) {
  EXPECT_FALSE(svc_.GetEmailInvitation("inv"));  // no rows
  // The other message's row is put first, so taking simply the first row would show "Newer copy"
  // and fail.
  cal_->rows = {Event("fwd", "Newer copy"), Event("inv", "Own")};
  auto card = svc_.GetEmailInvitation("inv");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Summary, "Own");
  // The start without a zone is read as UTC. The end, 11:00 at +01:00, is 10:00 in UTC, so both
  // come out equal.
  EXPECT_EQ(card->StartUTC, "2024-03-01T10:00:00Z");
  EXPECT_EQ(card->EndUTC, "2024-03-01T10:00:00Z");
  EXPECT_EQ(card->OrganizerEmail, "boss@corp.example");
  EXPECT_EQ(card->Scope, "event");
  EXPECT_TRUE(card->Answerable);
  EXPECT_FALSE(card->Past);
  // The event belongs to one account, but the conflict search must cover both of these accounts.
  EXPECT_THAT(cal_->conflict_scope, ElementsAre(account_, account2_));

  // A thread message without a row of its own shows the thread's card.
  Put({.id = "later", .thread_id = "t", .ts = "2024-03-01T00:00:00Z"});
  auto from_thread = svc_.GetEmailInvitation("later");
  ASSERT_TRUE(from_thread);
  EXPECT_EQ(from_thread->Summary, "Newer copy");

  // The message's own row is a reply: no card, though the thread has one.
  cal_->rows = {Event("fwd"), Event("inv")};
  // Lower case on purpose: the method must be recognised whatever its case.
  cal_->rows[1].Method = "reply";
  EXPECT_FALSE(svc_.GetEmailInvitation("inv"));
  EXPECT_FALSE(svc_.GetEmailInvitation("no-such-message"));
  svc_.Calendar = nullptr;
  EXPECT_FALSE(svc_.GetEmailInvitation("fwd"));
}

// Each case edits a fresh copy of the default event and checks the card built from it, so a case
// states only what differs.
TEST_F(InvitationTest, CardStates) {
  struct Case {
    std::string name;
    std::function<void(CalendarEvent&, FakeCalendar&)> edit;
    std::function<void(const EmailInvitation&)> check;
  };
  std::vector<Case> cases = {
      {"cancelled by method",
       [](auto& e, auto&) {
         e.Method = "Cancel";
         e.PartStat = "ACCEPTED";
       },
       [](const EmailInvitation& i) {
         EXPECT_TRUE(i.Cancelled);
         EXPECT_EQ(i.Answer, "");
         EXPECT_FALSE(i.Answerable);
         EXPECT_EQ(i.UnanswerableReason, "");
       }},
      {"cancelled flag", [](auto& e, auto&) { e.Cancelled = true; },
       [](const EmailInvitation& i) { EXPECT_TRUE(i.Cancelled); }},
      {"past single event keeps its answer",
       [](auto& e, auto&) {
         e.Start = "2023-01-01T10:00:00Z";
         e.End = "2023-01-01T11:00:00Z";
         e.PartStat = "tentative";
       },
       [](const EmailInvitation& i) {
         EXPECT_TRUE(i.Past);
         EXPECT_EQ(i.Answer, "TENTATIVE");
         EXPECT_FALSE(i.Answerable);
         EXPECT_EQ(i.UnanswerableReason, "");
       }},
      {"a series is never past",
       [](auto& e, auto&) {
         // Start lies years back and there is no end; only the recurrence rule keeps this from
         // counting as past.
         e.Start = "2020-01-01T10:00:00Z";
         e.End = "";
         e.RRule = "FREQ=WEEKLY";
       },
       [](const EmailInvitation& i) {
         EXPECT_FALSE(i.Past);
         EXPECT_EQ(i.Scope, "series");
         EXPECT_TRUE(i.Recurring);
         EXPECT_EQ(i.RecurrenceLabel, "weekly");
       }},
      {"a rule without a label", [](auto& e, auto&) { e.RRule = "FREQ=YEARLY;BYDAY=XX"; },
       [](const EmailInvitation& i) { EXPECT_EQ(i.RecurrenceLabel, "repeats"); }},
      {"one occurrence", [](auto& e, auto&) { e.RecurrenceID = "20240301T100000Z"; },
       [](const EmailInvitation& i) {
         EXPECT_EQ(i.Scope, "occurrence");
         EXPECT_FALSE(i.Recurring);
       }},
      {"no organiser address", [](auto& e, auto&) { e.Organizer = "Boss"; },
       [](const EmailInvitation& i) {
         EXPECT_FALSE(i.Answerable);
         EXPECT_EQ(i.UnanswerableReason, "no organiser address \xE2\x80\x94 open the invitation to answer");
       }},
      {"no organiser address, past: the reason goes",
       [](auto& e, auto&) {
         e.Organizer = "Boss";
         e.End = "2023-01-01T00:00:00Z";
       },
       [](const EmailInvitation& i) {
         EXPECT_FALSE(i.Answerable);
         EXPECT_EQ(i.UnanswerableReason, "");
       }},
      {"the answer in any case and space", [](auto& e, auto&) { e.PartStat = " accepted "; },
       [](const EmailInvitation& i) { EXPECT_EQ(i.Answer, "ACCEPTED"); }},
      {"an unknown status is no answer", [](auto& e, auto&) { e.PartStat = "NEEDS-ACTION"; },
       [](const EmailInvitation& i) { EXPECT_EQ(i.Answer, ""); }},
      {"unparsable start: no time, no conflict search", [](auto& e, auto&) { e.Start = "soon"; },
       [](const EmailInvitation& i) {
         EXPECT_EQ(i.StartUTC, "");
         EXPECT_EQ(i.ConflictSummary, "");
       }},
  };
  // The call counter is reset for each case because all of them share one fake calendar.
  for (const Case& c : cases) {
    CalendarEvent e = Event("inv");
    cal_->conflict_calls = 0;
    c.edit(e, *cal_);
    auto card = buildEmailInvitation(*cal_, db(), clock_.Now(), e);
    ASSERT_TRUE(card) << c.name;
    c.check(*card);
    // Holds for every case: a card that is cancelled, past or without a start must not have
    // triggered a conflict search.
    if (card->Cancelled || card->Past || card->StartUTC.empty()) {
      EXPECT_EQ(cal_->conflict_calls, 0) << c.name;
    }
  }
}

TEST_F(InvitationTest, TheFirstCollisionIsNamed) {
  CalendarEvent e = Event("inv");
  // With its whitespace collapsed the title is "Team sync " (10 bytes) plus 70 letters. The limit
  // is 56 bytes, so 46 letters remain before the ellipsis.
  const std::string long_title(70, 'x');
  // The key needs the start in its normalised UTC form, not as the event stores it. The conflict's
  // own times use two further formats and must come out in that same form.
  cal_->conflicts["invitation:" + occurrenceID("2024-03-01T10:00:00Z", e)] = {
      "  Team \n sync  " + long_title, "2024-03-01T09:30:00+00:00", "2024-03-01 10:30"};
  auto card = buildEmailInvitation(*cal_, db(), clock_.Now(), e);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->ConflictSummary, "Team sync " + std::string(46, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(card->ConflictStartUTC, "2024-03-01T09:30:00Z");
  EXPECT_EQ(card->ConflictEndUTC, "2024-03-01T10:30:00Z");
}

TEST(InvitationHelpersTest, TimesTitlesAndOccurrences) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // An offset is converted (10:00 at -02:00 is 12:00 UTC), and a missing zone or missing seconds
  // is accepted. An impossible date, a date without a time or a wrong separator gives no time.
  std::vector<Case> times = {
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00-02:00", "2024-03-01T12:00:00Z"},
      {"2024-03-01 10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00", "2024-03-01T10:00:00Z"},
      {"2024-02-30 10:00:00", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024-03-01X10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : times) {
    auto t = parseActionTime(c.text);
    EXPECT_EQ(t ? std::optional<std::string>(FormatRFC3339(*t)) : std::nullopt, c.want) << c.text;
  }
  EXPECT_EQ(eventTitle(" \t "), "an untitled event");
  // Exactly 56 bytes still fit and get no ellipsis.
  EXPECT_EQ(eventTitle(std::string(56, 'a')), std::string(56, 'a'));
  // A cut never splits a character: 55 bytes and a two-byte "é" make 57.
  EXPECT_EQ(eventTitle(std::string(55, 'a') + "\xC3\xA9"), std::string(55, 'a') + "\xE2\x80\xA6");

  CalendarEvent master;
  master.ICalUID = "u";
  master.RRule = "FREQ=DAILY";
  // The length is passed because the id holds a zero byte, at which a plain C string would end.
  // After that byte come "@" and the start for a series, nothing for a single event, and the
  // recurrence id for one occurrence.
  EXPECT_EQ(occurrenceID("S", master), std::string("u\0@S", 4));
  master.RRule = "";
  EXPECT_EQ(occurrenceID("S", master), std::string("u\0", 2));
  master.RecurrenceID = "R";
  EXPECT_EQ(occurrenceID("S", master), std::string("u\0R", 3));
}

}  // namespace
}  // namespace kestiva::services::email

// To-dos from mail: placements, labels and titles, the deadline window, the
// reader's suggestion with adding and dismissing, a dismissal carried to a
// second database, and the due days of extracted to-dos.
#include "core/services/calendar/email_tasks.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/checklist/checklist_sync.h"

namespace kestiva::services::calendar {
namespace {

// Pairs an instant with the zone its days are read in: the zone changes the calendar day, never
// the instant. The text must be valid RFC 3339, because the parse result is dereferenced
// unchecked.
dates::ZonedTime Zoned(const std::string& rfc3339, const tz::Zone& zone = tz::Zone::UTC()) {
  return dates::ZonedTime{*ParseRFC3339(rfc3339), zone};
}

TEST(EmailTaskHelpers, PlacementsLabelsTitlesAndDismissalUIDs) {
  // Wednesday 5 March 2025, 23:30 in Berlin: already Thursday there.
  const auto berlin = tz::Load("Europe/Berlin");
  ASSERT_OK(berlin);
  // 23:30 UTC is 00:30 on 6 March in Berlin, so "today" below is 2025-03-06. Reading the day in
  // UTC would give 2025-03-05 and fail the first rows.
  const auto now = Zoned("2025-03-05T23:30:00Z", *berlin);
  struct Case {
    std::string placement, when, week, due, error;
  };
  // Without a due day the week is today, or today plus seven days (6 March gives 13 March).
  // "due_date" and "date" take the week from the due day, except that a past one such as 1 March
  // is kept as DueAt while WeekOf becomes today. Placement names are case-sensitive, and a
  // malformed day is refused even where the placement needs none.
  const std::vector<Case> cases = {
      {"this_week", "", "2025-03-06", "", ""},
      {"", " 2025-03-20 ", "2025-03-06", "2025-03-20", ""},
      {"next_week", "", "2025-03-13", "", ""},
      {"due_date", "2025-03-10", "2025-03-10", "2025-03-10", ""},
      {"date", "2025-03-01", "2025-03-06", "2025-03-01", ""},
      {"date", "", "", "", "make a to-do: this placement needs a date"},
      {"Date", "2025-03-10", "", "", "make a to-do: unknown placement \"Date\""},
      {"this_week", "2025-3-1", "", "", "make a to-do: \"2025-3-1\" is not a YYYY-MM-DD date"},
  };
  for (const auto& c : cases) {
    auto got = TaskWeekFor(c.placement, c.when, now);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.placement << "/" << c.when;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->WeekOf, c.week) << c.placement << "/" << c.when;
    EXPECT_EQ(got->DueAt, c.due) << c.placement << "/" << c.when;
  }

  EXPECT_EQ(DueLabel("2025-12-18", now), "Thu, Dec 18");
  EXPECT_EQ(DueLabel(" 2027-01-01 ", now), "Fri, Jan 1, 2027");
  // 30 February has the shape of a day key but is no real day, so it gets no label either.
  EXPECT_EQ(DueLabel("2025-02-30", now), "");
  EXPECT_EQ(DueLabel("", now), "");

  EXPECT_EQ(TaskTitleFromSubject("Re: Fwd: Budget"), "Budget");
  // A leading tag may stand before the reply prefix, and runs of blanks inside the title shrink to
  // one.
  EXPECT_EQ(TaskTitleFromSubject("[team] RE:  the   plan "), "the plan");
  EXPECT_EQ(TaskTitleFromSubject("Re:"), "");

  // The uid other devices derive too: the Message-ID decides, without case
  // or blanks; without one, the local id does (with its case).
  EXPECT_EQ(TaskSuggestDismissUID(" <Budget-1@Corp.example> ", "local-a"), "b828da5f0c80b83cac8bd2604c06caf2");
  // The local id differs from the call above but the uid does not: once there is a Message-ID, the
  // local id plays no part.
  EXPECT_EQ(TaskSuggestDismissUID("<budget-1@corp.example>", "local-b"), "b828da5f0c80b83cac8bd2604c06caf2");
  EXPECT_EQ(TaskSuggestDismissUID("", " Local-7 "), "6f978b3a51786fd6ad4c791a14816004");
  EXPECT_NE(TaskSuggestDismissUID("", "local-7"), TaskSuggestDismissUID("", "Local-7"));
}

TEST(EmailTaskHelpers, TheDeadlineWindow) {
  // Read on Wednesday 5 March 2025; the window runs to 00:00 on 4 September.
  const auto now = Zoned("2025-03-05T15:00:00Z");
  // The first case is sent two days before it is read: "tomorrow" then means 4 March, which lies
  // before 00:00 on 5 March and so falls outside the window.
  const auto monday = Zoned("2025-03-03T09:00:00Z");
  struct Case {
    std::string name, text;
    dates::ZonedTime sent;
    std::string want;  // the winner's day, "" for none
  };
  // From 5 March, 183 days lead to 4 September: 26 days to the end of March, 153 from April to
  // August, then 4. The lower bound is midnight and not the current time, which is why 9am still
  // counts when read at 15:00.
  const std::vector<Case> cases = {
      {"tomorrow counts from the day it was sent, so it is past", "Please reply by tomorrow.", monday, ""},
      {"the earliest of several", "Send it by March 20. The report is due by March 12.", now, "2025-03-12"},
      {"a deadline earlier today still counts", "Due by 9am today.", now, "2025-03-05"},
      {"the window's last moment", "Please finish it by 2025-09-04 at 00:00.", now, "2025-09-04"},
      {"a day later is outside", "Please finish it by September 5, 2025.", now, ""},
      {"a mention is no deadline", "We met on March 20.", now, ""},
  };
  for (const auto& c : cases) {
    auto hit = emailDeadline(c.text, c.sent, now);
    if (c.want.empty()) {
      EXPECT_FALSE(hit) << c.name << ": " << (hit ? hit->Text : "");
      continue;
    }
    ASSERT_TRUE(hit) << c.name;
    // The first ten characters of the RFC 3339 text are the day. That equals the day in now's zone
    // only because these cases run in UTC.
    EXPECT_EQ(FormatRFC3339(hit->When.At).substr(0, 10), c.want) << c.name;
    EXPECT_EQ(hit->When.Zone, now.Zone) << c.name;
  }
}

TEST(EmailTaskHelpers, DueDaysOfExtractedTasks) {
  const auto now = Zoned("2025-03-05T15:00:00Z");
  // A day key passes through with its blanks trimmed, although this one is 361 days away: the
  // 183-day limit belongs to placeExtractedTasks, not to this function.
  EXPECT_EQ(resolveTaskDue(" 2026-03-01 ", now), "2026-03-01");
  EXPECT_EQ(resolveTaskDue("", now), "");
  EXPECT_EQ(resolveTaskDue("whenever", now), "");
  // Read from Wednesday 5 March, the next Friday is two days later.
  EXPECT_EQ(resolveTaskDue("Friday", now), "2025-03-07");

  std::vector<db::ChecklistItem> items(3);
  items[0].Due = "next month";  // no message: read from now
  items[1].Due = "2025-01-10";  // past: this week, keeping its day
  items[2].Due = "2026-01-10";  // more than 183 days away: left alone
  items[2].WeekOf = "2025-03-05";
  // None of the items names a source message, so no database is passed and the phrases are read
  // from now.
  placeExtractedTasks(nullptr, items, now);
  // Only the month is compared, so the test does not fix which day of April "next month" means.
  EXPECT_EQ(items[0].DueAt.substr(0, 7), "2025-04");
  EXPECT_EQ(items[0].WeekOf, items[0].DueAt);
  EXPECT_EQ(items[1].DueAt, "2025-01-10");
  EXPECT_EQ(items[1].WeekOf, "2025-03-05");
  // 10 January 2026 is 311 days after today. The due day stays empty and the week set beforehand
  // is untouched.
  EXPECT_EQ(items[2].DueAt, "");
  EXPECT_EQ(items[2].WeekOf, "2025-03-05");
}

// Runs the service against the fixture's database with a fixed clock, and records the events and
// outbox entries it produces so that tests can count them.
class EmailTasksTest : public testing::CalendarTest {
 protected:
  void SetUp() override {
    testing::CalendarTest::SetUp();
    events_ = std::make_shared<testing::RecordingEmitter>();
    svc_.DB = db_;
    // The service gets plain pointers to the outbox and the clock. Both members are declared
    // before svc_, so they are destroyed after it.
    svc_.Outbox = &outbox_;
    svc_.Events = events_;
    svc_.clock = &clock_;
    WorkingHours h = DefaultWorkingHours();
    // The saved zone takes precedence over this computer's, so storing UTC keeps "today" at 5
    // March on whatever machine runs the tests.
    h.TimeZone = "UTC";
    ASSERT_OK(writeWorkingHours(db(), h));
  }
  // A message of the fixture's account with a body (or only a preview).
  void Mail(const std::string& id, const std::string& message_id, const std::string& subject, const std::string& body,
            const std::string& preview = "", const std::string& sent = "2025-03-04T08:00:00Z") {
    // An empty message_id is stored as NULL. The sender name carries blanks on purpose: the
    // to-do's Sender is later expected without them.
    auto r = db().Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp) VALUES (?, ?, ?, ?, ?, ' Ann Lee ', 'ann@example.com', ?, ?, ?)",
        {id, account_, inbox_, ++next_uid_, message_id.empty() ? std::optional<std::string>() : message_id, subject,
         preview, sent});
    ASSERT_OK(r);
    // An empty body adds no row at all, which leaves the preview as the only text to find a
    // deadline in.
    if (!body.empty()) {
      ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {id, body}));
    }
  }
  // Uses EXPECT_OK because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. After a failure the caller gets an empty suggestion.
  EmailTaskSuggestion Suggest(const std::string& id) {
    auto got = svc_.SuggestTaskForEmail(id);
    EXPECT_OK(got);
    return got ? *got : EmailTaskSuggestion{};
  }

  FakeClock clock_{*ParseRFC3339("2025-03-05T12:00:00Z")};  // Wednesday
  std::shared_ptr<testing::RecordingEmitter> events_;
  outbox::RecordingOutbox outbox_;
  CalendarService svc_;
};

// The steps build on each other: later expectations count the rows and records left by earlier
// ones, so their order matters.
TEST_F(EmailTasksTest, SuggestAddAndDismiss) {
  Mail("m1", "<budget-1@corp.example>", "Re: Fwd: Budget", "Hi,\n\nplease send me the figures by Friday.\n\nAnn");
  auto s = Suggest("m1");
  EXPECT_EQ(s.EmailID, "m1");
  EXPECT_EQ(s.GroupID, group_);
  EXPECT_EQ(s.Title, "Budget");
  // "Friday" is read from the sent time, Tuesday 4 March by default, which gives 7 March.
  EXPECT_EQ(s.DueDate, "2025-03-07");
  EXPECT_EQ(s.DueLabel, "Fri, Mar 7");
  EXPECT_EQ(s.DueText.find("Friday") != std::string::npos, true) << s.DueText;
  EXPECT_EQ(s.Source, "rules");
  EXPECT_EQ(s.DueSource, "rules");
  EXPECT_TRUE(s.ShowsSuggestion());

  // Added on its due day: linked to the message, and the card stops
  // offering it.
  auto added = svc_.AddTaskFromEmail("m1", "", "due_date", s.DueDate);
  ASSERT_OK(added);
  // The title passed was empty, so the one derived from the subject is used.
  EXPECT_EQ(added->Text, "Budget");
  EXPECT_EQ(added->WeekOf, "2025-03-07");
  EXPECT_EQ(added->DueAt, "2025-03-07");
  // DueAt holds the day key and Due the label shown for it.
  EXPECT_EQ(added->Due, "Fri, Mar 7");
  EXPECT_EQ(added->SourceEmailID, "m1");
  EXPECT_EQ(added->MessageID, "<budget-1@corp.example>");
  EXPECT_EQ(added->Sender, "Ann Lee");
  EXPECT_EQ(added->Subject, "Re: Fwd: Budget");
  EXPECT_EQ(added->Source, "manual");
  EXPECT_EQ(added->State, "open");
  // Take also empties the list, so a later check sees only newer events.
  EXPECT_EQ(events_->Take(), std::vector<std::string>{"checklist:changed"});
  ASSERT_EQ(outbox_.Records().size(), 1u);
  EXPECT_EQ(outbox_.Records()[0].ns, "checklist_task");
  s = Suggest("m1");
  EXPECT_TRUE(s.AlreadyAdded);
  EXPECT_EQ(s.TaskID, added->ID);
  // The due day is still found; the open to-do alone turns the suggestion off.
  EXPECT_FALSE(s.ShowsSuggestion());

  // The same title again gives the first to-do (published again); another
  // title makes a second one.
  auto again = svc_.AddTaskFromEmail("m1", " Budget ", "this_week", "");
  ASSERT_OK(again);
  // Matching goes by the trimmed text, so the different placement does not make a second to-do.
  EXPECT_EQ(again->ID, added->ID);
  EXPECT_EQ(outbox_.Records().size(), 2u);
  auto other = svc_.AddTaskFromEmail("m1", "Call Ann", "next_week", "");
  ASSERT_OK(other);
  EXPECT_NE(other->ID, added->ID);
  // Today is 5 March, and next week is the same weekday seven days later.
  EXPECT_EQ(other->WeekOf, "2025-03-12");
  EXPECT_EQ(other->DueAt, "");
  EXPECT_EQ(other->Due, "");

  // A message with only a preview, and no Message-ID: the local id names
  // its dismissal, and dismissing twice gives the same row.
  Mail("m2", "", "Invoice", "", "The invoice is due by March 14.");
  s = Suggest("m2");
  EXPECT_EQ(s.DueDate, "2025-03-14");
  // Calls the database function directly because it returns the row, while the service's
  // DismissTaskSuggestion returns only an error. The empty zone name is harmless here, as a zone
  // is saved.
  auto first = DismissTaskSuggestionDB(&db(), "m2", TaskNow(&db(), "", clock_.Now()));
  ASSERT_OK(first);
  EXPECT_EQ(first->UID, TaskSuggestDismissUID("", "m2"));
  EXPECT_EQ(first->State, "dismissed");
  EXPECT_EQ(first->Text, "Invoice");
  EXPECT_EQ(first->WeekOf, "2025-03-05");
  auto second = DismissTaskSuggestionDB(&db(), "m2", TaskNow(&db(), "", clock_.Now()));
  ASSERT_OK(second);
  EXPECT_EQ(second->ID, first->ID);
  s = Suggest("m2");
  EXPECT_TRUE(s.Dismissed);
  EXPECT_FALSE(s.ShowsSuggestion());
  // The dismissal is no to-do of the week.
  auto week = svc_.ListWeekTasks(group_, "2025-03-05", "2025-03-05");
  ASSERT_OK(week);
  // The dismissal was stored with this same week, so only its state can keep it out of the list.
  for (const auto& t : week->Tasks) EXPECT_NE(t.ID, first->ID);

  // A subject with nothing left and no title: nothing to add; its dismissal
  // still has a text.
  Mail("m3", "<empty@x>", "Re:", "");
  // A blank title falls back to the subject, and "Re:" leaves nothing once its prefix is gone.
  EXPECT_EQ(svc_.AddTaskFromEmail("m3", "  ", "", "").error().Message(), "make a to-do: the task is empty");
  ASSERT_OK(svc_.DismissTaskSuggestion("m3"));
  auto held = db::GetChecklistItemByUID(db(), group_, TaskSuggestDismissUID("<empty@x>", "m3"));
  ASSERT_OK(held);
  // Two levels are checked: the lookup succeeded, and it found a row.
  ASSERT_TRUE(*held);
  EXPECT_EQ((*held)->Text, "To-do suggestion");
}

TEST_F(EmailTasksTest, Refusals) {
  Mail("m1", "<a@x>", "Plan", "");
  struct Case {
    std::string email, placement, when, error;
  };
  // Rows with an empty placement fail on the message itself, so the loop expects the same error
  // from suggesting and dismissing. The other rows concern adding only.
  const std::vector<Case> cases = {
      {" ", "", "", "make a to-do: no email"},
      {"nope", "", "", "make a to-do: no such email"},
      {"m1", "someday", "", "make a to-do: unknown placement \"someday\""},
      {"m1", "date", "", "make a to-do: this placement needs a date"},
  };
  for (const auto& c : cases) {
    auto got = svc_.AddTaskFromEmail(c.email, "x", c.placement, c.when);
    ASSERT_FALSE(got) << c.email;
    EXPECT_EQ(got.error().Message(), c.error);
    if (c.placement.empty()) {
      EXPECT_EQ(svc_.SuggestTaskForEmail(c.email).error().Message(), c.error);
      EXPECT_EQ(svc_.DismissTaskSuggestion(c.email).Message(), c.error);
    }
  }
  // A refused call must leave no trace: no event for the page and no record for other devices.
  EXPECT_TRUE(events_->Take().empty());
  EXPECT_TRUE(outbox_.Records().empty());
  // A service without a database refuses every operation before it looks at the message.
  CalendarService idle;
  EXPECT_EQ(idle.SuggestTaskForEmail("m1").error().Message(), "calendar service not ready");
  EXPECT_EQ(idle.AddTaskFromEmail("m1", "", "", "").error().Message(), "calendar service not ready");
  EXPECT_EQ(idle.DismissTaskSuggestion("m1").Message(), "calendar service not ready");
}

// The model's stored facts, where the assistant keeps them: an ask of up to
// 60 characters becomes the title, and their due phrase the due day.
TEST_F(EmailTasksTest, TheModelsStoredFactsComeFirst) {
  // One title at the limit of 60 characters and one just past it.
  const std::string ask60(60, 'a'), ask61(61, 'b');
  // The reader captures locals by reference and is set through a free function, not on the
  // service, so it must not outlive this test.
  SetEmailFactsReader([&](db::Database&, const db::EmailDB& m, int64_t group) -> std::optional<EmailFacts> {
    EXPECT_EQ(group, group_);
    EmailFacts f;
    if (m.ID == "f1") {
      f.Ask = ask60;
      f.DuePhrase = "Friday";
    } else if (m.ID == "f2") {
      f.Ask = ask61;
    } else {
      return std::nullopt;
    }
    return f;
  });
  struct Reset {
    // Clears the reader in a destructor so that it also happens when a failed ASSERT leaves the
    // test early.
    ~Reset() { SetEmailFactsReader(nullptr); }
  } reset;
  Mail("f1", "<f1@x>", "Re: Quarterly numbers", "Please send them by March 20.");
  Mail("f2", "<f2@x>", "Re: Quarterly numbers", "Please send them by March 20.");
  Mail("f3", "<f3@x>", "Re: Quarterly numbers", "Please send them by March 20.");
  struct Case {
    std::string id, title, due, due_text, source, due_source, ask;
  };
  // In f1 the model's Friday wins over March 20 in the text. In f2 the facts exist but give no due
  // phrase, so Source is "ai" while the day comes from the rules, and the overlong ask is kept in
  // Ask but not used as title. In f3 there are no facts at all.
  const std::vector<Case> cases = {
      {"f1", ask60, "2025-03-07", "Friday", "ai", "ai", ask60},
      {"f2", "Quarterly numbers", "2025-03-20", "", "ai", "rules", ask61},
      {"f3", "Quarterly numbers", "2025-03-20", "", "rules", "rules", ""},
  };
  for (const auto& c : cases) {
    auto s = Suggest(c.id);
    EXPECT_EQ(s.Title, c.title) << c.id;
    EXPECT_EQ(s.DueDate, c.due) << c.id;
    // An empty due_text means the wording is not checked, not that it must be empty.
    if (!c.due_text.empty()) { EXPECT_EQ(s.DueText, c.due_text) << c.id; }
    EXPECT_EQ(s.Source, c.source) << c.id;
    EXPECT_EQ(s.DueSource, c.due_source) << c.id;
    EXPECT_EQ(s.Ask, c.ask) << c.id;
  }
}

// The same message on a second desktop, under another local id: the
// dismissal's record hides the suggestion there too.
TEST_F(EmailTasksTest, ADismissalHoldsOnTheOtherDatabase) {
  // The Message-ID differs in case from the copy in the second database, so the two match only if
  // the uid is built from the lower-case form.
  Mail("a-1", "<Trip-9@corp.example>", "Trip plan", "Book the hotel by March 20, please.");
  db::TestDir dir_b;
  ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
  auto opened = db::OpenMailDatabase(dir_b.path());
  ASSERT_OK(opened);
  std::shared_ptr<db::Database> b = *opened;
  // The second database needs its own group, account and folder before it can hold the message;
  // their ids are local to it.
  db::NewAccountGroup ng;
  ng.Name = "Personal";
  auto group_b = db::CreateAccountGroup(*b, ng);
  ASSERT_OK(group_b);
  db::NewAccount acc;
  acc.GroupID = group_b->ID;
  acc.Email = "me@example.com";
  acc.Provider = "imap";
  acc.IMAPHost = "imap.example.com";
  acc.IMAPPort = 993;
  auto account_b = db::CreateAccount(*b, acc);
  ASSERT_OK(account_b);
  auto folder = b->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                        {account_b->ID});
  ASSERT_OK(folder);
  ASSERT_OK(b->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
                    "timestamp) VALUES ('b-77', ?, ?, 1, '<trip-9@corp.example>', '', 'ann@example.com', 'Trip plan', "
                    "'Book the hotel by March 20, please.', '2025-03-04T08:00:00Z')",
                    {account_b->ID, folder->last_insert_id}));
  CalendarService svc_b;
  svc_b.DB = b;
  svc_b.clock = &clock_;
  auto before = svc_b.SuggestTaskForEmail("b-77");
  ASSERT_OK(before);
  // Proves the suggestion shows before the record arrives, so that its absence afterwards is the
  // record's doing.
  EXPECT_TRUE(before->ShowsSuggestion());
  EXPECT_EQ(before->DueDate, "2025-03-20");

  ASSERT_OK(svc_.DismissTaskSuggestion("a-1"));
  const auto records = outbox_.Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  auto key = checklist::SplitChecklistTaskKey(r.key);
  ASSERT_TRUE(key);
  // The record is applied under the second database's own group id, with only the second half of
  // the key taken from the sender.
  ASSERT_OK(checklist::ApplyChecklistTaskRecord(*b, group_b->ID, key->second, r.payload, r.deleted));

  auto after = svc_b.SuggestTaskForEmail("b-77");
  ASSERT_OK(after);
  EXPECT_TRUE(after->Dismissed);
  EXPECT_FALSE(after->ShowsSuggestion());
  (void)b->Close();
}

}  // namespace
}  // namespace kestiva::services::calendar

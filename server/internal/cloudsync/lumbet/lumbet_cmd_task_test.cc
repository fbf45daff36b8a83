// The phone's to-do commands through the real executor: typed and mail
// to-dos with the records they publish, the state changes (the schedule
// cleared, the AI's done signal), scheduling refusals, the suggestion's
// dismissal, and a group the devices do not know.
#include <gtest/gtest.h>

#include "core/db/checklist/checklist.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"

namespace kestiva::server::cloudsync {
namespace lumbet_cmd_task_test {
namespace {

using json = nlohmann::json;

// The helpers work straight on the user's database and on group_, beside the commands under test.
// A test that reads a published record has to call PlaceInGroup("G1") first, because the record
// key starts with that uuid.
class LumbetTaskTest : public reader_fixture::ReaderTest {
 protected:
  // Reads the stored row, so that a test can check the database as well as the answer. A missing
  // row fails the test and returns a blank item, which lets the remaining checks run.
  db::ChecklistItem Row(int64_t id) {
    auto r = db::GetChecklistItem(*us_->db, group_, id);
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : db::ChecklistItem{};
  }
  // The published record of the to-do, opened.
  json Published(const db::ChecklistItem& t) {
    auto r = Record("checklist_task", "G1|" + t.UID);
    // Without a record this is a null json, which equals none of the expected payloads.
    return r ? r->payload : json();
  }
  // Counts the whole table, so callers compare the number before and after a change. A failed
  // query gives -1.
  int64_t Signals() {
    auto r = us_->db->QueryRow("SELECT COUNT(*) FROM agent_signals WHERE action = 'done'", {});
    return r.ok() ? r.Int64(0) : -1;
  }
  // Stores a to-do without going through task_add, so nothing is published and the source and
  // sender can be chosen freely.
  int64_t Add(const std::string& text, const std::string& source = "", const std::string& sender = "") {
    db::ChecklistItem item;
    item.UID = db::NewChecklistUID();
    item.Text = text;
    item.WeekOf = "2023-11-12";
    item.Source = source;
    item.Sender = sender;
    auto row = db::AddManualChecklistTask(*us_->db, group_, item);
    EXPECT_TRUE(row && row->has_value());
    return row && row->has_value() ? (*row)->ID : 0;
  }
};

TEST_F(LumbetTaskTest, TypedToDosAndWhatTheyPublish) {
  PlaceInGroup("G1");
  struct Case {
    std::string what;
    json cmd;
    std::string error;  // "" for a stored to-do
    // Empty defaults let the refusal cases leave these two out.
    std::string text{}, week{};
  } cases[] = {
      {"only spaces", {{"text", "   "}}, "Type a task first."},
      {"a week that does not print back", {{"text", "Pay rent"}, {"weekOf", "2024-1-5"}}, "Kestiva does not know that week."},
      {"no such day", {{"text", "Pay rent"}, {"weekOf", "2024-02-30"}}, "Kestiva does not know that week."},
      {"an unknown group", {{"text", "Pay rent"}, {"groupId", 999}}, "Kestiva cannot find this task."},
      {"white space collapsed", {{"text", "  Pay \t the\nrent "}, {"weekOf", "2024-01-08"}}, "", "Pay the rent", "2024-01-08"},
      {"cut to 200", {{"text", std::string(250, 'x')}, {"weekOf", "2024-01-08"}}, "", std::string(200, 'x'), "2024-01-08"},
      // 22:13 UTC on 14 November is already the 15th on Kiritimati.
      {"today in the phone's zone", {{"text", "Call Bo"}, {"timeZone", "Pacific/Kiritimati"}}, "", "Call Bo", "2023-11-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json cmd = {{"type", "task_add"}, {"groupId", group_}};
    // The case's keys replace those of the base command: the unknown group case overwrites groupId
    // with 999, while the others keep group_.
    cmd.update(c.cmd);
    // Taken anew for each case, since the stored cases before it have added records of their own.
    const size_t calls = RecordCalls();
    auto got = Call(cmd);
    if (!c.error.empty()) {
      EXPECT_EQ(got, Refusal(c.error));
      EXPECT_EQ(RecordCalls(), calls) << "nothing published";
      continue;
    }
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["task"]["text"], c.text);
    EXPECT_EQ(got["task"]["weekOf"], c.week);
    EXPECT_EQ(got["task"]["state"], "open");
    const db::ChecklistItem row = Row(got["task"]["id"]);
    EXPECT_EQ(row.Text, c.text);
    EXPECT_EQ(RecordCalls(), calls + 1) << "one record";
    // The whole payload is compared, so a field that starts to appear for a plain typed to-do
    // fails here. The source reads "manual" although the command named none.
    EXPECT_EQ(Published(row), (json{{"text", c.text}, {"source", "manual"}, {"weekOf", c.week}, {"state", "open"}}));
  }
}

TEST_F(LumbetTaskTest, ATaskFromAMessageTakesItsPlacementNotTheWeek) {
  PlaceInGroup("G1");
  AddMail("m1");
  // The typed path refuses "2024-1-5" as a week, so an accepted command shows that weekOf is not
  // read once a message is named.
  auto got = Call({{"type", "task_add"}, {"groupId", group_}, {"emailId", "m1"}, {"weekOf", "2024-1-5"},
                   {"placement", "next_week"}, {"text", "Answer Ann"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["task"]["emailId"], "m1");
  EXPECT_EQ(got["task"]["text"], "Answer Ann");
  EXPECT_EQ(Published(Row(got["task"]["id"]))["text"], "Answer Ann");
  EXPECT_EQ(Call({{"type", "task_add"}, {"groupId", group_}, {"emailId", "m1"}, {"placement", "tomorrow"}}),
            Refusal("Kestiva does not know that week."));
  // A group other than the message's own gets the same words as a message that does not exist,
  // which the next check uses.
  EXPECT_EQ(Call({{"type", "task_add"}, {"groupId", group_ + 1}, {"emailId", "m1"}}),
            Refusal("Kestiva cannot find this message on your sync server."));
  EXPECT_EQ(Call({{"type", "task_add"}, {"groupId", group_}, {"emailId", "nope"}}),
            Refusal("Kestiva cannot find this message on your sync server."));
}

// Three to-dos cover the branches: one from the AI with a sender, one typed, and one linked to an
// event.
TEST_F(LumbetTaskTest, StateChanges) {
  PlaceInGroup("G1");
  const int64_t ai = Add("Renew passport", "ai", "office@example.gov");
  const int64_t manual = Add("Water plants");
  const int64_t scheduled = Add("Book dentist");
  // The link is written directly into the database, so no calendar provider is needed.
  ASSERT_OK(db::SetChecklistSchedule(*us_->db, group_, scheduled, "me@example.com", "primary", "ev1", "google",
                                     "2023-11-20T09:00:00Z"));

  // The states are case sensitive.
  EXPECT_EQ(Call({{"type", "task_state"}, {"groupId", group_}, {"taskId", ai}, {"state", "Done"}}),
            Refusal("This is not available on your sync server."));
  EXPECT_EQ(Call({{"type", "task_state"}, {"groupId", group_}, {"taskId", 9999}, {"state", "done"}}),
            Refusal("Kestiva cannot find this task."));

  struct Case {
    int64_t id;
    std::string state;
    // The cases run in order on shared rows. The AI to-do gives one signal when done and none when
    // reopened; the typed one has neither the source nor a sender and gives none.
    int64_t signals;  // done signals recorded by the change
  } cases[] = {{ai, "done", 1}, {manual, "done", 0}, {ai, "open", 0}, {manual, "dismissed", 0}};
  for (const Case& c : cases) {
    const int64_t before = Signals();
    auto got = Call({{"type", "task_state"}, {"groupId", group_}, {"taskId", c.id}, {"state", c.state}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["task"]["state"], c.state);
    EXPECT_EQ(Signals() - before, c.signals) << c.id << " " << c.state;
    EXPECT_EQ(Published(Row(c.id))["state"], c.state);
  }

  // Back to open: the schedule goes, the provider's event is left alone.
  auto reopened = Call({{"type", "task_state"}, {"groupId", group_}, {"taskId", scheduled}, {"state", "open"}});
  ASSERT_EQ(reopened["task"]["state"], "open") << reopened.dump();
  const db::ChecklistItem row = Row(scheduled);
  // The row keeps empty strings, while the published payload must leave the event's key out
  // altogether.
  EXPECT_EQ(row.SchedEvent, "");
  EXPECT_EQ(row.SchedStart, "");
  const json published = Published(row);
  EXPECT_EQ(published["state"], "open");
  EXPECT_FALSE(published.contains("schedEvent")) << published.dump();
}

// The group has no writable calendar here, so these checks stop short of writing an event.
TEST_F(LumbetTaskTest, SchedulingRefusalsAndAScheduledToDoLeftAsItIs) {
  PlaceInGroup("G1");
  const int64_t id = Add("Plan trip");
  // The time is read before a calendar is looked for, so the bad time is what gets reported.
  EXPECT_EQ(Call({{"type", "task_schedule"}, {"groupId", group_}, {"taskId", id}, {"start", "tomorrow 9"}}),
            Refusal("Kestiva does not know that time."));
  // No account of the group may write to a calendar.
  EXPECT_EQ(Call({{"type", "task_schedule"}, {"groupId", group_}, {"taskId", id}, {"start", "2023-11-20T09:00:00Z"}}),
            Refusal("Calendar editing is not turned on."));
  EXPECT_EQ(Row(id).State, "open");

  ASSERT_OK(db::SetChecklistSchedule(*us_->db, group_, id, "me@example.com", "primary", "ev1", "google",
                                     "2023-11-20T09:00:00Z"));
  const size_t calls = RecordCalls();
  // Asks for a different day, 21 November, yet the to-do comes back with its first event: an
  // existing link is neither moved nor replaced.
  auto again = Call({{"type", "task_schedule"}, {"groupId", group_}, {"taskId", id}, {"start", "2023-11-21T09:00:00Z"}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["task"]["state"], "scheduled");
  EXPECT_EQ(Row(id).SchedEvent, "ev1") << "no second event";
  // The early answer comes before anything is published, so the count of records stays put.
  EXPECT_EQ(RecordCalls(), calls);
}

TEST_F(LumbetTaskTest, ASuggestionDismissedTwiceKeepsOneRow) {
  PlaceInGroup("G1");
  AddMail("m1");
  json first;
  // The second dismissal has to give exactly the first answer, and the count below shows that it
  // reused the row.
  for (int i = 0; i < 2; ++i) {
    auto got = Call({{"type", "task_suggest_dismiss"}, {"emailId", "m1"}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["suggestion"]["dismissed"], true);
    if (i == 0) first = got;
    EXPECT_EQ(got, first);
  }
  auto r = us_->db->QueryRow("SELECT COUNT(*) FROM checklist_items WHERE state = 'dismissed'", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Int64(0), 1);
  auto suggest = Call({{"type", "task_suggest"}, {"emailId", "m1"}});
  EXPECT_EQ(suggest, first) << "reading it stores nothing new";
  // A blank id is refused like an unknown message.
  EXPECT_EQ(Call({{"type", "task_suggest"}, {"emailId", " "}}),
            Refusal("Kestiva cannot find this message on your sync server."));
}

// PlaceInGroup is left out on purpose for this check, so the group has no device uuid: the to-do
// is stored and answered, but no record is put.
TEST_F(LumbetTaskTest, AGroupTheDevicesDoNotKnowStillChanges) {
  const size_t calls = RecordCalls();
  auto got = Call({{"type", "task_add"}, {"groupId", group_}, {"text", "Unsynced"}, {"weekOf", "2024-01-08"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(Row(got["task"]["id"]).Text, "Unsynced");
  EXPECT_EQ(RecordCalls(), calls) << "not published";
}

}  // namespace
}  // namespace lumbet_cmd_task_test
}  // namespace kestiva::server::cloudsync

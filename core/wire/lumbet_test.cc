// The Lumbet snapshot's bytes: every member against a reviewed golden file
// (key order, null against [] against left out), the empty cases the phone
// relies on, and mail text that is not UTF-8.
#include "core/wire/lumbet.h"
#include "core/wire/lumbet_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kestiva::wire {
namespace {

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison and not as an error of its own.
std::string Golden(const std::string& name) {
  std::ifstream f(std::string(KESTIVA_LUMBET_FIXTURES) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every member set once, so each key shows in the golden file.
LumbetSnapshot Full() {
  // The values need not make sense together; they are there to be non-empty, non-zero or true,
  // because many keys are left out otherwise. This row is used twice below, in the unread list and
  // in a tab, so a change to it moves both places in the golden file.
  LumbetUnreadItem row;
  row.ID = "m1";
  row.Sender = "Ann";
  row.Subject = "Lunch";
  row.Snippet = "See you";
  row.Ts = 1700000000000;
  row.Cloud = true;
  row.Account = "me@example.org";
  row.MessageID = "<m1@example.org>";
  // Filled by position, like the other braced records below. A member added in the middle of such
  // a struct shifts the values after it, so these lists must follow the order of the declaration.
  row.Attachments = {{"a.pdf", "application/pdf", "2", 1234}};
  row.Read = true;
  row.SenderEmail = "ann@example.org";
  row.To = {"me@example.org"};
  row.Cc = {"bob@example.org"};
  row.ThreadCount = 3;
  row.Mine = true;
  row.ThreadID = "t1";
  row.Bundle = true;
  row.BundleCount = 4;
  row.BundleThreads = 2;
  row.BundleUnread = 1;
  row.BundleSender = "news@example.org";
  row.BundleSubject = "weekly";
  row.Resurfaced = LumbetResurfaced{"reminder", "if_no_reply", 1699000000000, 1700000000000};
  row.SendState = "sent";
  row.SendMessage = "ok";
  row.SendAttempts = 1;
  row.SendRetryAt = 1700000002000;
  row.Junk = true;
  row.HasNote = true;
  row.Due = LumbetDue{"2026-12-20", "tomorrow", "soon", "subject"};
  row.SetAside = true;
  row.SetAsideAt = 1700000001000;

  LumbetEvent ev;
  ev.Title = "Standup";
  ev.Location = "Room 1";
  ev.DayKey = "2026-12-20";
  ev.Time = "9:05 AM";
  ev.GroupID = 1;
  ev.EndTime = "9:20 AM";
  ev.StartUTC = "2026-12-20T08:05:00Z";
  ev.EndUTC = "2026-12-20T08:20:00Z";
  ev.Color = "#3366ff";
  ev.Pending = true;
  ev.VideoURL = "https://meet.example.org/x";
  ev.Busy = true;
  // Declined, busy and pending at once, again only so that each flag is written.
  ev.Declined = true;
  ev.AccountID = 7;
  ev.CalendarID = "primary";
  ev.APIEventID = "evt1";
  ev.Editable = true;
  ev.Description = "Daily";
  ev.Guests = {"bob@example.org"};
  ev.Organizer = "Ann";
  ev.OrganizerEmail = "ann@example.org";
  ev.Attendees = {{"ann@example.org", "Ann", "ACCEPTED", true, false}, {"me@example.org", "", "", false, true}};
  ev.AttendeesMore = 2;
  ev.MyStatus = "DECLINED";
  ev.TZID = "Europe/Berlin";
  ev.EmailID = "m2";
  ev.Recurrence = "Every weekday";
  ev.SortKey = "2026-12-20T09:05:00";

  LumbetGroup g;
  g.ID = 1;
  g.Name = "Work";
  g.AIEnabled = true;
  g.Summary = LumbetSummary{"**Two** things", 10, 12, "inbox"};
  g.Priorities = {{"Reply to Ann", "Ann", "Lunch", "asks a question", "m1", "", "", 0, false}};
  g.NeedsYou = {{"Lunch", "Ann", "Lunch", "rsvp · today", "m1", "rsvp", "t1", 1700000000000, true}};
  g.Counts = {5, 1, 2};
  g.Unread.Total = 9;
  g.Unread.Items = {row};
  g.Accounts = {{7, "me@example.org", true, true, "-- me", true, true, OrderedJson{{"state", "failing"}}}};
  g.Tabs = {{"imbox", "Imbox", 5, true, 2, {row}, true}};
  g.Caught = {{3, "tk", "m1", "invoices", "an invoice came", "Ann", "Bill"}};
  g.MemoryWaiting = 2;
  g.Tasks = {{11, "Pay bill", "email", "2026-12-14", "open", "Ann", "2026-12-21T10:00:00Z", "Monday", "m1", "Bill"}};
  g.CanScheduleTasks = true;
  g.Calendars = {OrderedJson{{"accountId", 7}, {"state", "connected"}}};
  g.SetAsideCount = 4;

  LumbetSnapshot s;
  s.GeneratedAt = 1700000002000;
  s.Groups = {g};
  // The list is built explicitly because Calendar can also be unset, which is a different state
  // from an empty list. The same event goes into CalendarHidden below.
  s.Calendar = std::vector<LumbetEvent>{ev};
  s.DayLabels = {{"2026-12-24", "Holiday"}};
  s.CalendarHidden = {ev};
  s.Caps = {"rpc"};
  return s;
}

TEST(LumbetJSON, EveryMemberMatchesTheGoldenFile) {
  // The compact text is parsed and printed again with an indent of two, so the golden file can be
  // read and compared line by line. The ordered parse keeps the keys as they were written, so a
  // changed key order still fails here.
  auto got = ParseOrderedJSON(JSONText(Full()));
  ASSERT_TRUE(got);
  // dump ends without a line break; the added one matches the end of the golden file.
  EXPECT_EQ(got->dump(2) + "\n", Golden("snapshot_full.json"));
}

// Compares the compact text byte for byte, so key order, null, [] and left-out keys all count.
TEST(LumbetJSON, EmptyCasesKeepTheirShape) {
  struct Case {
    const char* name;
    LumbetSnapshot snap;
    const char* want;
  };
  // Only id and name are set. The expected text shows which keys a group still writes: summary as
  // null, priorities, needsYou and accounts as [], and a windowDays of 30 that this test never
  // sets. Tabs, tasks and the other extras must be missing.
  LumbetGroup bare;
  bare.ID = 4;
  bare.Name = "Home";
  LumbetSnapshot one;
  one.GeneratedAt = 1;
  one.Groups = {bare};
  LumbetSnapshot no_events;
  // Set but empty, which must print as []. A default snapshot leaves Calendar unset and prints
  // null, as the first case expects.
  no_events.Calendar = std::vector<LumbetEvent>{};
  LumbetEvent all_day;
  all_day.Title = "Trip";
  all_day.DayKey = "2026-12-24";
  // An all-day event keeps its time keys as empty texts, while keys such as the video link or the
  // guests are left out.
  all_day.AllDay = true;
  LumbetSnapshot trip;
  trip.Calendar = std::vector<LumbetEvent>{all_day};
  const Case cases[] = {
      {"nothing read", {}, R"({"v":3,"generatedAt":0,"groups":[],"calendar":null})"},
      {"a group without accounts", one,
       R"({"v":3,"generatedAt":1,"groups":[{"id":4,"name":"Home","aiEnabled":false,"summary":null,)"
       R"("priorities":[],"needsYou":[],"counts":{"imbox":0,"vip":0,"feed":0},)"
       R"("unread":{"total":0,"windowDays":30,"items":[]},"accounts":[]}],"calendar":null})"},
      {"a calendar read empty", no_events, R"({"v":3,"generatedAt":0,"groups":[],"calendar":[]})"},
      {"an all-day event", trip,
       R"({"v":3,"generatedAt":0,"groups":[],"calendar":[{"title":"Trip","location":"","dayKey":"2026-12-24",)"
       R"("time":"","allDay":true,"endTime":"","startUtc":"","endUtc":"","color":"","pending":false,"busy":false}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONText(c.snap), c.want) << c.name;
}

TEST(LumbetJSON, MailTextThatIsNotUTF8BecomesReplacementCharacters) {
  LumbetUnreadItem row;
  row.Subject = "caf\xe9 \xff";
  // \xe9 opens a three-byte sequence but a space follows, and \xff never occurs in UTF-8. Each bad
  // byte becomes one U+FFFD, the bytes ef bf bd, and the text around it stays.
  const std::string text = JSONText(row);
  EXPECT_NE(text.find("\"subject\":\"caf\xef\xbf\xbd \xef\xbf\xbd\""), std::string::npos) << text;
}

TEST(LumbetJSON, MessageTimes) {
  struct Case {
    const char* stored;
    int64_t want;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000000},
      {"2023-11-14T23:13:20.5+01:00", 1700000000500},
      {"Tue, 14 Nov 2023 22:13:20 +0000", 0},
      {"", 0},
  };
  // The first two texts name the same second, 1700000000 after the epoch: 23:13:20 at +01:00 is
  // 22:13:20 UTC, and the half second adds 500 milliseconds. A mail-header style date and an empty
  // text both give 0.
  for (const auto& c : cases) EXPECT_EQ(LumbetMillis(c.stored), c.want) << c.stored;
}

// What the phone shows of a command that failed on the computer: a bare
// status of the sync server is said in words, other texts pass.
TEST(LumbetJSON, FailuresSayWhatTheSyncServersStatusMeans) {
  const std::string signed_out =
      "Your computer is no longer signed in to your sync server (the device was removed there, or its sign-in "
      "ended). Pair it again in Kestiva on your computer.";
  // The 403 case carries a prefix: the phrase is found anywhere in the text, and the whole text is
  // replaced, prefix included. 409 is neither a sign-in status nor a 5xx, so it passes as it is.
  struct Case {
    const char* error;
    std::string shown;
  } cases[] = {
      {"sync server returned 401", signed_out},
      {"hub: list devices: sync server returned 403", signed_out},
      {"sync server returned 503", "Your sync server could not answer just now. Try again in a moment."},
      {"can't reach the sync server \xE2\x80\x94 is it running?: connection refused",
       "Your computer can't reach your sync server right now. It keeps trying; try again in a moment."},
      {"sync server returned 409", "sync server returned 409"},
      {"This message is still downloading on your computer.", "This message is still downloading on your computer."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LumbetFailure(c.error).Error, c.shown) << c.error;
    // OK is never set by LumbetFailure; it stays false from the struct's default.
    EXPECT_FALSE(LumbetFailure(c.error).OK);
  }
}

}  // namespace
}  // namespace kestiva::wire

/*
 * Checks ShellNotifier against a fake notification service, and the file dialogs' CSV rule and
 * their failure without an App. RecordingService stands in for the real service: it counts
 * category registrations and keeps what was sent, in order, with the call that sent it. Each test
 * makes its own service and notifier, because the notifier registers its category at most once in
 * its life. An Error is true when it holds one, so ASSERT_FALSE on a send means that it succeeded.
 */
#include "desktop/internal/shell/notifier.h"

#include <gtest/gtest.h>

namespace kestiva::shell {
namespace {

// Records what the notifier asks of the notification service.
class RecordingService : public NotificationService {
 public:
  // What RegisterCategory answers; as it starts out, that is success.
  Error register_err;
  int registrations = 0;
  std::vector<std::pair<NotificationOptions, bool>> sent;  // options, with actions

  Result<bool> IsAuthorized() override { return true; }
  Result<bool> RequestAuthorization() override { return true; }
  Error Send(const NotificationOptions& o) override {
    sent.emplace_back(o, false);
    return {};
  }
  Error SendWithActions(const NotificationOptions& o) override {
    sent.emplace_back(o, true);
    return {};
  }
  Error RegisterCategory(const NotificationCategory& c) override {
    ++registrations;
    EXPECT_EQ(c.id, "kestiva-event-reminder");
    EXPECT_EQ(c.actions.size(), 1u);
    // Taken by index although the size check above does not stop the test, so a category without
    // actions would be read out of range here.
    EXPECT_EQ(c.actions[0].id, "join");
    EXPECT_EQ(c.actions[0].title, "Join");
    return register_err;
  }
  Error Remove(const std::string&) override { return {}; }
};

EventReminderNotice Reminder(std::string join, bool important) {
  return EventReminderNotice{"event-reminder:1", "Standup", "in 5 minutes", "Room 4", std::move(join), important,
                             "ev1", "2026-01-02T09:00:00Z"};
}

// Two reminders with different links share one registration. The first is important and the second
// is not, so one run shows both interruption levels.
TEST(ShellNotifier, ReminderWithJoinLinkUsesTheCategoryOnce) {
  RecordingService svc;
  ShellNotifier n(&svc);
  ASSERT_FALSE(n.SendEventReminder(Reminder("https://meet.example/x", true)));
  ASSERT_FALSE(n.SendEventReminder(Reminder("https://meet.example/y", false)));
  EXPECT_EQ(svc.registrations, 1);
  ASSERT_EQ(svc.sent.size(), 2u);
  const auto& [o, with_actions] = svc.sent[0];
  EXPECT_TRUE(with_actions);
  EXPECT_EQ(o.category_id, "kestiva-event-reminder");
  EXPECT_EQ(o.thread_id, "kestiva-calendar");
  EXPECT_EQ(o.interruption_level, "timeSensitive");
  // The whole map is compared, so an extra or a missing key fails too.
  EXPECT_EQ(o.data, (std::map<std::string, std::string>{{"kind", "event-reminder"},
                                                        {"eventId", "ev1"},
                                                        {"startUtc", "2026-01-02T09:00:00Z"},
                                                        {"joinUrl", "https://meet.example/x"}}));
  EXPECT_EQ(svc.sent[1].first.interruption_level, "");
}

// The single attempt fails and is not repeated: the second reminder also goes out through Send,
// with no category. The caller sees success both times.
TEST(ShellNotifier, FailedRegistrationStillSendsWithoutActionsForGood) {
  RecordingService svc;
  // Must be set before the first reminder, which triggers the only registration.
  svc.register_err = Error::New("no categories here");
  ShellNotifier n(&svc);
  ASSERT_FALSE(n.SendEventReminder(Reminder("https://meet.example/x", false)));
  ASSERT_FALSE(n.SendEventReminder(Reminder("https://meet.example/x", false)));
  EXPECT_EQ(svc.registrations, 1);
  ASSERT_EQ(svc.sent.size(), 2u);
  for (const auto& [o, with_actions] : svc.sent) {
    EXPECT_FALSE(with_actions);
    EXPECT_EQ(o.category_id, "");
  }
}

TEST(ShellNotifier, NoJoinLinkNeverRegistersAndNoServiceIsQuiet) {
  RecordingService svc;
  ShellNotifier n(&svc);
  ASSERT_FALSE(n.SendEventReminder(Reminder("", false)));
  EXPECT_EQ(svc.registrations, 0);
  ASSERT_EQ(svc.sent.size(), 1u);
  EXPECT_FALSE(svc.sent[0].second);

  ShellNotifier none(nullptr);
  EXPECT_FALSE(none.SendEventReminder(Reminder("https://meet.example/x", true)));
  EXPECT_FALSE(none.Send("a", "b", "c", "d"));
  // Two checks follow: the Result holds a value, and that value is false.
  auto auth = none.IsAuthorized();
  ASSERT_TRUE(auth);
  EXPECT_FALSE(*auth);
}

// In "archive.old/readme" the last dot comes before the last slash, so there is no extension;
// "csv" has no dot at all.
TEST(SaveDialog, CSVFilterByExtension) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"report.CSV", true}, {"receipts.csv", true}, {"notes.txt", false},
               {"archive.old/readme", false}, {"csv", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(WantsCSVFilter(c.name), c.want) << c.name;
}

// With a null App both calls return at once instead of waiting for a user.
TEST(Pickers, WithoutAnApplicationTheyFailWithTheirTexts) {
  ShellFilePicker open(nullptr);
  ShellSaveFilePicker save(nullptr);
  auto files = open.PickFiles("Attach");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "pick files: no application context");
  auto path = save.PickSavePath("Save", "a.csv");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "save file: no application context");
}

}  // namespace
}  // namespace kestiva::shell

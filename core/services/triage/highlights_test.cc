/*
 * Checks which items survive when a result cached earlier is filtered against the store, which
 * mail counts as calendar mail, and which to-dos the panel lists. The two database tests share one
 * fixture: rows are first written through the store's own functions, then some are closed, and
 * only then is the cached result or the list read. The cached results are built by hand, so they
 * can also name rows that do not exist. The calendar test needs no store and runs plain cases
 * through the classifier.
 */
#include "core/services/triage/highlights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/checklist/checklist.h"
#include "core/db/highlights/highlights.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::triage {
namespace {

class AnsweredFilterTest : public db::MailStoreTest {
 protected:
  // Writes an open highlight and reads its row back by thread key. Count returns the integer the
  // query selects, here the id, so each key must be stored only once for the answer to be clear.
  int64_t Stored(const std::string& key, const std::string& email) {
    db::HighlightItem it;
    it.ThreadKey = key;
    it.EmailID = email;
    EXPECT_OK(db::UpsertHighlights(db(), group_, {it}));
    return Count("SELECT id FROM highlight_items WHERE thread_key = ?", {key});
  }
  // Builds a highlight as a cache would hold it. The id is given freely, so a test can pair 0 or
  // an unused id with any thread and message.
  static InboxHighlight H(int64_t id, const std::string& key, const std::string& email) {
    InboxHighlight h;
    h.ID = id;
    h.ThreadKey = key;
    h.EmailID = email;
    return h;
  }
};

// A result cached before decisions were made here or on another device:
// what was closed since leaves it, what is still open or undecidable stays.
TEST_F(AnsweredFilterTest, CachedResultsLoseWhatWasAnsweredSince) {
  int64_t open = Stored("t-open", "e1");
  int64_t dismissed = Stored("t-dismissed", "e2");
  int64_t closed_thread = Stored("t-closed", "e3");
  ASSERT_OK(db::SetHighlightState(db(), group_, dismissed, db::kHighlightDismissed));
  // The closing time lies far in the past on purpose: the pick of "t-closed" without a row must be
  // dropped however old the decision is.
  ASSERT_OK(db::SetHighlightStateAt(db(), group_, closed_thread, db::kHighlightDone, "2024-01-01T00:00:00Z"));
  auto task = db::AddChecklistTask(db(), group_, "u1", "Pay the invoice", "2024-03-04");
  ASSERT_OK(task);
  // The result has two layers: ASSERT_OK checks that the call worked, this line that it gave an
  // item, so that the double dereference below is valid.
  ASSERT_TRUE(*task);
  auto done_task = db::AddChecklistTask(db(), group_, "u2", "Sign the form", "2024-03-04");
  ASSERT_OK(done_task);
  ASSERT_TRUE(*done_task);
  ASSERT_OK(db::SetChecklistItemState(db(), group_, (**done_task).ID, db::kChecklistDone));

  InboxHighlightsResult cached;
  cached.Considered = 12;
  cached.Model = "m";
  cached.Highlights = std::vector<InboxHighlight>{
      H(open, "t-open", "e1"),         // still open: kept
      H(dismissed, "t-dismissed", "e2"),  // dismissed since: dropped
      H(9999, "t-gone", "e8"),         // its row no longer exists: dropped
      H(0, "t-closed", "e9"),          // a new pick of a closed thread, any time: dropped
      H(0, "t-new", "e3"),             // names a closed row's message: dropped
      H(0, "t-new2", "e7"),            // nothing closed about it: kept
  };
  ExtractedTask open_task, completed, unsaved;
  open_task.ID = (**task).ID;
  completed.ID = (**done_task).ID;
  // Its ID stays 0, which marks a task that was never stored and so has no item that could be
  // closed.
  unsaved.Text = "Call back";
  cached.Tasks = std::vector<ExtractedTask>{open_task, completed, unsaved};

  InboxHighlightsResult got = FilterAnsweredHighlights(db_.get(), group_, cached);
  ASSERT_TRUE(got.Highlights);
  std::vector<std::string> keys;
  for (const auto& h : *got.Highlights) keys.push_back(h.ThreadKey);
  // Comparing whole vectors also proves that the filter keeps the order of the cached list.
  EXPECT_EQ(keys, (std::vector<std::string>{"t-open", "t-new2"}));
  ASSERT_TRUE(got.Tasks);
  ASSERT_EQ(got.Tasks->size(), 2u);
  EXPECT_EQ((*got.Tasks)[0].ID, (**task).ID);
  EXPECT_EQ((*got.Tasks)[1].Text, "Call back");
  EXPECT_EQ(got.Considered, 12);
  EXPECT_EQ(got.Model, "m");

  InboxHighlightsResult no_tasks;
  // An empty list and an absent one must stay distinct: Highlights is present with no entries,
  // Tasks is not set at all.
  no_tasks.Highlights = std::vector<InboxHighlight>{};
  got = FilterAnsweredHighlights(db_.get(), group_, no_tasks);
  EXPECT_TRUE(got.Highlights);
  EXPECT_FALSE(got.Tasks);
  // Without a database nothing can be decided, so all 6 highlights return, the dismissed one
  // included.
  got = FilterAnsweredHighlights(nullptr, group_, cached);
  EXPECT_EQ(got.Highlights->size(), 6u);
}

TEST(CalendarHighlight, InvitationsAnswersAndCalendarSendersAreCalendarMail) {
  struct Case {
    const char* subject;
    const char* sender;
    bool calendar;
  };
  const Case kCases[] = {
      {"Invitation: Design review @ Tue 10:00", "ann@example.com", true},
      {"Accepted: Design review", "bob@example.com", true},
      {"Canceled event: Standup", "ann@example.com", true},
      {"Quarterly numbers", "calendar-notification@google.com", true},
      {"Quarterly numbers", " Team-Calendar@Example.com ", true},
      {"Your invitation to the party", "ann@example.com", false},
      {"Quarterly numbers", "ann@calendar.example.com", false},  // the domain is not the local part
      {"", "", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(isCalendarHighlight(c.subject, c.sender), c.calendar) << c.subject;
}

// The panel lists the user's own to-dos whatever they are about, and leaves
// out extracted ones that come from calendar mail.
TEST_F(AnsweredFilterTest, OpenTasksLeaveOutExtractedCalendarMail) {
  auto add = [&](const std::string& uid, const std::string& source, const std::string& subject) {
    db::ChecklistItem it;
    it.UID = uid;
    it.Text = "Task " + uid;
    it.Source = source;
    it.Subject = subject;
    it.Sender = "ann@example.com";
    // Only u1 has a due text, so the result shows both a filled and an empty Due passing through.
    it.Due = uid == "u1" ? "Friday" : "";
    it.WeekOf = "2024-03-04";
    auto r = db::AddManualChecklistTask(db(), group_, it);
    EXPECT_OK(r);
  };
  add("u1", "manual", "Invitation: Parents evening");
  // Same subject as u1 but another source, so the source alone decides that this one is left out.
  add("u2", "ai", "Invitation: Parents evening");
  add("u3", "ai", "School trip form");
  std::vector<std::string> texts;
  for (const ExtractedTask& t : openChecklistAsTasks(db(), group_)) texts.push_back(t.Text + "|" + t.Due);
  // Sorted because the order of the list is not what this test is about.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Task u1|Friday", "Task u3|"}));
}

}  // namespace
}  // namespace kestiva::services::triage

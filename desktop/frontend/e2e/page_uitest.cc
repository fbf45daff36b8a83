// The built page in the real window against a mail database on disk (see
// page_harness.h): first run, the inbox list and its keys.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/base/context.h"
#include "core/db/testing/lists_fixture_test.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::Eval;
using pagetest::g_views;
using pagetest::StartPageOn;
using pagetest::WaitFor;

class FirstRunTest : public db::StoreTest {};

TEST_F(FirstRunTest, AnEmptyDatabaseAsksForAnAccount) {
  StartPageOn(db_, 0);
  Json form = WaitFor(
      "const f = document.querySelector('form.add-account');"
      "if (!f) return null;"
      "return { address: !!f.querySelector('input[type=email]'), password: !!f.querySelector('input[type=password]'),"
      "         buttons: [...f.querySelectorAll('button')].map((b) => b.textContent.trim()) };");
  ASSERT_TRUE(form.is_object());
  EXPECT_EQ(form["address"], true);
  EXPECT_EQ(form["password"], true);
  std::string buttons = form["buttons"].dump();
  EXPECT_NE(buttons.find("Sign in with Google"), std::string::npos) << buttons;
  EXPECT_NE(buttons.find("Sign in with Microsoft"), std::string::npos) << buttons;
}

class InboxPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    // Newest first in the list: m059 at the top.
    for (int i = 0; i < 60; ++i) {
      char id[8], ts[32];
      std::snprintf(id, sizeof id, "m%03d", i);
      std::snprintf(ts, sizeof ts, "2024-03-%02dT%02d:00:00Z", 1 + i / 24, i % 24);
      db::Msg m;
      m.id = id;
      m.thread_id = std::string("t-") + id;  // ingest gives every stored message a thread
      m.subject = std::string("Subject ") + id;
      m.sender_name = i % 2 ? "Bea" : "Carl";
      m.ts = ts;
      m.read = i % 3 == 0;
      Put(m);
    }
    // A message in another tab stays out of the inbox tab.
    db::Msg other;
    other.id = "news";
    other.subject = "Weekly news";
    other.tab = std::string("feed");
    other.thread_id = "t-news";
    other.ts = "2024-03-09T00:00:00Z";
    Put(other);
    StartPageOn(db_, group_);
    // What the page should show, straight from the back end.
    auto cached = g_views->GetCachedView(views::SplitInboxViewKey("imbox", group_));
    ASSERT_FALSE(cached.empty());
    ASSERT_EQ(cached.front().ID, "m059");
  }
};

TEST_F(InboxPageTest, TheInboxTabShowsItsNewestRowsWindowed) {
  Json rows = WaitFor(
      "const rows = [...document.querySelectorAll('.scroller .row')];"
      "if (!rows.length) return null;"
      "return { n: rows.length, first: rows[0].querySelector('.subject').textContent,"
      "         unread: rows[0].classList.contains('unread'),"
      "         current: document.querySelector('.place.current')?.textContent ?? '' };");
  ASSERT_TRUE(rows.is_object());
  EXPECT_EQ(rows["first"], "Subject m059");
  EXPECT_EQ(rows["unread"], true);  // 59 is not a multiple of three
  // Only the rows in view (plus a margin) are in the page.
  EXPECT_LT(rows["n"].get<int>(), 60);
  EXPECT_NE(rows["current"].get<std::string>().find("Imbox"), std::string::npos) << rows["current"];

  Json all = WaitFor(
      "const subjects = [...document.querySelectorAll('.scroller .row .subject')].map((s) => s.textContent);"
      "return subjects.includes('Weekly news') ? 'leaked' : 'ok';");
  EXPECT_EQ(all, "ok");
}

TEST_F(InboxPageTest, KeysMoveTheSelectionAndEnterOpensTheConversation) {
  WaitFor("return document.querySelector('.scroller .row') ? true : null;");
  auto keys = Eval(
      "for (const key of ['j', 'j']) document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));"
      "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"
      "return true;");
  ASSERT_TRUE(keys) << keys.error().Message();
  Json reader = WaitFor(
      "const h = document.querySelector('.reader h2');"
      "const sel = document.querySelector('.row.selected .subject');"
      "return h && sel ? { title: h.textContent, selected: sel.textContent } : null;");
  ASSERT_TRUE(reader.is_object());
  EXPECT_EQ(reader["selected"], "Subject m058");
  EXPECT_EQ(reader["title"], "Subject m058");

  auto esc =
      Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");
  ASSERT_TRUE(esc) << esc.error().Message();
  EXPECT_EQ(WaitFor("return document.querySelector('.reader h2') ? null : 'closed';"), "closed");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::pagetest::RunPageTests("frontend_page_test");
}

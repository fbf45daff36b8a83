// The feed edition and the receipts month in the real window (see
// page_harness.h) over the program's edition and receipts services and a
// database on disk: a seeded day's edition, its previous day and Mark read;
// a receipts month's totals and its CSV saved through a test save picker;
// and a desktop without a sync server, whose receipts view says why it is
// empty instead of calling the month empty.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/receipts/receipts.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/edition/service.h"
#include "core/services/receipts/receipts.h"
#include "core/tz/tz.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

// Both services live as long as the process, and the page gets plain pointers to them. Tests share
// them, and main's `wire` points them at each database in turn.
services::edition::EditionService g_edition;
services::receipts::ReceiptsService g_receipts;
// Created in main before the tests run and removed by the shutdown hook. The save picker writes
// here, and the CSV test looks here for the file.
std::string g_saved_dir;

using pagetest::Until;

// Midnight at the start of today in this machine's zone (the page's), moved
// by whole days and minutes.
std::string LocalStamp(int days, int minutes) {
  tz::Zone z = tz::Local();
  // Flooring happens in local time, so the day starts at local midnight and not at UTC midnight.
  // Days and minutes are added before converting back: LocalStamp(-2, 600) is 10:00 on the clock
  // two days ago, even if the clocks changed in between.
  auto today = std::chrono::floor<std::chrono::days>(z.ToLocal(RealClock().Now()));
  return FormatRFC3339(z.FromLocal(tz::LocalSeconds(today + std::chrono::days(days) + std::chrono::minutes(minutes))));
}

// The local date `days` from today, YYYY-MM-DD.
std::string LocalDay(int days) {
  tz::Zone z = tz::Local();
  auto today = std::chrono::floor<std::chrono::days>(z.ToLocal(RealClock().Now()));
  // The shift is done on a day count and then turned into a date, so month and year ends come out
  // right: two days before 1 March is 27 February, or 28 February in a leap year.
  std::chrono::year_month_day d{today + std::chrono::days(days)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// There is no SetUp that opens the page: each test fills the database first and calls StartPageOn
// afterwards, so the window starts with the data in place.
class EditionPageTest : public db::ListsTest {
 protected:
  void Feed(const std::string& id, const std::string& sender, const std::string& subject, const std::string& ts) {
    Put({.id = id, .tab = std::string("feed"), .sender = sender, .sender_name = "", .subject = subject, .ts = ts});
  }
};

TEST_F(EditionPageTest, ADaysEditionStepsBackAndIsMarkedRead) {
  // One to three minutes past midnight puts these mails in today's edition at whatever hour the
  // test runs.
  Feed("today-1", "news@letters.example", "Morning briefing", LocalStamp(0, 1));
  Feed("today-2", "news@letters.example", "Noon briefing", LocalStamp(0, 2));
  Feed("today-3", "deals@shop.example", "Spring sale", LocalStamp(0, 3));
  Feed("before", "news@letters.example", "Weekend reading", LocalStamp(-2, 600));
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Edition'); return b ? click(b.closest('button')) : null;"),
            true);
  Json head = Until(R"JS(
    const h = document.querySelector('.edition-head h2');
    const c = document.querySelector('.edition-counts');
    return h && c ? [h.textContent, c.textContent] : null;)JS");
  // Checked first because head is indexed below, which needs an array and not the null of a probe
  // that never succeeded.
  ASSERT_TRUE(head.is_array());
  EXPECT_EQ(head[0], "Today");
  // Two of the three mails share a sender, hence 2 senders. The escapes are the UTF-8 bytes of a
  // middle dot; the space after them also ends the hex escape, which would otherwise swallow the
  // digit 3.
  EXPECT_EQ(head[1], "3 issues from 2 senders \xC2\xB7 3 unread");
  // The day before holds nothing: the previous edition is two days back.
  ASSERT_EQ(Until("const b = document.querySelector('button[aria-label=\"Previous day\"]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  const std::string before_day = LocalDay(-2);
  // Waits for the heading to stop saying "Today"; without that condition the probe could answer
  // with the edition still on screen from before the click.
  Json day = Until("const h = document.querySelector('.edition-head h2'); "
                   "return h && h.dataset.day !== undefined && h.textContent !== 'Today' ? h.dataset.day : null;");
  EXPECT_EQ(day, before_day);
  Json subjects = Until("const s = [...document.querySelectorAll('.edition-issue button')].map((b) => b.textContent);"
                        "return s.length ? s : null;");
  EXPECT_EQ(subjects, Json({"Weekend reading"}));
  EXPECT_EQ(Until("const c = document.querySelector('.edition-counts'); return c ? c.textContent : null;"),
            "1 issue from 1 sender \xC2\xB7 1 unread");
  // Three mails from today and one from two days ago: opening the editions has marked nothing yet.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_read = 0"), 4);
  ASSERT_EQ(Until("const b = byText('.edition-head button', 'Mark read'); return b && !b.disabled ? click(b) : null;"),
            true);
  // The day starts at 1 unread, so the ending "0 unread" cannot be a match on a number like 10.
  // The database is read after the page shows the new count.
  Json read = Until("const c = document.querySelector('.edition-counts');"
                    "return c && c.textContent.endsWith('0 unread') ? true : null;");
  EXPECT_EQ(read, true);
  EXPECT_EQ(db().QueryRow("SELECT is_read FROM emails WHERE id = 'before'").Int64(0), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_read = 0"), 3) << "only that day was marked";
}

TEST_F(EditionPageTest, AReceiptsMonthShowsItsTotalsAndSavesItsCSV) {
  // Worked out in the local zone, so the rows fall in the month the page opens on.
  const std::string month = db::ReceiptMonthOf(RealClock().Now(), tz::Local());
  auto row = [&](const std::string& key, int64_t seq, const std::string& vendor, int64_t amount,
                 const std::string& currency, const std::string& status) {
    // Month is set directly and not derived from OccurredAt. Key must differ between rows, as it
    // also makes up the message ids.
    db::ReceiptRow r;
    r.Key = key;
    r.Seq = seq;
    r.Month = month;
    r.OccurredAt = month + "-01T10:00:00Z";
    r.Kind = "receipt";
    r.Vendor = vendor;
    r.VendorDomain = "shop.example";
    r.AmountMinor = amount;
    r.Currency = currency;
    r.Status = status;
    r.MessageID = "<" + key + "@shop.example>";
    r.FirstMessageID = r.MessageID;
    r.MessageCount = 1;
    return r;
  };
  db::ReceiptCoverage cov;
  // Coverage reaches past both rows, whose sequence numbers are 1 and 2, and is marked complete.
  cov.Seq = 3;
  cov.Complete = true;
  cov.UpdatedAt = FormatRFC3339(RealClock().Now());
  // The rows come in by the call for receipts from the sync server, not by mail. The vendor "=cmd"
  // is there for the CSV check at the end.
  ASSERT_OK(db::ApplyRemoteReceipts(Context(), db(), account_,
                                    {row("a", 1, "=cmd", 1250, "EUR", "paid"), row("b", 2, "Books", 799, "EUR", "paid")},
                                    cov, "", 0));
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Receipts'); return b ? click(b.closest('button')) : null;"),
            true);
  Json spent = Until("const t = document.querySelector('[data-total=\"Spent\"]'); return t ? t.textContent : null;");
  ASSERT_TRUE(spent.is_string());
  // 1250 and 799 minor units add up to 2049, shown as 20.49. A substring is searched for, so the
  // place of the currency sign does not matter.
  EXPECT_NE(spent.get<std::string>().find("20.49"), std::string::npos) << spent;
  Json rows = Until("const r = document.querySelectorAll('.receipt-rows tr'); return r.length ? r.length : null;");
  EXPECT_EQ(rows, 2);
  ASSERT_EQ(Until("const b = byText('.receipts-head button', 'Export CSV'); return b && !b.disabled ? click(b) : null;"),
            true);
  Json notice = Until("const n = document.querySelector('.receipts .notice'); return n ? n.textContent : null;");
  ASSERT_TRUE(notice.is_string());
  const std::string path = g_saved_dir + "/receipts-" + month + ".csv";
  EXPECT_EQ(notice, "Saved to " + path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits; the file must be readable and writable by its owner and
  // by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading apostrophe makes a spreadsheet take the cell as text, where a bare "=cmd" would be
  // read as a formula.
  EXPECT_NE(csv.find("'=cmd"), std::string::npos) << csv;
}

// A desktop-only user with a receipt in the Inbox: receipts are found by the
// sync server, so the view says that one is needed and offers to set it up
// instead of calling the month empty; the month reads in words, with its
// arrows beside it and nothing cut at the pane's edge.
TEST_F(EditionPageTest, WithoutASyncServerTheReceiptsViewOffersOne) {
  // Just a mail, with no receipts or coverage applied, which is what sets this test apart from the
  // one before.
  Put({.id = "shop", .sender = "orders@shop.example", .subject = "Your receipt for order 1042", .ts = LocalStamp(0, 5)});
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Receipts'); return b ? click(b.closest('button')) : null;"),
            true);
  Json note = Until("const n = document.querySelector('.receipts .needs-sync-server p'); return n ? n.textContent : null;");
  ASSERT_TRUE(note.is_string());
  EXPECT_NE(note.get<std::string>().find("Receipts are found by your sync server"), std::string::npos) << note;
  // Both outcomes return a string, so the probe answers at once instead of waiting for an element
  // that should be absent. It runs after the note is on screen, when the view has drawn.
  EXPECT_EQ(Until("return document.querySelector('.receipts .empty') ? 'empty' : 'no empty month';"), "no empty month");

  // The boxes are compared by their vertical middles, with less than 4 pixels of difference
  // counting as one line, and must follow each other without overlap. The first arrow needs 8
  // pixels to the pane's edge, and a pane wider inside than out counts as cut.
  Json head = Until(R"JS(
    const h = document.querySelector('.receipts-head h2');
    const prev = document.querySelector('.receipts-head button[aria-label="Previous month"]');
    const next = document.querySelector('.receipts-head button[aria-label="Next month"]');
    const pane = document.querySelector('.receipts');
    // The month comes with the receipts' first answer.
    if (!h || !h.dataset.month || !prev || !next || !pane) return null;
    const [a, b, c, p] = [prev, h, next, pane].map((e) => e.getBoundingClientRect());
    const mid = (r) => r.top + r.height / 2;
    return { title: h.textContent, month: h.dataset.month,
             oneLine: Math.abs(mid(a) - mid(b)) < 4 && Math.abs(mid(c) - mid(b)) < 4 && a.right <= b.left && b.right <= c.left,
             inside: a.left - p.left >= 8 && pane.scrollWidth <= pane.clientWidth }; )JS");
  ASSERT_TRUE(head.is_object());
  const std::string month = head["month"].get<std::string>();
  // A month like 2031-04 has seven characters; the check also guards the substr below, which takes
  // the year from it.
  ASSERT_EQ(month.size(), 7u) << month;
  EXPECT_NE(head["title"], month) << "the month in words, not " << month;
  EXPECT_NE(head["title"].get<std::string>().find(month.substr(0, 4)), std::string::npos) << head;
  EXPECT_EQ(head["oneLine"], true) << "the arrows stand beside the month";
  EXPECT_EQ(head["inside"], true) << "nothing is cut at the pane's left edge";

  ASSERT_EQ(Until("const b = byText('.receipts .needs-sync-server button', 'Set up a sync server');"
                  "return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const h = document.querySelector('.settings-body h2'); return h ? h.textContent : null;"),
            "Cross Device Sync");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  // A writable array, because mkdtemp replaces the X characters in place and returns the same
  // buffer.
  char tmpl[] = "/tmp/kestiva-edition-page-XXXXXX";
  g_saved_dir = mkdtemp(tmpl);
  pagetest::PageExtras extras;
  // Used both at bind and whenever the database changes, so the two services move to the new one
  // together and the mail service is read afresh each time.
  auto wire = [](const std::shared_ptr<db::Database>& database) {
    g_edition.DB = database;
    g_edition.Mail = pagetest::g_email;
    g_receipts.DB = database;
    // The test's save picker: the suggested name in the test's folder.
    g_receipts.PickSavePath = [](const std::string&, const std::string& name) -> Result<std::string> {
      // The picker answers at once with a path and never cancels. It keeps the suggested name,
      // which is how the test can check the name offered for the month.
      return g_saved_dir + "/" + name;
    };
  };
  extras.bind = [wire](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    wire(initial);
    bound.edition = &g_edition;
    bound.receipts = &g_receipts;
  };
  extras.use_database = wire;
  extras.shutdown = [] { std::filesystem::remove_all(g_saved_dir); };
  return pagetest::RunPageTests("frontend_edition_test", std::move(extras));
}

// The window's screens in the real window over a mail database on disk (see
// page_harness.h): how a message is shown (its canvas in the dark theme, its
// height, its recipients, its remote images), collapsed messages, the Sent
// list, what Trash offers, the sync progress line, the keys that write and
// answer, and the title bar.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/bodies.h"
#include "core/db/open.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/content/content_service.h"
#include "core/services/ingest/bodies.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/sync/conn/pool.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::Eval;
using pagetest::Eventually;
using pagetest::Settles;
using pagetest::kRowBy;
using pagetest::Quoted;
using pagetest::g_views;
using pagetest::StartPageOn;
using pagetest::Snapshot;
using pagetest::WaitFor;

// Carries the back end's events to the page under test: the payload is dumped to JSON text and
// handed to the harness's current app, the same Emit that the progress test calls directly.
class PageEmitter final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    // The emitter is a global and lives longer than the app, so an event that comes while there is
    // no app is dropped instead of going through a null pointer.
    if (pagetest::g_app) pagetest::g_app->Emit(name, payload.dump());
  }
  // Fixed to true, so what the back end does with the answer does not depend on which window has
  // the keyboard on the machine that runs the tests.
  bool IsAppFocused() const override { return true; }
};

// Lives at namespace scope because the mailbox options keep its address. It is declared before
// g_mailbox, so at exit it is destroyed after it.
PageEmitter g_emitter;
// Empty until UseDatabase runs, since the mailbox needs a database to be built, and empty again
// after the shutdown hook in main.
std::optional<services::mailbox::MailboxActions> g_mailbox;
// One object for the whole run. UseDatabase changes its database in place; ReaderServerPageTest
// lends it a pool and a provider factory and takes both back in TearDown, so that the next test
// does not meet them.
services::content::ContentService g_content;

// Points both services at another database. The content service just gets a new pointer, while the
// mailbox is built anew: emplace destroys the old one first and puts the new one in the same
// storage, so the address that main gave to the bound services still points at the current
// mailbox.
void UseDatabase(const std::shared_ptr<db::Database>& database) {
  g_content.DB = database;
  services::mailbox::Options o;
  o.db = database;
  o.events = &g_emitter;
  // The ids are ignored and everything is marked dirty, which costs some rebuilding but cannot
  // miss a list. g_views is read when the callback runs, not when it is made, so it is the views
  // object of that moment.
  o.mark_views_dirty = [](const std::vector<int64_t>&) { g_views->MarkAllDirty(); };
  g_mailbox.emplace(std::move(o));
}

// A 1x1 GIF.
const std::string kGIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
    "\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

// The usual order in a test is: write settings and messages to the database, start the page on it,
// then act through scripts in the page and check either the page or the database. A message put in
// while the page runs needs g_views->MarkAllDirty() before its row can be expected in the list, as
// the slow thread below shows.
class ReaderPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    // The same address stands in the default recipients of Message(), which is how the reader can
    // say "to me" for this account.
    ASSERT_TRUE(db().Exec("UPDATE accounts SET email = 'alice@kestiva.test' WHERE id = ?", {account_}));
  }

  // A message with a stored body; To and Cc as the header gave them.
  void Message(const std::string& id, const std::string& subject, const std::string& ts, const std::string& html,
               const std::string& plain = "", int64_t folder = 0, const std::string& thread = "",
               const std::string& to = R"(["Alice <alice@kestiva.test>"])", const std::string& cc = "[]",
               const std::string& preview = "") {
    // The row goes in first through the fixture's Put; recipients and preview follow by UPDATE,
    // and the body last. With html and plain both empty the reader has no words to show and asks
    // the server for them, which the thread test further down relies on.
    db::Msg m;
    m.id = id;
    m.subject = subject;
    m.ts = ts;
    m.sender = "bea@example.com";
    m.sender_name = "Bea Brook";
    m.folder = folder;
    // Without a thread a message gets one of its own, so "html" becomes "t-html" and stands as a
    // separate conversation. Messages given the same thread string are shown as one.
    m.thread_id = thread.empty() ? "t-" + id : thread;
    Put(m);
    ASSERT_TRUE(db().Exec("UPDATE emails SET to_addrs = ?, cc_addrs = ?, preview = ? WHERE id = ?",
                          {to, cc, preview, id}));
    ASSERT_OK(db::UpdateEmailBody(db(), id, plain, html));
  }

  // Opens the conversation whose row has this subject and returns once the reader's heading has
  // changed to it. The heading says nothing about the body, which may still be loading or may
  // still be the previous message's frame, so callers wait for the body themselves.
  void Open(const std::string& subject) {
    // A script given to WaitFor returns null for "not yet" and is run again; another value ends
    // the wait and is the result. A row that has not been drawn yet is therefore waited for, not
    // failed on.
    EXPECT_EQ(WaitFor(kRowBy + "const r = rowBy(" + Quoted(subject) + "); if (!r) return null; r.click(); return true;"),
              true)
        << subject;
    WaitFor("const h = document.querySelector('.reader h2'); return h && h.textContent === " + Quoted(subject) +
            " ? true : null;");
  }

  // Compares the whole text of the place's name element, so other text in the same button does not
  // matter. It returns after the click without waiting for the new list; callers wait for a row or
  // an empty list.
  void GoTo(const std::string& place) {
    EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.sidebar .place')]"
                      "  .find((x) => x.querySelector('.name')?.textContent === " +
                      Quoted(place) + "); if (!b) return null; b.click(); return true;"),
              true)
        << place;
  }

  // Takes the first match in the document and waits only for it to exist. A disabled button would
  // count as found and its click would do nothing, so the password test checks for that in a
  // script of its own.
  void Click(const std::string& selector) {
    EXPECT_EQ(WaitFor("const el = document.querySelector(" + Quoted(selector) +
                      "); if (!el) return null; el.click(); return true;"),
              true)
        << selector;
  }

  // Gives the first column of the first row as text, numbers included, hence the comparisons with
  // "0" and "1". A failed query gives its error in angle brackets, so the comparison fails with
  // the reason in the output.
  std::string Text(const std::string& sql) {
    db::Row r = db().QueryRow(sql);
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  }
};

// The loaded mail frame's colours as the user sees them.
const char kFrameColours[] =
    "const f = document.querySelector('.reader iframe.mail-frame');"
    "const d = f?.contentDocument; const p = d?.querySelector('p'); if (!p || d.readyState !== 'complete') return null;"
    "const canvas = getComputedStyle(d.documentElement).backgroundColor;"
    "const text = getComputedStyle(p).color;"
    "const element = getComputedStyle(f).backgroundColor;"
    "return { canvas, text, element };";

// Three messages cover the three cases: HTML that says nothing of colour schemes, HTML that
// declares it can do dark, and plain text, which is drawn in the page itself and not in a frame.
TEST_F(ReaderPageTest, InTheDarkThemeHtmlMailHasALightCanvasAndPlainTextFollowsTheTheme) {
  // Written before the page starts, so that the window opens in the dark theme.
  ASSERT_OK(db::SetUserSetting(db(), "global", "window_theme", "dark"));
  Message("html", "Designed newsletter", "2024-03-03T10:00:00Z", "<p>Our news in black ink</p>");
  Message("dark", "Dark-ready newsletter", "2024-03-02T10:00:00Z",
          "<meta name=\"color-scheme\" content=\"light dark\"><p>Made for both</p>");
  Message("plain", "Plain note", "2024-03-01T10:00:00Z", "", "Plain words");
  StartPageOn(db_, group_);
  // Colours read before the theme is applied would be those of another theme, so the test goes on
  // only once the document says it is dark.
  WaitFor("return document.documentElement.dataset.theme === 'dark' ? true : null;");

  Open("Designed newsletter");
  Json html = WaitFor(kFrameColours);
  ASSERT_TRUE(html.is_object()) << html;
  // White canvas and near-black ink (29, 31, 35) although the window is dark: a message that sets
  // only some of its colours was written with a light page in mind.
  EXPECT_EQ(html["canvas"], "rgb(255, 255, 255)") << html;
  EXPECT_EQ(html["text"], "rgb(29, 31, 35)") << html;

  // A message that declares a dark scheme is shown in the theme's scheme.
  Open("Dark-ready newsletter");
  // replace(0, 0, ...) puts the extra check in front of the script. Without it the colours could
  // be read from the newsletter opened before, whose frame may still be there when the heading has
  // already changed.
  Json dark = WaitFor(std::string(kFrameColours).replace(0, 0, "if (!document.querySelector('.mail-frame.own-scheme')) return null;"));
  ASSERT_TRUE(dark.is_object()) << dark;
  // An alpha of 0 in both the frame's document and the frame element lets the reader's own dark
  // background show through. The message sets no text colour, so the white below comes from the
  // dark scheme.
  EXPECT_EQ(dark["canvas"], "rgba(0, 0, 0, 0)") << dark;
  EXPECT_EQ(dark["element"], "rgba(0, 0, 0, 0)") << dark;
  EXPECT_EQ(dark["text"], "rgb(255, 255, 255)") << dark;

  Open("Plain note");
  // Plain text is styled by the page, so its colour is checked together with the background of the
  // page's body: light grey on near black.
  Json plain = WaitFor(
      "const p = document.querySelector('.reader pre.plain'); if (!p) return null;"
      "return { text: getComputedStyle(p).color, page: getComputedStyle(document.body).backgroundColor };");
  ASSERT_TRUE(plain.is_object()) << plain;
  EXPECT_EQ(plain["text"], "rgb(230, 231, 234)") << plain;
  EXPECT_EQ(plain["page"], "rgb(28, 29, 33)") << plain;
}

// Measures the frame from inside and outside, first at the normal width and then in a narrow pane,
// where the same text needs more height.
TEST_F(ReaderPageTest, TheFrameIsAsTallAsItsMessageSoTheReaderHasTheOnlyScrollbar) {
  std::string html;
  for (int i = 0; i < 60; ++i) html += "<p>Paragraph " + std::to_string(i) + " of a long letter.</p>";
  // The last element of the message carries an id, so the script can find where the content ends
  // and tell whether the end is cut off.
  html += "<p id=\"signature\">-- Bea Brook, Head of Lighthouses</p>";
  Message("long", "A long letter", "2024-03-01T10:00:00Z", html);
  StartPageOn(db_, group_);
  Open("A long letter");
  // The body of a function, not a whole script: the two waits below wrap it in an arrow function
  // and add their own condition on the height. frame is the outer height of the element, content
  // and inner are the full and the visible height of the document in it, and reader tells whether
  // the pane around it has something to scroll.
  const std::string measure =
      "const f = document.querySelector('.reader iframe.mail-frame');"
      "const d = f?.contentDocument; if (!d || d.readyState !== 'complete') return null;"
      "const sig = d.getElementById('signature'); if (!sig) return null;"
      "return { frame: f.offsetHeight, content: d.documentElement.scrollHeight, inner: d.documentElement.clientHeight,"
      "  sigBottom: Math.ceil(sig.getBoundingClientRect().bottom), reader: document.querySelector('.reader-body').scrollHeight"
      "  > document.querySelector('.reader-body').clientHeight };";
  // Waits until the frame has grown from its starting height. The limit is well within reach: 61
  // paragraphs at no more than 17 px each already make 1037 px.
  Json got = WaitFor("const m = (() => {" + measure + "})(); return m && m.frame > 1000 ? m : null;");
  ASSERT_TRUE(got.is_object()) << got;
  // The frame shows the whole message: nothing inside it to scroll, the
  // signature within it; the reader pane scrolls instead.
  EXPECT_LE(got["content"].get<int>(), got["inner"].get<int>() + 1) << got;
  // The signature's position is relative to the top of the frame's view, so it can be compared
  // with the frame's height directly. It was rounded up, so a fraction of a pixel that is cut off
  // counts as well.
  EXPECT_LE(got["sigBottom"].get<int>(), got["frame"].get<int>()) << got;
  EXPECT_EQ(got["reader"], true) << got;

  // A narrower pane makes the lines wrap: the frame grows with its content.
  const int before = got["frame"].get<int>();
  // An inline style wins over the page's style sheet. The three columns are sidebar, list and
  // reader, so the reader is left with 260 px.
  ASSERT_TRUE(Eval("document.querySelector('.panes').style.gridTemplateColumns = '220px 420px 260px'; return true;"));
  // Asks for a height above the first one, so the old measure cannot be taken for the new. If the
  // frame never grows, the wait ends without an object and the assertion below says so.
  Json narrow = WaitFor("const m = (() => {" + measure + "})(); return m && m.frame > " + std::to_string(before) +
                        " ? m : null;");
  ASSERT_TRUE(narrow.is_object()) << "the frame kept its height after the pane narrowed";
  EXPECT_LE(narrow["content"].get<int>(), narrow["inner"].get<int>() + 1) << narrow;
  EXPECT_LE(narrow["sigBottom"].get<int>(), narrow["frame"].get<int>()) << narrow;
}

// Boxes fixed to the window (by the message's style sheet, by their own
// attributes, stuck as it scrolls) take no room in the frame's document:
// such a message still shows every line, one under the other.
TEST_F(ReaderPageTest, AMessageDrawnInFixedBoxesShowsAllOfItsWords) {
  // The four lines get their position in different ways: from the sheet alone, inline with
  // !important, as sticky, and inline in mixed case, which a search for the exact lower-case text
  // would miss. The div around them is fixed by the sheet too.
  Message("fixed", "Fixed boxes", "2024-03-01T10:00:00Z",
          "<style>div, p { position: fixed; top: 0; left: 0 }</style><div>"
          "<p>First words of the notice.</p>"
          "<p style=\"position:fixed !important; bottom:0\">Second words, pinned to the foot.</p>"
          "<p style=\"position:sticky; top:0\">Third words, stuck to the top.</p>"
          "<p style=\"POSITION: Fixed\">Last words of the notice.</p></div>");
  StartPageOn(db_, group_);
  Open("Fixed boxes");
  // A frame that is still 1 px high counts as not measured yet, so the script returns null and
  // looks again. Tops are rounded down and bottoms up, which makes the boxes slightly larger than
  // they are.
  Json got = WaitFor(
      "const f = document.querySelector('.reader iframe.mail-frame');"
      "const d = f?.contentDocument; if (!d || d.readyState !== 'complete' || f.style.height === '1px') return null;"
      "const r = [...d.querySelectorAll('p')].map((p) => p.getBoundingClientRect());"
      "return { frame: f.offsetHeight, tops: r.map((x) => Math.floor(x.top)), bottoms: r.map((x) => Math.ceil(x.bottom)) };");
  ASSERT_TRUE(got.is_object()) << got;
  ASSERT_EQ(got["tops"].size(), 4u) << got;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(got["tops"][i].get<int>(), 0) << i << " " << got;
    EXPECT_LE(got["bottoms"][i].get<int>(), got["frame"].get<int>()) << "line " << i << " is cut off: " << got;
    if (i > 0) {
      // The 1 px allows for that rounding. If one line ends and the next begins at 40.5, the
      // bottom becomes 41 and the top 40, and 40 >= 41 - 1 still holds. Boxes lying on top of each
      // other miss by a whole line.
      EXPECT_GE(got["tops"][i].get<int>(), got["bottoms"][i - 1].get<int>() - 1) << "lines overlap: " << got;
    }
  }
}

TEST_F(ReaderPageTest, TheHeaderNamesTheRecipientsAndCollapsedMessagesShowASnippet) {
  // Same thread as the second message, so both open as one conversation. The last argument is the
  // stored preview, which the collapsed message shows as its snippet.
  Message("first", "Trip plans", "2024-03-01T10:00:00Z", "", "Shall we take the early train?", 0, "t-trip",
          R"(["Alice <alice@kestiva.test>"])", "[]", "Shall we take the early train?");
  Message("second", "Trip plans", "2024-03-02T10:00:00Z", "", "Booked it.", 0, "t-trip",
          R"(["Carl Cole <carl@example.com>", "Alice <alice@kestiva.test>"])",
          R"(["dan@example.com", "Eve <eve@example.com>"])", "Booked it.");
  StartPageOn(db_, group_);
  Open("Trip plans");
  // Messages stand oldest first, so ms[0] is the collapsed one and ms[1] the open one. The
  // toggle's text ends in an arrow that tells its state; the pattern cuts it off, leaving just the
  // words.
  Json shown = WaitFor(
      "const ms = [...document.querySelectorAll('.reader .message')]; if (ms.length !== 2) return null;"
      "const toggle = ms[1].querySelector('.to-toggle'); if (!toggle) return null;"
      "return { older: ms[0].querySelector('.snippet')?.textContent ?? '', olderOpen: ms[0].classList.contains('open'),"
      "  summary: toggle.textContent.replace(/\\s*[▾▴]$/, '') };");
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown["older"], "Shall we take the early train?");
  EXPECT_EQ(shown["olderOpen"], false);
  // To and Cc are counted together: Carl, Alice, dan and Eve are four, and without Alice, who is
  // "me", three others remain.
  EXPECT_EQ(shown["summary"], "to me and 3 others");

  // Goes by the open class, so it is the newer message's toggle that is clicked and its two lines,
  // To and Cc, that are waited for.
  Click(".reader .message.open .to-toggle");
  Json lists = WaitFor(
      "const l = [...document.querySelectorAll('.reader .message.open .recipient-line')]; if (l.length !== 2) "
      "return null; return l.map((x) => x.textContent);");
  EXPECT_EQ(lists, Json::parse(R"(["To: Carl Cole <carl@example.com>, Alice <alice@kestiva.test>",)"
                               R"( "Cc: dan@example.com, Eve <eve@example.com>"])"));
}

// Rows with a file keep to their own 72 px (the clip marker sits inside the
// first line), so no row runs into the next; and a reader header with a
// long name stays on one line, the name giving way and the date whole
// beside it.
TEST_F(ReaderPageTest, RowsWithFilesKeepToTheirHeightAndTheHeaderKeepsTheDateOnItsLine) {
  // file0 to file3 are dated 1 to 4 March, so the ids, subjects and dates run in step and file3 is
  // the newest.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "file" + std::to_string(i);
    Message(id, "Report " + std::to_string(i), "2024-03-0" + std::to_string(i + 1) + "T10:00:00Z", "", "See the file.",
            0, "", R"(["Alice <alice@kestiva.test>"])", "[]", "See the attached report for the quarter.");
    ASSERT_TRUE(db().Exec("UPDATE emails SET has_attachment = 1, attachment_metadata = ? WHERE id = ?",
                          {std::string(R"([{"filename":"report.pdf","mime_type":"application/pdf","size":48000,)"
                                       R"("part_num":"2","encoding":"base64"}])"),
                           id}));
  }
  // Only file3, opened below as "Report 3", gets the long name and address. The row check runs
  // over it as well, so a long name must not make its row taller either.
  ASSERT_TRUE(db().Exec("UPDATE emails SET sender_name = ?, sender_email = ? WHERE id = 'file3'",
                        {std::string("Bartholomew Alexander Fitzgerald-Montgomery of the Quarterly Finance Committee"),
                         std::string("bartholomew.fitzgerald-montgomery.finance-committee@very-long-department.example.com")}));
  StartPageOn(db_, group_);
  // Rows without a clip are left out and four with one are waited for. spill is the lowest edge of
  // a row's children minus the row's own lower edge: negative means they end inside it. The half
  // pixels in clipInLine allow for fractions in the layout.
  Json rows = WaitFor(R"JS(
    const rows = [...document.querySelectorAll('.scroller .row')].filter((r) => r.querySelector('.clip'));
    if (rows.length < 4) return null;
    return rows.map((r) => {
      const box = r.getBoundingClientRect();
      const bottom = Math.max(...[...r.children].map((c) => c.getBoundingClientRect().bottom));
      const line1 = r.querySelector('.line1').getBoundingClientRect();
      const clip = r.querySelector('.clip').getBoundingClientRect();
      return { height: Math.round(box.height), spill: Math.round(bottom - box.bottom),
               clipInLine: clip.top >= line1.top - 0.5 && clip.bottom <= line1.bottom + 0.5 };
    });)JS");
  ASSERT_TRUE(rows.is_array()) << rows;
  for (const Json& r : rows) {
    EXPECT_EQ(r["height"], 72) << r;
    // At least 4 px must stay free at the bottom: in a row of 72 px the text ends at 68 or higher.
    EXPECT_LE(r["spill"].get<int>(), -4) << "the row's text reaches its lower edge: " << r;
    EXPECT_EQ(r["clipInLine"], true) << r;
  }
  pagetest::Snapshot("list-rows-with-files");

  Open("Report 3");
  // Gives the reader 420 px, too little for the long name and the date side by side, so one of
  // them has to give way.
  ASSERT_TRUE(Eval("document.querySelector('.panes').style.gridTemplateColumns = '220px 360px 420px'; return true;"));
  // overlap is the name's right edge minus the date's left edge, so zero or less means they do not
  // meet. A lineHeight of "normal" parses to NaN, and the date's own height is used instead. With
  // a line of 20 px the header may be 34 px high, which leaves room for one line but not for two
  // at 40.
  Json header = WaitFor(R"JS(
    const h = document.querySelector('.reader .message.open header');
    const from = h?.querySelector('.from-line'), time = h?.querySelector('time');
    if (!from || !time || !time.textContent) return null;
    const f = from.getBoundingClientRect(), t = time.getBoundingClientRect(), r = h.getBoundingClientRect();
    const line = parseFloat(getComputedStyle(time).lineHeight) || t.height;
    return { overlap: Math.round(f.right - t.left), timeCut: time.scrollWidth > time.clientWidth + 1,
             oneLine: r.height <= line * 1.6 + 2, sameLine: Math.abs(f.top - t.top) < line,
             inside: t.right <= r.right + 0.5 };)JS");
  ASSERT_TRUE(header.is_object()) << header;
  EXPECT_LE(header["overlap"].get<int>(), 0) << header;
  EXPECT_EQ(header["timeCut"], false) << header;
  EXPECT_EQ(header["oneLine"], true) << header;
  EXPECT_EQ(header["sameLine"], true) << header;
  EXPECT_EQ(header["inside"], true) << header;
  pagetest::Snapshot("reader-header-long-name");
}

// Adds a small web server on this machine that serves one picture and counts requests, so a test
// can tell whether a picture was fetched and how often.
class RemoteImagesPageTest : public ReaderPageTest {
 protected:
  void SetUp() override {
    ReaderPageTest::SetUp();
    // The picture's address is a loopback one, which the network guard has to let through for the
    // back end to fetch it. The setting is not tied to this fixture, so TearDown turns it off
    // again.
    netguard::SetAllowPrivateForTesting(true);
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      // Counted before the path is looked at, so a request for something else than the picture
      // also shows up in the tests' counts.
      hits_.fetch_add(1);
      if (r.path != "/pixel.gif") return w.SetStatus(404);
      w.SetHeader("Content-Type", "image/gif");
      Ignore(w.Write(kGIF));
    });
    ASSERT_OK(s);
    server_ = std::move(*s);
  }
  void TearDown() override {
    // The server is stopped first because its handler uses hits_ through this; no request should
    // still be running when the fixture goes away.
    Ignore(server_->Stop(std::chrono::seconds(2)));
    netguard::SetAllowPrivateForTesting(false);
    ReaderPageTest::TearDown();
  }
  std::unique_ptr<net::HttpServer> server_;
  // Atomic because the server's handler raises it while the test reads it.
  std::atomic<int> hits_{0};
};

TEST_F(RemoteImagesPageTest, TheReaderSaysRemoteImagesAreNotShownAndShowsThemOnce) {
  // The server was started without a fixed port, so the address is put together from the one it
  // got.
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/pixel.gif";
  Message("pic", "With a picture", "2024-03-01T10:00:00Z", "<p>Look:</p><img id=\"pic\" src=\"" + url + "\">");
  StartPageOn(db_, group_);
  Open("With a picture");
  // complete is true for a blocked picture as well, so the natural width tells the two apart: 0
  // for nothing drawn, 1 for the 1x1 GIF. Fifteen characters of the source are just enough for
  // "data:image/gif;".
  const std::string image =
      "const d = document.querySelector('.reader iframe.mail-frame')?.contentDocument;"
      "const img = d?.getElementById('pic'); if (!img || !img.complete) return null;"
      "return { src: img.getAttribute('src').slice(0, 15), width: img.naturalWidth };";
  EXPECT_EQ(WaitFor("return document.querySelector('.reader .remote-images span')?.textContent ?? null;"),
            "Remote images are not shown.");
  Json blocked = WaitFor(image);
  EXPECT_EQ(blocked["width"], 0) << blocked;
  EXPECT_EQ(hits_.load(), 0) << "the page reached the image's server by itself";

  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.reader .remote-images button')]"
                    "  .find((x) => x.textContent === 'Show once'); if (!b) return null; b.click(); return true;"),
            true);
  // Waits for the width of 1, because right after the click the frame with the blocked picture may
  // still be there.
  Json shown = WaitFor("const m = (() => {" + image + "})(); return m && m.width === 1 ? m : null;");
  ASSERT_TRUE(shown.is_object()) << "the picture never showed";
  // The page gets the picture inside the message as a data URL and does not load it from the
  // address itself, so the one request counted below is the back end's.
  EXPECT_EQ(shown["src"], "data:image/gif;");
  EXPECT_EQ(hits_.load(), 1) << "the back end fetched it once";
  // If the script fails, value_or gives a null, which is not equal to false, so a failed look
  // cannot pass for a banner that has gone.
  EXPECT_EQ(Eval("return !!document.querySelector('.reader .remote-images');").value_or(Json()), false);

  // Once: opened again, the message is blocked again.
  ASSERT_TRUE(Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
                   "return true;"));
  Open("With a picture");
  EXPECT_EQ(WaitFor("return document.querySelector('.reader .remote-images button')?.textContent ?? null;"),
            "Show once");
}

// The mail server as the content service meets it through its connection
// pool: bodies (held until the fetch is cancelled when the test says so),
// the envelope with its Cc and references, flags and the raw source. It
// counts what reaches it.
struct ServerScript {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool hold_bodies = false;
  std::vector<std::string> bodies_asked;  // provider ids, in order
  // bodies_held goes up when a fetch starts to wait and bodies_cancelled when it stops waiting,
  // whatever the reason. When the two are equal, no fetch is waiting at the server.
  int bodies_held = 0, bodies_cancelled = 0;
  int envelopes_asked = 0;
};

// The factory makes one for each connection asked for. They share one ServerScript, so the counts
// cover them together, while closed_ belongs to the single connection. Calls not overridden here
// stay as the base class has them.
class ScriptedServer final : public mailprovider::testing::UnsupportedProvider {
 public:
  explicit ScriptedServer(std::shared_ptr<ServerScript> s) : s_(std::move(s)) {}
  Error Connect(const Context&) override { return {}; }
  Error Ping(const Context&) override { return {}; }
  // Ends a fetch held on this connection: closed_ is set under the lock that the waiting fetch
  // checks it with, and the wake-up spares it the rest of its 20 ms.
  Error Close() override {
    std::lock_guard lk(s_->mu);
    closed_ = true;
    s_->cv.notify_all();
    return {};
  }
  Result<mailprovider::MessageBody> FetchBody(const Context& ctx, const std::string&, const std::string& id) override {
    // A unique_lock, since the wait below has to give up the mutex while it sleeps. Otherwise
    // neither Close() nor a test reading the counts could get in during a held fetch.
    std::unique_lock lk(s_->mu);
    s_->bodies_asked.push_back(id);
    // Wakes a test sitting in Until(), which waits on the same condition variable.
    s_->cv.notify_all();
    if (s_->hold_bodies) {
      ++s_->bodies_held;
      s_->cv.notify_all();
      // The fetch ends when its context is cancelled or its connection is
      // closed under it; the context has no way to wake this wait, so it is
      // looked at again and again.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      // hold_bodies is not part of this condition, so clearing it does not free a fetch that is
      // already waiting, it just keeps later ones from being held. A waiting fetch ends by
      // Close(), by its context or after 90 seconds.
      while (!closed_ && !ctx.Done() && std::chrono::steady_clock::now() < until) {
        s_->cv.wait_for(lk, std::chrono::milliseconds(20));
      }
      ++s_->bodies_cancelled;
      s_->cv.notify_all();
      // A fetch that was held fails in each of these cases and does not deliver a body late.
      return Fail(Error::New("connection closed while held"));
    }
    mailprovider::MessageBody b;
    // The id in the text lets a test tell whose body it is looking at, both in the page and in the
    // database.
    b.Plain = "Fetched ahead: " + id;
    return b;
  }
  std::vector<mailprovider::ProviderMessage> FetchByMessageIDs(const Context&, const std::string&,
                                                               const std::vector<std::string>& ids,
                                                               Error*) override {
    std::lock_guard lk(s_->mu);
    // Counts calls, not messages: a call for several ids adds one.
    ++s_->envelopes_asked;
    std::vector<mailprovider::ProviderMessage> out;
    for (const auto& id : ids) {
      mailprovider::ProviderMessage m;
      m.MessageID = id;
      m.Cc = {"Dan Dale <dan@example.com>"};
      m.References = {"root@example.com"};
      out.push_back(std::move(m));
    }
    return out;
  }
  // The same answer for whatever ids are asked for. The first two values are what the details view
  // shows as Read and Flagged.
  Result<std::map<std::string, mailprovider::MessageFlags>> FetchFlags(const Context&, const std::string&,
                                                                      const std::vector<std::string>& ids) override {
    std::map<std::string, mailprovider::MessageFlags> out;
    for (const auto& id : ids) out[id] = mailprovider::MessageFlags{true, true, 0};
    return out;
  }
  // The subject differs from the one stored for the message, so a test can see that the source
  // came from the server and not from the database.
  Result<std::string> FetchRawSource(const Context&, const std::string&, const std::string&) override {
    return std::string("From: Bea Brook <bea@example.com>\r\nSubject: Seen from the server\r\n\r\nRaw words\r\n");
  }

 private:
  std::shared_ptr<ServerScript> s_;
  bool closed_ = false;  // guarded by s_->mu
};

// The reader with a mail server behind the content service.
class ReaderServerPageTest : public ReaderPageTest {
 protected:
  void SetUp() override {
    ReaderPageTest::SetUp();
    // Shared, because the factory and the servers it makes hold on to the script and may be let go
    // later than the fixture.
    script_ = std::make_shared<ServerScript>();
    services::sync::ConnPoolOptions opts;
    opts.start_reaper = false;
    pool_ = services::sync::ConnPool::NewConnPool(db_, std::move(opts));
    auto script = script_;
    // Captures the shared pointer by value and not the fixture. The account id is ignored:
    // whichever account connects meets the same script.
    auto factory = [script](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(std::make_unique<ScriptedServer>(script));
    };
    pool_->SetProviderFactory(factory);
    // Both ways to a connection, the pool and the service's own factory, lead to the same scripted
    // server, so no call can try to reach a real one.
    g_content.Pool = pool_;
    g_content.NewProvider = factory;
    // Reaches only the rows present at this point. Messages that a test adds later need
    // ProviderIDs() after them.
    ASSERT_TRUE(db().Exec("UPDATE emails SET provider_message_id = '1:' || uid"));
  }
  void TearDown() override {
    {
      // The flag is cleared first, so a fetch that starts during the clean-up is answered at once.
      // The service then drops its reference to the pool, and Close() goes through the one kept in
      // pool_. The base fixture comes last, since the pool was made on its database.
      std::lock_guard lk(script_->mu);
      script_->hold_bodies = false;
    }
    script_->cv.notify_all();
    g_content.Pool.reset();
    g_content.NewProvider = nullptr;
    pool_->Close();
    ReaderPageTest::TearDown();
  }
  // Waits for the server's state; the page acts on its own thread.
  template <class Pred>
  bool Until(Pred pred) {
    // The predicate runs with the script's mutex held, so it must not lock it again. The 60
    // seconds are shorter than the 90 a held fetch may last, so when the wait starts soon after
    // the fetch, a hold that merely runs out is not taken for a cancelled one.
    std::unique_lock lk(script_->mu);
    return script_->cv.wait_for(lk, std::chrono::seconds(60), [&] { return pred(*script_); });
  }
  // Builds the server's id from the uid, so uid 7 becomes "1:7". Rows that already had theirs get
  // the same value again, which makes it harmless to call this more than once.
  void ProviderIDs() { ASSERT_TRUE(db().Exec("UPDATE emails SET provider_message_id = '1:' || uid")); }

  std::shared_ptr<ServerScript> script_;
  std::shared_ptr<services::sync::ConnPool> pool_;
};

// Opening a conversation fetches the bodies of its older messages ahead,
// newest first, so that expanding one shows it without a wait; leaving the
// conversation cancels a fetch still running.
TEST_F(ReaderServerPageTest, TheOlderMessagesOfAThreadAreFetchedAheadAndLeavingCancelsTheFetch) {
  Message("t1", "Long thread", "2024-03-01T10:00:00Z", "", "", 0, "t-long");
  Message("t2", "Long thread", "2024-03-02T10:00:00Z", "", "", 0, "t-long");
  // The newest message has its words stored, so opening the conversation asks for nothing on its
  // behalf, and the requests counted are those for t1 and t2.
  Message("t3", "Long thread", "2024-03-03T10:00:00Z", "", "The newest words.", 0, "t-long");
  ProviderIDs();
  // The uid is given out when the row is stored, so the expected id is read back and not written
  // down here.
  const std::string t1 = "1:" + Text("SELECT uid FROM emails WHERE id = 't1'");
  const std::string t2 = "1:" + Text("SELECT uid FROM emails WHERE id = 't2'");
  StartPageOn(db_, group_);
  Open("Long thread");
  ASSERT_TRUE(Until([](ServerScript& s) { return s.bodies_asked.size() >= 2; })) << "the older bodies were not asked for";
  {
    std::lock_guard lk(script_->mu);
    // The whole list is compared, so a wrong order or an extra request already made would both
    // fail.
    EXPECT_EQ(script_->bodies_asked, (std::vector<std::string>{t2, t1})) << "newest first, each once";
  }
  // Expanded, the older message shows the fetched body at once.
  EXPECT_EQ(WaitFor("const m = document.querySelectorAll('.reader .message')[0]; if (!m) return null;"
                    "if (!m.classList.contains('open')) { m.querySelector('button.from').click(); return null; }"
                    "return m.querySelector('pre.plain')?.textContent ?? null;"),
            "Fetched ahead: " + t1);
  // t2 was not expanded, so its body can only be in the database because of the fetch ahead.
  EXPECT_EQ(Text("SELECT content FROM email_bodies WHERE email_id = 't2'"), "Fetched ahead: " + t2) << "and stored";

  // Opened again with the server holding every body: leaving the
  // conversation ends the fetch that is still waiting.
  Message("u1", "Slow thread", "2024-03-04T10:00:00Z", "", "", 0, "t-slow");
  Message("u2", "Slow thread", "2024-03-05T10:00:00Z", "", "Here.", 0, "t-slow");
  ProviderIDs();
  {
    std::lock_guard lk(script_->mu);
    // Set before the conversation is opened, so that the fetch for u1 is sure to be held.
    script_->hold_bodies = true;
  }
  // These two rows were written behind the running page. The list is served from a cache, so it
  // has to be marked dirty for the new row to appear and Open to find it.
  g_views->MarkAllDirty();
  Open("Slow thread");
  // Closing before the fetch has reached the server would leave nothing to cancel, so the test
  // waits until one is held.
  ASSERT_TRUE(Until([](ServerScript& s) { return s.bodies_held >= 1; })) << "the older body was not asked for";
  Click(".reader .toolbar button[aria-label=Close]");
  // The service may try once more on a fresh connection; that try ends
  // at once too, and nothing is left waiting at the server.
  EXPECT_TRUE(Until([](ServerScript& s) { return s.bodies_cancelled >= 1 && s.bodies_cancelled == s.bodies_held; }))
      << "leaving did not cancel the fetch";
}

// Opening a message whose Cc the sync never read asks the server for its
// envelope once: the Cc recipients then show in the header. Its details
// view sets what this computer stores beside what the server says now.
TEST_F(ReaderServerPageTest, OpeningAMessageFillsItsCcFromTheServerAndItsDetailsShowTheServersView) {
  Message("env", "Envelope later", "2024-03-01T10:00:00Z", "", "Words.", 0, "", R"(["Alice <alice@kestiva.test>"])");
  // Message() stores "[]", which says the message has no Cc. NULL says that nobody has looked yet,
  // and that is what makes the reader ask the server.
  ASSERT_TRUE(db().Exec("UPDATE emails SET cc_addrs = NULL, email_references = NULL WHERE id = 'env'"));
  ProviderIDs();
  StartPageOn(db_, group_);
  Open("Envelope later");
  EXPECT_EQ(WaitFor("const t = document.querySelector('.reader .message.open .to-toggle');"
                    "return t && t.textContent.includes('other') ? t.textContent.replace(/\\s*[▾▴]$/, '') : null;"),
            "to me and one other");
  EXPECT_EQ(Text("SELECT cc_addrs FROM emails WHERE id = 'env'"), R"(["Dan Dale <dan@example.com>"])");
  // The header showed the answer; these two lines check that it was stored as well, which is what
  // makes a second request unnecessary.
  EXPECT_EQ(Text("SELECT email_references FROM emails WHERE id = 'env'"), R"(["root@example.com"])");

  // Opened again, it is not asked for again.
  ASSERT_TRUE(Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
                   "return true;"));
  Open("Envelope later");
  Click(".reader .message.open .message-details");
  // The raw source comes from the server, so its presence is waited for before the fields are
  // read. field looks a name up within one section, so a name used on both sides cannot be mixed
  // up.
  Json details = WaitFor(
      "const d = document.querySelector('.dialog.message-debug'); if (!d || !d.querySelector('.raw-source')) return "
      "null;"
      "const field = (section, name) => [...d.querySelectorAll(`section[aria-label='${section}'] .debug-field`)]"
      "  .find((f) => f.querySelector('dt').textContent === name)?.querySelector('dd').textContent ?? null;"
      "return { subject: field('On this computer', 'Subject'), important: field('On this computer', 'Important'),"
      "  serverRead: field('On the server', 'Read'), flagged: field('On the server', 'Flagged'),"
      "  raw: d.querySelector('.raw-source').textContent };");
  ASSERT_TRUE(details.is_object()) << details;
  EXPECT_EQ(details["subject"], "Envelope later");
  EXPECT_EQ(details["important"], "no");
  // FetchFlags answers true for both, so these come from the server's side of the view.
  EXPECT_EQ(details["serverRead"], "yes");
  EXPECT_EQ(details["flagged"], "yes");
  EXPECT_NE(details["raw"].get<std::string>().find("Subject: Seen from the server"), std::string::npos) << details;
  {
    std::lock_guard lk(script_->mu);
    // Read after two openings and the details view, so neither the second opening nor the details
    // asked for the envelope again.
    EXPECT_EQ(script_->envelopes_asked, 1);
  }
  Click(".dialog.message-debug .dialog-buttons button");
  EXPECT_EQ(WaitFor("return document.querySelector('.dialog.message-debug') ? null : true;"), true);
}

TEST_F(ReaderPageTest, TrashOffersRestoreDeleteForeverAndEmptyTrash) {
  for (const char* id : {"t1", "t2", "t3", "t4"}) {
    // id[1] is the digit in the id: "t4" is dated 2024-03-04, which makes t4 the newest and t1 the
    // oldest.
    Message(id, std::string("Trashed ") + id, std::string("2024-03-0") + id[1] + "T10:00:00Z", "", "gone",
            F("trash"));
  }
  // t1 was trashed by the user from Archive; the others came to Trash from
  // elsewhere.
  ASSERT_TRUE(db().Exec(
      "INSERT INTO email_trash_origins (email_id, folder_id, trashed_at) VALUES ('t1', ?, datetime('now'))",
      {F("archive")}));
  StartPageOn(db_, group_);
  GoTo("Trash");
  Open("Trashed t4");
  Json toolbar = WaitFor(
      "const t = document.querySelector('.reader .toolbar'); if (!t) return null;"
      "return [...t.querySelectorAll('button')].map((b) => b.textContent.trim());");
  // The list is searched as JSON, where each label stands in quotes, so "Trash" matches a button
  // of just that name and not a longer label that contains the word.
  EXPECT_NE(toolbar.dump().find("\"Restore\""), std::string::npos) << toolbar;
  EXPECT_NE(toolbar.dump().find("\"Delete forever\""), std::string::npos) << toolbar;
  EXPECT_EQ(toolbar.dump().find("\"Trash\""), std::string::npos) << toolbar;

  // Restore brings a message back to the inbox,
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.reader .toolbar button')]"
                    "  .find((x) => x.textContent.trim() === 'Restore'); if (!b) return null; b.click(); return true;"),
            true);
  // The row leaving the list and the move in the database are waited for one after the other, so
  // the test does not depend on which happens first. t4 has no entry in email_trash_origins, which
  // is why it goes to the inbox.
  EXPECT_EQ(WaitFor(kRowBy + "return rowBy('Trashed t4') ? null : 'gone';"), "gone");
  EXPECT_TRUE(Settles(
      "the restored message in the inbox",
      [&] { return Text("SELECT f.folder_type FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.id = 't4'"); },
      "inbox"));
  // and a message trashed from Archive back to Archive.
  Open("Trashed t1");
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.reader .toolbar button')]"
                    "  .find((x) => x.textContent.trim() === 'Restore'); if (!b) return null; b.click(); return true;"),
            true);
  EXPECT_EQ(WaitFor(kRowBy + "return rowBy('Trashed t1') ? null : 'gone';"), "gone");
  EXPECT_TRUE(Settles(
      "the restored message back in Archive",
      [&] { return Text("SELECT f.folder_type FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.id = 't1'"); },
      "archive"));

  // Delete forever asks first, then the message is gone from the window and
  // queued to go on the server; its row stays hidden until the server has
  // deleted it, so that a deletion the server refuses shows it again.
  EXPECT_EQ(WaitFor(kRowBy + "const row = rowBy('Trashed t3'); if (!row) return null;"
                             "row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true,"
                             "  clientX: 60, clientY: 120 })); return true;"),
            true);
  Click("[role=menu] [data-action=deleteforever]");
  EXPECT_NE(WaitFor("return document.querySelector('[role=dialog] h3')?.textContent ?? null;").dump().find("forever"),
            std::string::npos);
  // Read while the dialog is open: asking for the deletion has not yet removed the row.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM emails WHERE id = 't3'"), "1") << "nothing goes before the user says so";
  Click("[role=dialog] button.primary");
  EXPECT_EQ(WaitFor(kRowBy + "return rowBy('Trashed t3') ? null : 'gone';"), "gone");
  // Looks at is_deleted, not at whether the row exists, because the row stays until the server has
  // done its part.
  EXPECT_TRUE(Settles("the message deleted forever gone",
                      [&] { return Text("SELECT COUNT(*) FROM emails WHERE id = 't3' AND is_deleted = 0"); }, "0"));
  EXPECT_EQ(Text("SELECT kind FROM operations WHERE email_id = 't3'"), "delete");

  // The list read again (another place and back) does not bring either of
  // them back once the cached lists were rebuilt.
  GoTo("Archive");
  GoTo("Trash");
  // t2 has to be there too. Without that a list that is not drawn yet, with no rows at all, would
  // pass as one from which t3 and t4 are gone.
  EXPECT_EQ(WaitFor(kRowBy + "return rowBy('Trashed t2') && !rowBy('Trashed t3') && !rowBy('Trashed t4') ? true : null;"),
            true);

  // Empty trash, after its confirmation, deletes the rest.
  Click(".list-head button.danger");
  Click("[role=dialog] button.primary");
  EXPECT_EQ(WaitFor("return document.querySelector('.list .empty')?.textContent ?? null;"), "No conversations here.");
  EXPECT_TRUE(Settles(
      "the trash emptied",
      [&] {
        return Text("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE f.folder_type = 'trash' "
                    "AND e.is_deleted = 0");
      },
      "0"));
  // One for t3, deleted by itself, and one for t2, the only message left when the trash was
  // emptied. The restored t1 and t4 add none.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM operations WHERE kind = 'delete'"), "2");
}

TEST_F(ReaderPageTest, SentNamesTheRecipientsAndTheListAndReaderShowTheirDetails) {
  Message("out", "Minutes", "2024-03-02T10:00:00Z", "", "Attached.", F("sent"), "",
          R"(["Bea Brook <bea@example.com>"])", R"(["carl@example.com"])");
  Message("file", "The report", "2024-03-01T10:00:00Z", "", "See the file.");
  // The server counts the file's base64 form: 168,152 bytes for 120 KB.
  ASSERT_TRUE(db().Exec(
      "UPDATE emails SET has_attachment = 1, attachment_metadata = ? WHERE id = 'file'",
      {std::string(
          R"([{"filename":"report.pdf","mime_type":"application/pdf","size":168152,"part_num":"2","encoding":"base64"}])")}));
  StartPageOn(db_, group_);
  EXPECT_EQ(WaitFor("return document.querySelector('.reader .placeholder')?.textContent ?? null;"),
            "Select a conversation to read it here.");
  Json clip = WaitFor(kRowBy +
                      "const r = rowBy('The report'); const c = r?.querySelector('.clip'); if (!c) return null;"
                      "return { text: c.textContent, icon: !!c.querySelector('svg') };");
  // The marker is a drawn icon without text, so a character used in its place would fail here.
  EXPECT_EQ(clip, Json::parse(R"({"text": "", "icon": true})"));
  Open("The report");
  // 120 KB are 122,880 bytes, in base64 163,840 characters. Broken into lines of 76 that makes
  // 2,156 lines with two more bytes each, 4,312 together, and so 168,152. The reader works back
  // from there; the stored number shown as it is would read about 164 KB.
  EXPECT_EQ(WaitFor("return document.querySelector('.reader .attachment .size')?.textContent ?? null;"), "120 KB");

  GoTo("Sent");
  EXPECT_EQ(WaitFor(kRowBy + "return rowBy('Minutes')?.querySelector('.who')?.textContent ?? null;"),
            "To: Bea Brook, carl@example.com");
}

TEST_F(ReaderPageTest, TheSyncProgressLineGoesWhenThePassIsDone) {
  StartPageOn(db_, group_);
  WaitFor("return document.querySelector('.panes') ? true : null;");
  // The account id has to be that of the fixture's account; the index and total are what the line
  // shows as "1 of 6".
  const std::string progress = "{\"account_id\": " + std::to_string(account_) +
                               ", \"folder_index\": 1, \"folder_total\": 6, \"folder_name\": \"INBOX\", "
                               "\"messages_so_far\": 40}";
  const std::string line = "return document.querySelector('.banners .progress-line')?.textContent ?? null;";
  pagetest::g_app->Emit("extend:progress", progress);
  Json shown = WaitFor(line);
  EXPECT_NE(shown.dump().find("INBOX (1 of 6)"), std::string::npos) << shown;
  // The sync status says nothing runs any more: the line goes.
  pagetest::g_app->Emit("sync:active", R"({"running": false, "label": "Checking for mail…", "accounts": []})");
  // The other way round from the usual wait: as long as the line is there the script returns null
  // and is run again.
  EXPECT_EQ(WaitFor("return document.querySelector('.banners .progress-line') ? null : 'gone';"), "gone");
  // The first sync's end, in the words the sync engine uses.
  pagetest::g_app->Emit("extend:progress", progress);
  WaitFor(line);
  pagetest::g_app->Emit("accounts:changed",
                        "{\"reason\": \"onboarded\", \"accountId\": " + std::to_string(account_) + "}");
  EXPECT_EQ(WaitFor("return document.querySelector('.banners .progress-line') ? null : 'gone';"), "gone");
}

TEST_F(ReaderPageTest, KeysWriteAndAnswerAndTheTitleBarCarriesTheWindowButtons) {
  Message("ask", "A question", "2024-03-01T10:00:00Z", "", "Can you come?", 0, "", R"(["alice@kestiva.test"])");
  StartPageOn(db_, group_);
  // Sends the key to whatever holds the focus, as a keyboard would, and lets it bubble up to
  // handlers for the whole window. What the key does therefore depends on the focus at that
  // moment.
  auto press = [&](const std::string& key, bool ctrl = false) {
    ASSERT_TRUE(Eval("(document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: " +
                     Quoted(key) + ", ctrlKey: " + (ctrl ? "true" : "false") +
                     ", bubbles: true, cancelable: true })); return true;"));
  };
  // The composers' labels once there are `n`, and the newest holds the
  // keyboard: a composer takes the focus a moment after it is drawn, so a
  // blur before that would be undone and the next key typed into it.
  auto opened = [&](size_t n) {
    return WaitFor("const all = [...document.querySelectorAll('.composer')];"
                   "if (all.length !== " + std::to_string(n) + " || !all[all.length - 1].contains(document.activeElement))"
                   "  return null;"
                   "return all.map((c) => c.getAttribute('aria-label'));");
  };
  WaitFor(kRowBy + "return rowBy('A question') ? true : null;");
  // A plain letter belongs to the field that has the focus, so the focus is taken away first. The
  // same goes for "r" and "f" below, where the composer just opened holds it.
  ASSERT_TRUE(Eval("document.activeElement?.blur(); return true;"));
  press("c");
  EXPECT_EQ(opened(1), Json::array({"New message"}));
  // Ctrl+N works from a field too.
  ASSERT_TRUE(Eval("document.querySelector('input[type=search]').focus(); return true;"));
  press("n", true);
  EXPECT_EQ(opened(2), Json::array({"New message", "New message"}));

  Open("A question");
  ASSERT_TRUE(Eval("document.activeElement?.blur(); return true;"));
  // One after the other: a reply's composer waits for its quote, so keys
  // pressed together may open the two in either order.
  press("r");
  // Called just to wait for the third composer; the labels and their order are checked once after
  // the fourth.
  opened(3);
  ASSERT_TRUE(Eval("document.activeElement?.blur(); return true;"));
  press("f");
  EXPECT_EQ(opened(4), Json::array({"New message", "New message", "Reply", "Forward"}));

  Json bar = WaitFor(
      "const t = document.querySelector('.titlebar'); if (!t) return null;"
      "return { drag: t.hasAttribute('data-kestiva-drag'),"
      "  buttons: [...t.querySelectorAll('.window-buttons button')].map((b) => b.getAttribute('aria-label')) };");
  EXPECT_EQ(bar, Json::parse(R"({"drag": true, "buttons": ["Minimise", "Maximise or restore", "Close"]})"));
  // The counter goes on through the whole run, so the test looks for one more than before and not
  // for a fixed number.
  const int before = pagetest::g_close_requests.load();
  Click(".titlebar .window-buttons .win-close");
  // The click travels from the page to the window, so the request may arrive a little after the
  // click has returned.
  EXPECT_TRUE(Eventually([&] { return pagetest::g_close_requests.load() == before + 1; }))
      << "the Close button did not reach the window";
}

TEST_F(ReaderPageTest, ANewPasswordInSettingsIsCheckedAndARefusalExplained) {
  // The account's server: a loopback port where nothing listens.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one. getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Closed without ever listening, so a connection to this port is refused at once and the test
  // need not wait for a time-out.
  close(fd);
  // The port comes in network byte order and ntohs turns it into the plain number that the account
  // stores.
  ASSERT_TRUE(db().Exec("UPDATE accounts SET imap_host = '127.0.0.1', imap_port = ?, auth_method = 'password' WHERE id = ?",
                        {int64_t(ntohs(a.sin_port)), account_}));
  // Without this the guard could stop the loopback address before a connection is tried, and the
  // message would be another one. Up to the line that turns it off again there are only EXPECTs,
  // which do not leave the test early.
  netguard::SetAllowPrivateForTesting(true);
  StartPageOn(db_, group_);
  Click("button.open-settings");
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.settings-nav button')].find((x) => x.textContent === "
                    "'Accounts'); if (!b) return null; b.click(); return true;"),
            true);
  EXPECT_EQ(WaitFor("const li = document.querySelector('li.account-item[aria-label=\"alice@kestiva.test\"]');"
                    "const b = li && [...li.querySelectorAll('button')].find((x) => x.textContent === 'Details');"
                    "if (!b) return null; b.click(); return true;"),
            true);
  // Setting value from a script fires no event, so the input event is sent by hand; that is how
  // the form learns that something was typed.
  EXPECT_EQ(WaitFor("const f = document.querySelector('form.new-password'); const i = f?.querySelector('input');"
                    "if (!i) return null; i.focus(); i.value = 'fresh-secret';"
                    "i.dispatchEvent(new Event('input', { bubbles: true })); return true;"),
            true);
  // The button is disabled until the form has taken in the password. A click before that would do
  // nothing, so it is waited for.
  EXPECT_EQ(WaitFor("const b = document.querySelector('form.new-password button[type=submit]');"
                    "if (!b || b.disabled) return null; b.click(); return true;"),
            true);
  Json shown = WaitFor(
      "const b = document.querySelector('form.new-password .error-box'); if (!b) return null;"
      "return { text: b.querySelector('p.error').textContent, raw: b.querySelector('details code')?.textContent ?? '' };");
  netguard::SetAllowPrivateForTesting(false);
  ASSERT_TRUE(shown.is_object()) << shown;
  // The sentence is for the user and names what to check; the system's own words, with "refused"
  // in them, are kept in the details below it.
  EXPECT_EQ(shown["text"], "Nothing answers at that IMAP server and port. Check the IMAP server and port.");
  EXPECT_NE(shown["raw"].get<std::string>().find("refused"), std::string::npos) << shown;
  EXPECT_EQ(Text("SELECT COUNT(*) FROM account_credentials WHERE account_id = " + std::to_string(account_) +
                 " AND password_encrypted IS NOT NULL"),
            "0")
      << "a password that was not proven is not stored";
}

// The main screens at 1400x900 in both themes, kept under the build folder
// for a person to look at; nothing compares them.
TEST_F(ReaderPageTest, ScreenshotsOfTheMainScreensInBothThemes) {
  // GTK may be used only on its own thread, and a test runs beside it, so these calls are handed
  // over and waited for.
  pagetest::g_app->InvokeSync([] {
    GtkWindow* win = GTK_WINDOW(pagetest::g_app->Window());
    // A maximised window keeps the size of the screen, so it has to be let go before the new size
    // can take effect.
    gtk_window_unmaximize(win);
    gtk_window_set_default_size(win, 1400, 900);
  });
  Message("news", "Spring newsletter", "2024-03-03T10:00:00Z",
          "<h1 style=\"color:#234\">Spring at the lighthouse</h1><p>The lamps are lit again.</p>"
          "<table><tr><td style=\"background:#eef\">Tours</td><td>Daily at ten</td></tr></table>");
  ASSERT_TRUE(db().Exec("UPDATE emails SET has_attachment = 1, attachment_metadata = ? WHERE id = 'news'",
                        {std::string(R"([{"filename":"programme.pdf","mime_type":"application/pdf","size":48000,)"
                                     R"("part_num":"2","encoding":"base64"}])")}));
  Message("note", "Lunch on Friday", "2024-03-02T10:00:00Z", "", "Shall we meet at noon?");
  std::filesystem::create_directories(dir_.path() + "/first-run");
  // A second database with no account in it, so that the page opens on the form for the first
  // account.
  auto empty = db::OpenMailDatabase(dir_.path() + "/first-run");
  ASSERT_TRUE(empty) << empty.error().Message();
  std::vector<std::string> shots;
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    // The theme is stored per database and the page reads it from the one it runs on, so both need
    // it.
    ASSERT_OK(db::SetUserSetting(db(), "global", "window_theme", theme));
    ASSERT_OK(db::SetUserSetting(**empty, "global", "window_theme", theme));
    const std::string t = theme;
    StartPageOn(*empty, 0);
    // Checks the theme as well as the form. In the second round this keeps a picture from being
    // taken before the window has turned dark.
    WaitFor("return document.querySelector('form.add-account') && document.documentElement.dataset.theme === " +
            Quoted(t) + " ? true : null;");
    shots.push_back(pagetest::Snapshot("first-run-" + t));
    StartPageOn(db_, group_);
    WaitFor(kRowBy + "return rowBy('Spring newsletter') && document.documentElement.dataset.theme === " + Quoted(t) +
            " ? true : null;");
    shots.push_back(pagetest::Snapshot("inbox-" + t));
    Open("Spring newsletter");
    // The frame's document and the attachment list are drawn separately, and the picture should
    // have both.
    WaitFor("const d = document.querySelector('.reader iframe.mail-frame')?.contentDocument;"
            "return d?.querySelector('h1') && document.querySelector('.reader .attachment') ? true : null;");
    shots.push_back(pagetest::Snapshot("reader-" + t));
    Click(".titlebar .compose-buttons button.primary");
    WaitFor("return document.querySelector('.composer .editor-text') ? true : null;");
    shots.push_back(pagetest::Snapshot("composer-" + t));
    Click(".titlebar .open-settings");
    WaitFor("return document.querySelector('.settings') ? true : null;");
    shots.push_back(pagetest::Snapshot("settings-" + t));
  }
  // file_size throws if a picture was not written; the limit catches one that was written but
  // holds next to nothing.
  for (const std::string& path : shots) EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kestiva::services::ingest::InstallStoreHooks();
  kestiva::pagetest::PageExtras extras;
  // Runs when the harness ties the back end to the page. UseDatabase has to come first: before it
  // g_mailbox is empty and there is no object to take the address of.
  extras.bind = [](kestiva::desktop::BoundServices& bound, const std::shared_ptr<kestiva::db::Database>& database) {
    kestiva::UseDatabase(database);
    // The cached lists' flusher, as the program runs it: dirty lists are
    // rebuilt within a second or two.
    kestiva::pagetest::g_views->Start(kestiva::Context::Background());
    bound.mailbox = &*kestiva::g_mailbox;
    bound.content = &kestiva::g_content;
  };
  // The same function serves for a change of database, so a page started on another one gets its
  // services moved over as well.
  extras.use_database = kestiva::UseDatabase;
  // Destroys the mailbox here and not at exit, where its order against globals of other source
  // files, such as the views its callback uses, is not fixed.
  extras.shutdown = [] { kestiva::g_mailbox.reset(); };
  return kestiva::pagetest::RunPageTests("frontend_reader_test", std::move(extras));
}

// The reader in the real window (see page_harness.h) with messages that are
// large or awkward in shape: a plain text of several megabytes, a message
// whose many text parts are attachments (fetched from a real Dovecot through
// the IMAP provider, as an open does), a subject of thousands of characters,
// an HTML table far wider than the pane; and the keyboard's way from the
// search box to its hits.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/messages/bodies.h"
#include "core/db/records/records.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/mailprovider/imap/provider.h"
#include "core/services/content/content_service.h"
#include "core/services/content/reader_body.h"
#include "core/services/ingest/bodies.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/search/search.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/frame_watch.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::Eval;
using pagetest::kRowBy;
using pagetest::Quoted;
using pagetest::StartPageOn;
using pagetest::WaitFor;

class PageEmitter final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (pagetest::g_app) pagetest::g_app->Emit(name, payload.dump());
  }
  bool IsAppFocused() const override { return true; }
};

PageEmitter g_emitter;
services::content::ContentService g_content;
std::optional<services::mailbox::MailboxActions> g_mailbox;
std::optional<services::search::SearchService> g_search;

void UseDatabase(const std::shared_ptr<db::Database>& database) {
  g_content.DB = database;
  services::mailbox::Options m;
  m.db = database;
  m.events = &g_emitter;
  m.mark_views_dirty = [](const std::vector<int64_t>&) { pagetest::g_views->MarkAllDirty(); };
  g_mailbox.emplace(std::move(m));
  services::search::Options o;
  o.db = database;
  g_search.emplace(std::move(o));
}

// Screenshots a person looks at: the harness's folder, and the folder the
// run names in KESTIVA_READER_SHOTS when set.
void Shot(const std::string& name) {
  const std::string path = pagetest::Snapshot(name);
  if (const char* dir = std::getenv("KESTIVA_READER_SHOTS"); dir && *dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(path, std::string(dir) + "/" + name + ".png",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

class ReaderSizesTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    ASSERT_TRUE(db().Exec("UPDATE accounts SET email = 'alice@kestiva.test' WHERE id = ?", {account_}));
  }

  void Message(const std::string& id, const std::string& subject, const std::string& ts, const std::string& html,
               const std::string& plain) {
    db::Msg m;
    m.id = id;
    m.subject = subject;
    m.ts = ts;
    m.sender = "bea@example.com";
    m.sender_name = "Bea Brook";
    m.thread_id = "t-" + id;
    Put(m);
    ASSERT_TRUE(db().Exec("UPDATE emails SET to_addrs = ?, cc_addrs = '[]' WHERE id = ?",
                          {std::string(R"(["Alice <alice@kestiva.test>"])"), id}));
    ASSERT_OK(db::UpdateEmailBody(db(), id, plain, html));
  }

  // Opens a new message of this HTML and, once its frame has loaded and
  // holds the element of id `marker`, answers what `probe` returns (script
  // that sees the frame as f and its document as d).
  Json OpenHTMLAndProbeItsFrame(const std::string& id, const std::string& subject, const std::string& html,
                                const std::string& marker, const std::string& probe) {
    Message(id, subject, "2024-03-01T10:00:00Z", html, "");
    StartPageOn(db_, group_);
    Open(subject);
    return WaitFor("const f = document.querySelector('.reader iframe.mail-frame'); const d = f?.contentDocument;"
                   "if (!d || d.readyState !== 'complete' || !d.getElementById(" +
                   Quoted(marker) + ") || f.offsetHeight < 60) return null;" + probe);
  }

  void Open(const std::string& subject) {
    EXPECT_EQ(WaitFor(kRowBy + "const r = rowBy(" + Quoted(subject) + "); if (!r) return null; r.click(); return true;"),
              true)
        << subject;
  }
};

// A text of 5 MB comes a part at a time: the window keeps drawing frames
// while it opens, the first lines show at once, and the rest is there to
// read, laid out only where the reader is.
TEST_F(ReaderSizesTest, AFiveMegabytePlainTextOpensWithoutFreezingTheWindow) {
  std::string text;
  text.reserve(5 << 20);
  for (int i = 0; text.size() < (5u << 20); ++i) {
    text += "Line " + std::to_string(i) + " of the server's log: request served in 12 ms from https://example.com/p/" +
            std::to_string(i) + "\n";
  }
  const std::string last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  Message("huge", "The whole log", "2024-03-01T10:00:00Z", "", text);
  Message("small", "A short note", "2024-02-01T10:00:00Z", "", "Just this.");
  StartPageOn(db_, group_);
  WaitFor(kRowBy + "return rowBy('The whole log') ? true : null;");
  ASSERT_EQ(Eval(e2e::kWatchFrames).value_or(Json()), true);
  Open("The whole log");
  Json first = WaitFor(R"JS(
    const m = document.querySelector('.reader .message.open'); const p = m?.querySelector('pre.plain');
    const more = m?.querySelector('button.show-rest');
    if (!p || !p.textContent.startsWith('Line 0 of') || !more) return null;
    return { length: p.textContent.length, more: more.textContent };)JS");
  // Some frames after the text is in, so that its layout has been drawn.
  WaitFor(e2e::FramesDrawn(20));
  Json frames = Eval(e2e::kStopFrames).value_or(Json());
  ASSERT_TRUE(frames.is_object()) << frames;
  std::printf("5 MB plain text: longest gap between frames while opening: %d ms over %d frames\n",
              frames["max"].get<int>(), frames["frames"].get<int>());
  Shot("reader-5mb-text");
  // A responsiveness bound, generous for a loaded machine: before, one
  // frame waited about five seconds for the whole text's layout.
  EXPECT_LT(frames["max"].get<int>(), 1500) << frames;
  // Its first part, and the rest offered.
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_LE(first["length"].get<size_t>(), services::content::ReaderBodies::kPartBytes);
  const size_t rest = text.size() - first["length"].get<size_t>();
  char more[64];
  std::snprintf(more, sizeof more, "Show the rest (%.1f MB more)", rest / (1024.0 * 1024.0));
  EXPECT_EQ(first["more"], more);

  // The whole text is there for the reader who asks for it, a part at a
  // time, and it too comes without a long frame: its end, scrolled to, is
  // laid out, and the parts far from the view are not.
  ASSERT_EQ(Eval(e2e::kWatchFrames).value_or(Json()), true);
  ASSERT_TRUE(Eval("document.querySelector('.reader .message.open button.show-rest').click(); return true;"));
  Json parts = WaitFor(
      "const m = document.querySelector('.reader .message.open');"
      "return m.querySelector('p.loading') || !m.querySelector('.mail-part') ? null :"
      "  m.querySelectorAll('.mail-part').length + 1;");
  ASSERT_TRUE(parts.is_number()) << parts;
  EXPECT_GT(parts.get<int>(), 40);
  Json end = WaitFor(R"JS(
    const pane = document.querySelector('.reader-body'); pane.scrollTop = pane.scrollHeight;
    const slots = pane.querySelectorAll('.message.open .mail-part');
    const last = slots[slots.length - 1].querySelector('pre.plain');
    if (!last) return null;
    const w = window.__frames; w.run = false;
    return { end: last.textContent.slice(-200), laid: pane.querySelectorAll('.message.open .mail-part pre.plain').length,
             max: Math.round(w.max), frames: w.frames };)JS");
  ASSERT_TRUE(end.is_object()) << end;
  std::printf("5 MB plain text: longest gap between frames while the rest is shown: %d ms over %d frames\n",
              end["max"].get<int>(), end["frames"].get<int>());
  EXPECT_NE(end["end"].get<std::string>().find(last_line.substr(0, last_line.size() - 1)), std::string::npos) << end;
  EXPECT_LE(end["laid"].get<int>(), 4) << "parts far from the view are not laid out: " << end;
  EXPECT_LT(end["max"].get<int>(), 1500) << end;

  // Another message opens as before.
  Open("A short note");
  EXPECT_EQ(WaitFor("const p = document.querySelector('.reader .message.open pre.plain');"
                    "return p ? p.textContent : null;"),
            "Just this.");
}

// An HTML table of megabytes shows its first rows and a way to the whole
// message; the whole comes a part at a time, every part in a sandboxed
// frame of its own, cleaned as any message is: what the sender put in a
// later part to reach a server or to move the frame is gone there too.
TEST_F(ReaderSizesTest, AHugeHTMLTableShowsItsFirstPartAndTheRestAPartAtATime) {
  const int rows = 12000;
  std::string html = "<html><head><style>td { padding: 2px 6px; }</style></head><body><table border=\"1\">\n";
  for (int i = 1; i <= rows; ++i) {
    html += "<tr><td>Row " + std::to_string(i) + "</td><td>Berth " + std::to_string(i % 64) +
            ", north quay</td><td>1,234.56 EUR</td></tr>\n";
    if (i == rows - 10) {
      html += "<link rel=\"preconnect\" href=\"https://tracker.example/\"><base href=\"https://tracker.example/\">"
              "<meta http-equiv=\"refresh\" content=\"0;url=https://tracker.example/\">";
    }
  }
  html += "</table><p id=\"end\">End of the ledger.</p></body></html>";
  ASSERT_GT(html.size(), 4u * services::content::ReaderBodies::kWholeBytes);
  Message("ledger", "The ledger", "2024-03-01T10:00:00Z", html, "The ledger as text.");
  StartPageOn(db_, group_);
  Open("The ledger");
  Json first = WaitFor(R"JS(
    const m = document.querySelector('.reader .message.open'); if (!m) return null;
    const f = m.querySelector('iframe.mail-frame'); const d = f?.contentDocument;
    const more = [...m.querySelectorAll('button')].find((b) => b.textContent.startsWith('Show the whole message'));
    if (!d || !d.querySelector('td') || !more) return null;
    const trs = d.getElementsByTagName('tr');
    return { first: trs[0].cells[0].textContent, last: trs[trs.length - 1].cells[0].textContent, rows: trs.length,
             button: more.textContent };)JS");
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["first"], "Row 1") << first;
  EXPECT_LT(first["rows"].get<int>(), rows / 4) << first;
  EXPECT_EQ(first["button"], "Show the whole message (" + std::to_string((html.size() + 512) / 1024) + " KB)");

  ASSERT_TRUE(Eval("[...document.querySelectorAll('.reader .message.open button')]"
                   ".find((b) => b.textContent.startsWith('Show the whole message')).click(); return true;"));
  Json parts = WaitFor(
      "const m = document.querySelector('.reader .message.open');"
      "return m.querySelector('p.loading') || !m.querySelector('.mail-part') ? null :"
      "  m.querySelectorAll('.mail-part').length + 1;");
  ASSERT_TRUE(parts.is_number()) << parts;
  EXPECT_GT(parts.get<int>(), 4);
  // The last part, scrolled to, holds the last rows and the end, and
  // nothing of what reaches out.
  Json last = WaitFor(R"JS(
    const pane = document.querySelector('.reader-body'); pane.scrollTop = pane.scrollHeight;
    const slots = [...pane.querySelectorAll('.message.open .mail-part')];
    const f = slots[slots.length - 1].querySelector('iframe.mail-frame'); const d = f?.contentDocument;
    if (!d || !d.getElementById('end')) return null;
    const trs = d.getElementsByTagName('tr');
    return { last: trs[trs.length - 1].cells[0].textContent, end: d.getElementById('end').textContent,
             sandbox: f.getAttribute('sandbox'), reaching: d.querySelectorAll('link, base').length,
             metas: [...d.querySelectorAll('meta')].map((x) => x.httpEquiv) };)JS");
  ASSERT_TRUE(last.is_object()) << last;
  EXPECT_EQ(last["last"], "Row " + std::to_string(rows)) << last;
  EXPECT_EQ(last["end"], "End of the ledger.") << last;
  EXPECT_EQ(last["sandbox"], "allow-popups allow-same-origin") << last;
  EXPECT_EQ(last["reaching"], 0) << last;
  EXPECT_EQ(last["metas"], Json::array({"Content-Security-Policy"})) << last;
  Shot("reader-huge-html-end");
}

// Whatever a very large body is made of, once the reader asked for all of
// it the reader's toolbar stays where it was and takes the clicks, at the
// top of the whole message, in its middle and at its end: the body scrolls
// below it and never covers it.
TEST_F(ReaderSizesTest, TheToolbarStaysInViewAndUsableOverTheWholeOfAHugeBody) {
  std::string lines;
  lines.reserve(31u << 20);
  for (int i = 1; lines.size() < (30u << 20); ++i) {
    lines += "Row " + std::to_string(i) + "  2024-03-" + std::to_string(1 + i % 28) + " 10:15  Berth " +
             std::to_string(1 + i % 64) + "  MV Kestrel " + std::to_string(i) + "  " +
             std::to_string(100 + i % 9000) + " EUR";
    // Now and then a line runs on for 100 KB (a dump pasted in).
    if (i % 100000 == 0) {
      lines += "  manifest:";
      for (int k = 0; k < 17000; ++k) lines += " crate";
    }
    lines += "\r\n";
  }
  // A text without a single line break: one word after another.
  std::string unbroken;
  unbroken.reserve(31u << 20);
  for (int i = 0; unbroken.size() < (30u << 20); ++i) unbroken += "crate" + std::to_string(i % 1000) + " ";
  std::string table = "<html><body><table border=\"1\">\n";
  for (int i = 1; table.size() < (6u << 20); ++i) {
    table += "<tr><td>Row " + std::to_string(i) + "</td><td>Berth " + std::to_string(i % 64) +
             ", north quay</td><td>1,234.56 EUR</td></tr>\n";
  }
  table += "</table></body></html>";
  struct Case {
    const char* name;
    const char* id;
    const char* subject;
    std::string html, plain;
    const char* more;   // the control's words start so
    const char* shown;  // the elements the later parts are laid out in
  } cases[] = {
      {"a 30 MB text of lines", "log", "The whole log", "", lines, "Show the rest", "pre.plain"},
      {"a 30 MB text without a line break", "manifest", "The manifest", "", unbroken, "Show the rest", "pre.plain"},
      {"a 6 MB HTML table", "ledger", "The ledger", table, "The ledger as text.", "Show the whole message",
       "iframe.mail-frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message(c.id, c.subject, "2024-03-01T10:00:00Z", c.html, c.plain);
    StartPageOn(db_, group_);
    Open(c.subject);
    ASSERT_EQ(WaitFor("const b = [...document.querySelectorAll('.reader .message.open button')].find((x) => "
                      "x.textContent.startsWith(" +
                      Quoted(c.more) + ")); if (!b) return null; b.click(); return true;"),
              true);
    Json parts = WaitFor(
        "const m = document.querySelector('.reader .message.open');"
        "return m.querySelector('p.loading') || !m.querySelector('.mail-part') ? null :"
        "  m.querySelectorAll('.mail-part').length + 1;");
    ASSERT_TRUE(parts.is_number()) << parts;
    for (const double at : {0.0, 0.5, 1.0}) {
      // Scrolled there, once a later part in view is laid out: each button
      // of the toolbar is where it was, whole on screen, and its middle is
      // the button itself, where a click lands.
      Json seen = WaitFor(
          "const pane = document.querySelector('.reader-body');"
          "const bar = document.querySelector('.reader .toolbar');"
          "if (window.__at !== " + std::to_string(at) + ") { window.__at = " + std::to_string(at) + ";"
          "  window.__barTop = window.__barTop ?? Math.round(bar.getBoundingClientRect().top);"
          "  pane.scrollTop = (pane.scrollHeight - pane.clientHeight) * " + std::to_string(at) + "; return null; }"
          "const view = pane.getBoundingClientRect();"
          "const laid = [...pane.querySelectorAll('.message.open .mail-part " + std::string(c.shown) + "')]"
          "  .some((el) => { const r = el.getBoundingClientRect();"
          "    return r.bottom > view.top && r.top < view.bottom; });"
          "if (" + std::string(at == 0.0 ? "false" : "!laid") + ") return null;"
          "const covered = [];"
          "for (const b of bar.querySelectorAll('button')) {"
          "  const r = b.getBoundingClientRect();"
          "  if (r.top < 0 || r.bottom > innerHeight) { covered.push(b.textContent + ' is off screen'); continue; }"
          "  const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
          "  if (!b.contains(hit)) covered.push(b.textContent + ' lies under ' + (hit?.tagName ?? 'nothing') + '.' +"
          "    (hit?.className ?? ''));"
          "}"
          "return { barTop: Math.round(bar.getBoundingClientRect().top), was: window.__barTop, covered,"
          "  scrolled: Math.round(pane.scrollTop), scrollHeight: pane.scrollHeight };");
      ASSERT_TRUE(seen.is_object()) << seen;
      std::printf("%s at %.0f%%: %s\n", c.name, at * 100, seen.dump().c_str());
      EXPECT_EQ(seen["covered"], Json::array()) << at << ": " << seen;
      EXPECT_EQ(seen["barTop"], seen["was"]) << at << ": " << seen;
      Shot(std::string("reader-toolbar-") + c.id + "-" + std::to_string(static_cast<int>(at * 100)));
    }
    // At the end, Page Up with a toolbar button in focus pages back through
    // the conversation, which scrolls apart from the toolbar.
    const std::string mark = std::string("window.__paged_") + c.id;
    EXPECT_EQ(WaitFor("const pane = document.querySelector('.reader-body');"
                      "if (" + mark + " === undefined) { " + mark + " = pane.scrollTop;"
                      "  const b = document.querySelector('.reader .toolbar button'); b.focus();"
                      "  b.dispatchEvent(new KeyboardEvent('keydown', {key: 'PageUp', bubbles: true})); }"
                      "return pane.scrollTop < " + mark + " ? true : null;"),
              true);
  }
}

// A huge table whose style sheet alone is longer than a part opens on its
// first rows, not on a page blank but for "Show the whole message"; and a
// reply to it quotes those rows and says that the rest is not quoted.
TEST_F(ReaderSizesTest, AHugeHTMLMessageWithALongStyleSheetOpensOnItsRowsAndAReplySaysWhatItQuotes) {
  std::string html = "<html><head><style>";
  for (int i = 0; html.size() < 200 * 1024; ++i) html += "td.c" + std::to_string(i) + " { color: #333; }\n";
  html += "</style></head><body><table border=\"1\">\n";
  for (int i = 1; i <= 8000; ++i) {
    html += "<tr><td>Row " + std::to_string(i) + "</td><td>Berth " + std::to_string(i % 64) + ", north quay</td></tr>\n";
  }
  html += "</table></body></html>";
  Message("styled", "The styled ledger", "2024-03-01T10:00:00Z", html, "");
  StartPageOn(db_, group_);
  Open("The styled ledger");
  Json first = WaitFor(R"JS(
    const m = document.querySelector('.reader .message.open'); if (!m) return null;
    const more = [...m.querySelectorAll('button')].find((b) => b.textContent.startsWith('Show the whole message'));
    // The frame holds the message once it has the message's style sheet.
    const d = m.querySelector('iframe.mail-frame')?.contentDocument;
    if (!more || !d || d.readyState !== 'complete' || !d.querySelector('style')) return null;
    return { rows: d.getElementsByTagName('tr').length, first: d.querySelector('td')?.textContent ?? '' };)JS");
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["first"], "Row 1") << "a first part of nothing but the style sheet: " << first;
  EXPECT_GT(first["rows"].get<int>(), 50) << first;

  ASSERT_TRUE(Eval("[...document.querySelectorAll('.reader .toolbar button')].find((b) => b.textContent.trim() === "
                   "'Reply').click(); return true;"));
  Json quote = WaitFor(R"JS(
    const q = document.querySelector('.composer .editor-text blockquote'); if (!q) return null;
    const rows = q.querySelectorAll('tr');
    return { first: rows[0]?.cells[0]?.textContent ?? '', rows: rows.length, last: q.lastElementChild?.textContent ?? '' };)JS");
  ASSERT_TRUE(quote.is_object()) << quote;
  EXPECT_EQ(quote["first"], "Row 1") << quote;
  EXPECT_LT(quote["rows"].get<int>(), 8000) << quote;
  EXPECT_EQ(quote["last"], "[Only the beginning of this message is quoted; the whole message is " +
                               std::to_string((html.size() + 512) / 1024) + " KB.]")
      << quote;
}

// A subject of 2,000 characters takes a few lines of the pane, and the whole
// of it is there on the heading's title.
TEST_F(ReaderSizesTest, AVeryLongSubjectIsBoundedAndKeptWhole) {
  std::string subject;
  while (subject.size() < 2000) subject += "Quarterly figures and the plans for the lighthouse keepers' rota ";
  subject.resize(2000);
  Message("long", subject, "2024-03-01T10:00:00Z", "", "The figures are attached.");
  StartPageOn(db_, group_);
  Open(subject);
  // The heading comes before the message's text on a loaded machine: both
  // are looked at once the text is there too.
  Json got = WaitFor(R"JS(
    const h = document.querySelector('.reader h2'); if (!h || !h.textContent) return null;
    const body = document.querySelector('.reader .message.open pre.plain'); if (!body) return null;
    const r = h.getBoundingClientRect();
    const line = parseFloat(getComputedStyle(h).lineHeight) || 24;
    return { lines: Math.round(r.height / line), title: h.getAttribute('title') ?? '', text: h.textContent,
             bodyTop: Math.round(body.getBoundingClientRect().top), pane: window.innerHeight };)JS");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_LE(got["lines"].get<int>(), 4) << got;
  EXPECT_EQ(got["title"], subject);
  EXPECT_EQ(got["text"], subject) << "the heading keeps the text; only its box is bounded";
  EXPECT_GT(got["bodyTop"].get<int>(), 0) << got;
  EXPECT_LT(got["bodyTop"].get<int>(), got["pane"].get<int>() / 2) << "the message's text is on screen: " << got;
}

// A table wider than the pane can be scrolled to its last column inside
// the message's frame, and the frame still shows the message's whole height.
TEST_F(ReaderSizesTest, AWideTableScrollsSidewaysInTheMessageFrame) {
  // Newsletters often hide sideways overflow on their body, which cuts such
  // a table off at the frame's edge.
  std::string html = "<style>body { overflow-x: hidden; }</style><table style=\"width:3000px\" border=\"1\"><tr>";
  for (int i = 0; i < 30; ++i) html += "<td style=\"width:100px\">Column " + std::to_string(i) + "</td>";
  html += "<td id=\"last\">The last column</td></tr></table><p id=\"after\">Below the table.</p>";
  Json got = OpenHTMLAndProbeItsFrame("wide", "The wide table", html, "last", R"JS(
    const s = d.scrollingElement;
    s.scrollLeft = s.scrollWidth;
    const last = d.getElementById('last').getBoundingClientRect();
    const after = d.getElementById('after').getBoundingClientRect();
    return { scrolled: Math.round(s.scrollLeft), wider: s.scrollWidth > s.clientWidth + 100,
             lastShown: last.left >= 0 && last.left < s.clientWidth,
             afterInside: after.bottom <= s.clientHeight + 1,
             bar: f.contentWindow.innerHeight - s.clientHeight };)JS");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["wider"], true) << got;
  EXPECT_GT(got["scrolled"].get<int>(), 1000) << got;
  EXPECT_EQ(got["lastShown"], true) << got;
  EXPECT_EQ(got["afterInside"], true) << "the frame's height still holds the whole message: " << got;
  EXPECT_GT(got["bar"].get<int>(), 0) << "a scrollbar in view says there is more to the side: " << got;
  Shot("reader-wide-table");
}

// A wide table that is also far taller than the pane: its sideways
// scrollbar is on screen while the table is, not at the foot of a frame
// thousands of pixels tall, and its last row and last column are reached
// inside the frame.
TEST_F(ReaderSizesTest, AWideTallTableKeepsItsSidewaysScrollbarInView) {
  std::string html = "<table style=\"width:3000px\" border=\"1\">";
  for (int r = 0; r < 150; ++r) {
    html += "<tr><td style=\"width:2900px\">Row " + std::to_string(r) + "</td><td" +
            (r == 149 ? std::string(" id=\"corner\"") : "") + ">End of row " + std::to_string(r) + "</td></tr>";
  }
  html += "</table>";
  Json got = OpenHTMLAndProbeItsFrame("tall", "The wide report", html, "corner", R"JS(
    // The reader scrolled so that the frame's top is at the top of its
    // scrolling area, just under its toolbar.
    const pane = document.querySelector('.reader-body');
    pane.scrollTop += f.getBoundingClientRect().top - pane.getBoundingClientRect().top;
    const s = d.scrollingElement;
    s.scrollLeft = s.scrollWidth;
    s.scrollTop = s.scrollHeight;
    const corner = d.getElementById('corner').getBoundingClientRect();
    return { frameBottom: Math.round(f.getBoundingClientRect().bottom),
             paneBottom: Math.round(pane.getBoundingClientRect().bottom),
             sideways: f.contentWindow.innerHeight - s.clientHeight,
             cornerShown: corner.left < s.clientWidth && corner.right > 0 && corner.bottom <= s.clientHeight + 1 &&
                          corner.top >= 0 };)JS");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_GT(got["sideways"].get<int>(), 0) << "a sideways scrollbar: " << got;
  EXPECT_LE(got["frameBottom"].get<int>(), got["paneBottom"].get<int>()) << "its scrollbar is in view: " << got;
  EXPECT_EQ(got["cornerShown"], true) << "the last row's last cell is reached: " << got;
  Shot("reader-wide-tall-table");
}

// From the search box, Down goes to the first hit, and Down and j move on
// through the hits.
TEST_F(ReaderSizesTest, DownFromTheSearchBoxReachesTheFirstHit) {
  Message("m1", "Harbour dues for March", "2024-03-03T10:00:00Z", "", "The harbour dues are due.");
  Message("m2", "Harbour lights", "2024-03-02T10:00:00Z", "", "The harbour lights are lit.");
  Message("m3", "Lunch", "2024-03-01T10:00:00Z", "", "Shall we?");
  StartPageOn(db_, group_);
  WaitFor(kRowBy + "return rowBy('Lunch') ? true : null;");
  ASSERT_TRUE(Eval("const i = document.querySelector('input[type=search]'); i.focus(); i.value = 'harbour';"
                   "i.dispatchEvent(new Event('input', { bubbles: true }));"
                   "i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));"
                   "return true;"));
  EXPECT_EQ(WaitFor("return document.querySelectorAll('.search-results .results .row').length === 2 ? true : null;"),
            true);
  auto press = [](const std::string& key) {
    ASSERT_TRUE(Eval("(document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: " +
                     Quoted(key) + ", bubbles: true, cancelable: true })); return true;"));
  };
  const std::string focused =
      "const a = document.activeElement; const rows = [...document.querySelectorAll('.search-results .results .row')];"
      "return rows.indexOf(a);";
  press("ArrowDown");
  EXPECT_EQ(Eval(focused).value_or(Json()), 0) << "Down from the box";
  press("j");
  EXPECT_EQ(Eval(focused).value_or(Json()), 1) << "j on a hit";
  press("ArrowUp");
  EXPECT_EQ(Eval(focused).value_or(Json()), 0) << "Up on a hit";
  // Enter opens the hit.
  ASSERT_TRUE(Eval("document.activeElement.click(); return true;"));
  EXPECT_NE(WaitFor("const h = document.querySelector('.reader h2'); return h ? h.textContent : null;")
                .get<std::string>()
                .find("Harbour"),
            std::string::npos);
}

// A message whose text parts are attachments, on a real Dovecot: opening it
// fetches its body through the IMAP provider and shows only the message's
// own text, with the sixty files listed below it.
class ReaderAttachmentsTest : public ReaderSizesTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"alice"}); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    ReaderSizesTest::SetUp();
    Ignore(server_->Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "all"}));
    services::sync::ConnPoolOptions opts;
    opts.start_reaper = false;
    pool_ = services::sync::ConnPool::NewConnPool(db_, std::move(opts));
    auto factory = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(
          std::make_unique<mailprovider::imap::Provider>(server_.Imap("alice")));
    };
    pool_->SetProviderFactory(factory);
    g_content.Pool = pool_;
    g_content.NewProvider = factory;
  }
  void TearDown() override {
    g_content.WaitPersisted();
    g_content.Pool.reset();
    g_content.NewProvider = nullptr;
    pool_->Close();
    ReaderSizesTest::TearDown();
  }

  static inline services::sync::testing::SuiteDovecot server_;
  std::shared_ptr<services::sync::ConnPool> pool_;
};

TEST_F(ReaderAttachmentsTest, SixtyTextAttachmentsAreListedAndNotShownAsTheMessage) {
  std::string raw =
      "From: Bea Brook <bea@example.com>\r\n"
      "To: alice@kestiva.test\r\n"
      "Subject: The sixty logs\r\n"
      "Date: Fri, 01 Mar 2024 10:00:00 +0000\r\n"
      "Message-ID: <logs@example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
      "\r\n"
      "--b1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Here are the sixty logs of the night.\r\n";
  for (int i = 1; i <= 60; ++i) {
    const std::string name = "log-" + std::to_string(i) + ".txt";
    raw += "--b1\r\nContent-Type: text/plain; charset=utf-8; name=\"" + name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
    for (int l = 0; l < 20; ++l) raw += "log " + std::to_string(i) + " line " + std::to_string(l) + "\r\n";
  }
  raw += "--b1--\r\n";
  ASSERT_OK(server_->Append("alice", "INBOX", raw));
  mailprovider::imap::Provider p(server_.Imap("alice"));
  ASSERT_OK(p.Connect(Context()));
  auto recent = p.ListRecentMessages(Context(), "INBOX", 5);
  ASSERT_OK(recent);
  ASSERT_EQ(recent->size(), 1u);
  const mailprovider::ProviderMessage m = recent->front();
  auto atts = p.FetchAttachmentMetadata(Context(), "INBOX", m.MessageID);
  ASSERT_OK(atts);
  Ignore(p.Close());
  ASSERT_EQ(atts->size(), 60u);

  db::Msg row;
  row.id = "logs";
  row.subject = "The sixty logs";
  row.ts = "2024-03-01T10:00:00Z";
  row.sender = "bea@example.com";
  row.sender_name = "Bea Brook";
  row.uid = std::stoll(m.MessageID.substr(m.MessageID.find(':') + 1));
  row.message_id = "logs@example.com";
  row.attach = true;
  row.thread_id = "t-logs";
  Put(row);
  ASSERT_TRUE(db().Exec("UPDATE emails SET to_addrs = '[\"alice@kestiva.test\"]', cc_addrs = '[]', "
                        "provider_message_id = ?, attachment_metadata = ? WHERE id = 'logs'",
                        {m.MessageID, db::EncodeAttachmentMetadata(*atts)}));
  StartPageOn(db_, group_);
  Open("The sixty logs");
  Json shown = WaitFor(R"JS(
    const m = document.querySelector('.reader .message.open'); if (!m) return null;
    const p = m.querySelector('pre.plain'); const files = m.querySelectorAll('.attachments .attachment');
    if (!p || files.length === 0) return null;
    return { text: p.textContent.trim(), files: files.length,
             first: files[0].querySelector('.file')?.textContent ?? '',
             last: files[files.length - 1].querySelector('.file')?.textContent ?? '' };)JS");
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown["text"], "Here are the sixty logs of the night.");
  EXPECT_EQ(shown["files"], 60);
  EXPECT_EQ(shown["first"], "log-1.txt");
  EXPECT_EQ(shown["last"], "log-60.txt");
  Shot("reader-60-attachments");
  // What was stored as the message's text is its body alone too.
  g_content.WaitPersisted();
  db::Row stored = db().QueryRow("SELECT content FROM email_bodies WHERE email_id = 'logs'");
  ASSERT_TRUE(stored.ok()) << stored.Err().Message();
  EXPECT_EQ(stored.Text(0).find("log 1 line"), std::string::npos) << stored.Text(0).substr(0, 300);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kestiva::services::ingest::InstallStoreHooks();
  kestiva::pagetest::PageExtras extras;
  extras.bind = [](kestiva::desktop::BoundServices& bound, const std::shared_ptr<kestiva::db::Database>& database) {
    kestiva::UseDatabase(database);
    kestiva::pagetest::g_views->Start(kestiva::Context::Background());
    bound.mailbox = &*kestiva::g_mailbox;
    bound.content = &kestiva::g_content;
    bound.search = &*kestiva::g_search;
  };
  extras.use_database = kestiva::UseDatabase;
  extras.shutdown = [] {
    kestiva::g_search.reset();
    kestiva::g_mailbox.reset();
  };
  return kestiva::pagetest::RunPageTests("frontend_reader_sizes_test", std::move(extras));
}

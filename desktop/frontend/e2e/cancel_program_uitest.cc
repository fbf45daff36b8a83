// Cancelling a send in the real program: the built `kestiva` on a private
// Xvfb server and session bus, against a throwaway Dovecot and SMTP server
// on loopback. The SMTP server is away (its port refuses every connection)
// while the user sends a message with a file; the Outbox offers to cancel
// it and the Sent list marks it as waiting. The user cancels; the message
// is in Drafts with its file, though the file the user picked is gone. The
// server comes back and nothing goes out; the user opens the draft and
// sends it, and it arrives once, the file byte for byte, and Sent shows it
// without a mark. The draft is in the Drafts list, which its count counts.

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using e2e::Eventually;
using std::chrono::seconds;

constexpr char kUser[] = "cleo@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
constexpr char kSubject[] = "Plan for the offsite";
constexpr char kFileName[] = "plan.pdf";

std::string g_root;
std::string g_door;

// The content of the attachment named `name` in a raw message, decoded by
// GMime (a parser independent of our own); nullopt when there is none.
std::optional<std::string> AttachedFile(const std::string& raw, const std::string& name) {
  static const bool init = [] {
    g_mime_init();
    return true;
  }();
  (void)init;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(s);
  if (!m) return std::nullopt;
  std::optional<std::string> found;
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(m));
  do {
    GMimeObject* obj = g_mime_part_iter_get_current(it);
    if (!obj || !GMIME_IS_PART(obj)) continue;
    const char* f = g_mime_part_get_filename(GMIME_PART(obj));
    if (!f || name != f) continue;
    GMimeStream* out = g_mime_stream_mem_new();
    if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj))) g_mime_data_wrapper_write_to_stream(w, out);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    found = std::string(reinterpret_cast<const char*>(arr->data), arr->len);
    g_object_unref(out);
  } while (!found && g_mime_part_iter_next(it));
  g_mime_part_iter_free(it);
  g_object_unref(m);
  return found;
}

class CancelProgramTest : public ::testing::Test, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX",
                                          "From: Rita <rita@kestiva.test>\r\nTo: Cleo <cleo@kestiva.test>\r\n"
                                          "Subject: Hello Cleo\r\nMessage-ID: <hello.cancel@kestiva.test>\r\n"
                                          "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi\r\n"));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      servers_.Form(kUser, kPassword));
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    // The first sync has found the folders, Sent among them, once the inbox
    // shows its mail.
    ASSERT_EQ(driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((s) => "
                               "s.textContent === 'Hello Cleo') ? true : null;",
                               seconds(120)),
              true);
  }

  void TearDown() override {
    driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  // The queue's sends, for the failure messages.
  std::string Sends() const {
    return QueryText(
        "SELECT group_concat(state || ':' || claims || ':' || waiting_server || ':' || last_error, '\n') FROM "
        "operations WHERE kind = 'send'");
  }

  // Opens a place of the sidebar ("Sent", "Outbox").
  void Open(const std::string& place) {
    driver_->Do("const b = [...document.querySelectorAll('button.place')].find((x) => "
                "x.querySelector('.name')?.textContent === " +
                Json(place).dump() + "); if (!b) throw new Error('no place ' + " + Json(place).dump() +
                "); b.click()");
  }
  // What the row of the subject in the list in view shows as its send's
  // mark: "none" for a row without one, null while there is no such row.
  static std::string RowMark() {
    return "const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
           "x.querySelector('.subject')?.textContent === " +
           Json(kSubject).dump() +
           "); if (!r) return null; const m = r.querySelector('.sendmark');"
           "return m ? { label: m.textContent, why: m.title } : 'none';";
  }
  // The Outbox's entry of the subject among the sends, as the user reads
  // it; null while there is none.
  static std::string OutboxEntry() {
    return "const li = [...document.querySelectorAll('.outbox li.send')].find((x) => "
           "x.querySelector('.subject')?.textContent === " +
           Json(kSubject).dump() +
           "); if (!li) return null; return { text: li.innerText, "
           "buttons: [...li.querySelectorAll('button')].map((b) => b.textContent) };";
  }
  // The mails the SMTP server took with the subject.
  std::vector<testing::ReceivedMail> Delivered(const std::string& subject = kSubject) const {
    std::vector<testing::ReceivedMail> out;
    for (auto& m : servers_.smtp->Received()) {
      if (m.data.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) {
        out.push_back(std::move(m));
      }
    }
    return out;
  }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_F(CancelProgramTest, ASendWaitingForTheServerIsCancelledBackToDraftsAndGoesOnceWhenSentAgain) {
  ASSERT_FALSE(servers_.smtp->Stop());
  std::string bytes = "%PDF-1.4\r\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += std::string(20000, 'p') + "\r\n%%EOF\r\n";
  const std::string picked = g_root + "/" + kFileName;
  std::ofstream(picked, std::ios::binary) << bytes;

  // The user writes the message, drops the file on it and sends it.
  driver_->WriteNewMessage(kRecipient, kSubject, "The plan is attached.");
  driver_->DropFileOnComposer(picked, kFileName, bytes.size());
  driver_->ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  // Its try met no server: it waits, and the Outbox offers to cancel it.
  ASSERT_TRUE(Eventually([&] { return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND "
                                            "state = 'pending' AND waiting_server = 1") == 1; },
                         seconds(120)))
      << "the send never waited for its server:\n"
      << Sends() << "\n"
      << Logs();
  Open("Outbox");
  Json entry = driver_->WaitFor("const e = (() => {" + OutboxEntry() +
                                "})(); return e && e.text.includes('Waiting for your mail server') ? e : null;");
  ASSERT_TRUE(entry.is_object()) << Sends();
  EXPECT_NE(std::find(entry["buttons"].begin(), entry["buttons"].end(), "Cancel sending"), entry["buttons"].end())
      << entry.dump();

  // The Sent list shows its copy, marked as waiting in the Outbox's words;
  // so does the reader.
  Open("Sent");
  Json mark = driver_->WaitFor("const m = (() => {" + RowMark() + "})(); return m && m !== 'none' ? m : null;",
                               seconds(60));
  ASSERT_TRUE(mark.is_object()) << Logs();
  EXPECT_EQ(mark["label"], "Waiting to send");
  EXPECT_EQ(mark["why"], "Waiting for your mail server \xE2\x80\x94 it's sent when the server answers.");
  driver_->Do("[...document.querySelectorAll('.scroller .row')].find((x) => x.querySelector('.subject')?.textContent "
              "=== " +
              Json(kSubject).dump() + ").click()");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.reader .sendmark-line .sendmark')?.textContent ?? "
                             "null;"),
            "Waiting to send");

  // The file the user picked is gone by the time the user cancels.
  ASSERT_EQ(::unlink(picked.c_str()), 0);
  Open("Outbox");
  driver_->WaitFor("return (() => {" + OutboxEntry() + "})();");
  driver_->Do("const li = [...document.querySelectorAll('.outbox li.send')].find((x) => "
              "x.querySelector('.subject')?.textContent === " +
              Json(kSubject).dump() +
              "); [...li.querySelectorAll('button')].find((b) => b.textContent === 'Cancel sending').click()");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.outbox .cancel-result .state')?.textContent ?? null;"),
            "Cancelled \xE2\x80\x94 it was not sent, and it is back in Drafts as you left it.");
  EXPECT_EQ(driver_->WaitFor("return (() => {" + OutboxEntry() + "})() ? null : 'gone';"), "gone");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE kind = 'send'"), 0) << Sends();
  const std::string kept = QueryText("SELECT json_extract(attachments, '$[0].path') FROM drafts WHERE subject = " +
                                     Json(kSubject).dump());
  ASSERT_FALSE(kept.empty()) << "the draft holds no file";
  std::ifstream in(kept, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << "the draft's file differs from it";
  Open("Sent");
  EXPECT_EQ(driver_->WaitFor("return (() => {" + RowMark() + "})() === null ? 'gone' : null;"), "gone")
      << "the Sent list shows only what was sent";

  // The server is back; nothing goes out on its own.
  ASSERT_FALSE(servers_.smtp->Resume());
  EXPECT_TRUE(Delivered().empty());

  // The sidebar's Drafts counts it, and the Drafts list shows it: the
  // server's Drafts folder has no copy of it.
  Open("Drafts");
  Json listed = driver_->WaitFor(
      "const count = [...document.querySelectorAll('button.place')].find((x) => x.querySelector('.name')?.textContent "
      "=== 'Drafts')?.querySelector('.count')?.textContent ?? ''; const shown = [...document.querySelectorAll("
      "'.list .stored-drafts .draft-open .subject')].map((x) => x.textContent); return count === '1' && shown.length "
      "? { shown, empty: !!document.querySelector('.list .scroller .empty') } : null;",
      seconds(60));
  ASSERT_TRUE(listed.is_object()) << "the Drafts list does not show what its count counts:\n" << Logs();
  EXPECT_EQ(listed["shown"], Json::array({kSubject}));
  EXPECT_EQ(listed["empty"], false) << "the list says it has no conversations";

  // The user opens the draft from there and sends it.
  driver_->Do("const d = [...document.querySelectorAll('.list .stored-drafts .draft-open')].find((x) => "
              "x.querySelector('.subject')?.textContent === " +
              Json(kSubject).dump() + "); if (!d) throw new Error('no draft'); d.click()");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer input.subject')?.value || null;"), kSubject);
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer .compose-files li .file')?.textContent || null;"),
            kFileName);
  EXPECT_NE(driver_->WaitFor("return document.querySelector('.composer .editor-text')?.innerText || null;")
                .get<std::string>()
                .find("The plan is attached."),
            std::string::npos);
  driver_->ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; }, seconds(120))) << Sends() << "\n" << Logs();
  ASSERT_TRUE(Eventually([&] {
    return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight', "
                 "'failed')") == 0;
  }, seconds(60)))
      << Sends();
  const auto delivered = Delivered();
  ASSERT_EQ(delivered.size(), 1u) << "delivered more than once";
  EXPECT_EQ(delivered[0].rcpt_to, std::vector<std::string>{kRecipient});
  auto file = AttachedFile(delivered[0].data, kFileName);
  ASSERT_TRUE(file) << delivered[0].data.substr(0, 2000);
  EXPECT_TRUE(*file == bytes) << "the file's bytes changed on the way";
  // The Sent list shows the message without a mark.
  Open("Sent");
  EXPECT_EQ(driver_->WaitFor("const m = (() => {" + RowMark() + "})(); return m === 'none' ? m : null;", seconds(60)),
            "none");
}

// What the window shows of the notices and about them: the notices the
// strip shows, its word for the rest, the sidebar places not whole on
// screen where a click reaches them, how far the list stops short of the
// status line, whether the newest notice's buttons take the clicks; then,
// with the strip's rest opened (and closed again after), the failure
// notices of sends among all of them and the sidebar places not reached.
constexpr char kNoticesSeen[] = R"JS(
  const strip = document.querySelector('.notices');
  if (!strip) return null;
  const reached = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.top < 0 || r.bottom > innerHeight) return false;
    return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
  };
  const hidden = [...document.querySelectorAll('.sidebar button.place')].filter((b) => !reached(b))
    .map((b) => b.querySelector('.name').textContent);
  const list = document.querySelector('.panes > .list').getBoundingClientRect();
  const foot = document.querySelector('.statusbar').getBoundingClientRect();
  const shown = [...strip.querySelectorAll('.notice')];
  const newest = shown[shown.length - 1];
  const seen = { hidden, listToFoot: Math.round(foot.top - list.bottom), shown: shown.length,
    more: strip.querySelector('.notices-more')?.textContent ?? '',
    newestReached: newest ? [...newest.querySelectorAll('button')].every(reached) : true };
  const rest = strip.querySelector('.notices-more[aria-expanded=false]');
  if (rest) {
    rest.click();
    await new Promise(requestAnimationFrame);
  }
  seen.failures = [...strip.querySelectorAll('.notice.error')]
    .filter((n) => n.textContent.includes("Couldn't send your email")).length;
  seen.about = [...strip.querySelectorAll('.notice.error .notice-about')].map((x) => x.textContent).sort();
  seen.hiddenOpen = [...document.querySelectorAll('.sidebar button.place')].filter((b) => !reached(b)).length;
  if (rest) strip.querySelector('.notices-more[aria-expanded=true]')?.click();
  return seen;)JS";

// Sends the mail server refuses: however many notices of them come, every
// place of the sidebar and the list stay on screen and take the clicks,
// and the strip shows a few and the number of the rest. A send's notice
// goes once that send has changed: cancelled back to Drafts, sent after
// all, discarded; those the user dismissed stay dismissed.
TEST_F(CancelProgramTest, NoticesOfRefusedSendsGoWhenTheirSendsChangeAndNeverHideTheSidebar) {
  ASSERT_FALSE(servers_.smtp->SetFault(testing::SmtpServerOptions::Fault::kReject554AfterData));
  const std::vector<std::string> subjects = {"Minutes of Monday", "Minutes of Tuesday", "Minutes of Wednesday",
                                             "Minutes of Thursday", "Minutes of Friday"};
  for (size_t i = 0; i < subjects.size(); ++i) {
    driver_->WriteNewMessage(kRecipient, subjects[i], "The minutes are below.");
    driver_->ClickButton(".composer .composer-actions", "Send");
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
    ASSERT_TRUE(Eventually([&] { return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = "
                                              "'failed'") == static_cast<int64_t>(i + 1); },
                           seconds(120)))
        << "the server's refusal did not fail the send:\n"
        << Sends() << "\n"
        << Logs();
  }
  const auto failures = [&](int n) {
    return driver_->WaitFor("const seen = await (async () => {" + std::string(kNoticesSeen) +
                            "})(); return seen && seen.failures === " + std::to_string(n) + " ? seen : null;");
  };
  Json seen = failures(5);
  ASSERT_TRUE(seen.is_object()) << Sends();
  EXPECT_EQ(seen["hidden"], Json::array()) << "sidebar places under the notices: " << seen;
  EXPECT_EQ(seen["hiddenOpen"], 0) << "sidebar places under the notices once all are shown: " << seen;
  EXPECT_LE(seen["listToFoot"].get<int>(), 1) << "the list gave its room to the notices: " << seen;
  EXPECT_LE(seen["shown"].get<int>(), 3) << seen;
  EXPECT_NE(seen["more"], "") << "the strip does not say that there are more: " << seen;
  EXPECT_EQ(seen["newestReached"], true) << seen;
  // Five sends refused alike: each notice names its own mail.
  Json named = Json::array();
  for (const auto& s : subjects) named.push_back("\xE2\x80\x9C" + s + "\xE2\x80\x9D");
  std::sort(named.begin(), named.end());
  EXPECT_EQ(seen["about"], named) << seen;

  const auto act_on = [&](const std::string& subject, const std::string& button) {
    Open("Outbox");
    Json done = driver_->WaitFor(
        "const li = [...document.querySelectorAll('.outbox li.send')].find((x) => "
        "x.querySelector('.subject')?.textContent === " +
        Json(subject).dump() + "); const b = li && [...li.querySelectorAll('button')].find((x) => x.textContent === " +
        Json(button).dump() + " && !x.disabled); if (!b) return null; b.click(); return true;");
    ASSERT_EQ(done, true) << subject << " / " << button;
  };
  // Cancelled back to Drafts: its notice goes.
  act_on(subjects[0], "Cancel sending");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.outbox .cancel-result .state')?.textContent ?? null;"),
            "Cancelled \xE2\x80\x94 it was not sent, and it is back in Drafts as you left it.");
  EXPECT_TRUE(failures(4).is_object()) << "the notice of the cancelled send stays";
  // Sent after all once the server takes mail again: its notice goes.
  ASSERT_FALSE(servers_.smtp->SetFault(testing::SmtpServerOptions::Fault::kNone));
  act_on(subjects[1], "Retry");
  ASSERT_TRUE(Eventually([&] { return Delivered(subjects[1]).size() == 1; }, seconds(120))) << Sends() << "\n"
                                                                                           << Logs();
  EXPECT_TRUE(failures(3).is_object()) << "the notice of the send that went stays";
  // Discarded: its notice goes.
  act_on(subjects[2], "Discard");
  EXPECT_TRUE(failures(2).is_object()) << "the notice of the discarded send stays";
  // Dismissed: they stay dismissed while the outbox is read again.
  driver_->Do("document.querySelectorAll('.notices .notice.error button[aria-label=Dismiss]').forEach((b) => "
              "b.click())");
  ASSERT_TRUE(failures(0).is_object());
  Open("Outbox");
  ASSERT_TRUE(driver_->WaitFor("return document.querySelectorAll('.outbox ul.not-sent li').length === 2 ? true : "
                               "null;")
                  .is_boolean());
  EXPECT_EQ(driver_->Eval("const seen = await (async () => {" + std::string(kNoticesSeen) + "})(); return seen;")
                .value_or(Json())["failures"],
            0)
      << "a dismissed notice came back";
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_cancel_program_test", kestiva::g_root, kestiva::g_door);
}

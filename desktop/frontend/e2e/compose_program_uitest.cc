// Writing mail in the real program end to end: the built `kestiva` binary on
// a private Xvfb server and session bus, its data in a temporary folder,
// against a throwaway Dovecot and SMTP server on loopback. The page is driven
// through the automation door as a user would drive it; what left the
// program is read back at the SMTP server and in the Sent mailbox, and taken
// apart with GMime (a parser independent of our message builder).
//
// One program and one pair of servers serve the whole suite; a test that
// needs a restart stops the program with SIGTERM and starts it again on the
// same data folder.

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "bob@kestiva.test";

std::string g_root;  // HOME, XDG folders, the program's data
std::string g_door;  // the automation socket

// One leaf of a parsed message, its content decoded.
struct Leaf {
  std::string type, filename, cid, bytes;
};

struct Parsed {
  bool ok = false;
  std::string message_id;
  std::vector<Leaf> leaves;

  const Leaf* Find(const std::string& type_prefix) const {
    for (const auto& l : leaves) {
      if (l.type.rfind(type_prefix, 0) == 0) return &l;
    }
    return nullptr;
  }
};

void Walk(GMimeObject* obj, Parsed& p) {
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) Walk(g_mime_multipart_get_part(mp, i), p);
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  Leaf l;
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj));
  l.type = type;
  g_free(type);
  GMimePart* part = GMIME_PART(obj);
  if (const char* f = g_mime_part_get_filename(part)) l.filename = f;
  if (const char* c = g_mime_object_get_content_id(obj)) l.cid = c;
  GMimeStream* out = g_mime_stream_mem_new();
  if (GMimeDataWrapper* w = g_mime_part_get_content(part)) g_mime_data_wrapper_write_to_stream(w, out);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  l.bytes.assign(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(out);
  p.leaves.push_back(std::move(l));
}

Parsed Parse(const std::string& raw) {
  static const bool init = [] {
    g_mime_init();
    return true;
  }();
  (void)init;
  Parsed p;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(s);
  if (!m) return p;
  p.ok = true;
  if (const char* id = g_mime_message_get_message_id(m)) p.message_id = id;
  Walk(g_mime_message_get_mime_part(m), p);
  g_object_unref(m);
  return p;
}

class ComposeProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX",
                                  "From: Bea Brook <bea@kestiva.test>\r\nTo: Alice <alice@kestiva.test>\r\n"
                                  "Subject: Welcome aboard\r\nMessage-ID: <welcome.e2e@kestiva.test>\r\n"
                                  "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n"));

    servers_.UseFor(g_root, g_root + "/kestiva");
    driver_ = new e2e::ProgramDriver(&Logs);
    StartTheProgram();
    if (!program_.client) return;
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    // The first sync has found the folders (the Sent mailbox among them)
    // once the inbox shows its mail.
    driver_->WaitFor(
        "return [...document.querySelectorAll('.scroller .row .subject')].some((s) => s.textContent === 'Welcome "
        "aboard') ? true : null;",
        seconds(120));
  }

  static void TearDownTestSuite() {
    StopTheProgram();
    delete driver_;
    driver_ = nullptr;
    servers_.Stop();
  }

  void SetUp() override {
    ASSERT_TRUE(program_.client) << "the program did not start\n" << Logs();
    ASSERT_FALSE(program_.process->Exited()) << Logs();
  }

  static void StartTheProgram() {
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_->Attach(program_.client.get());
  }

  // SIGTERM, as a session's end sends it.
  static void StopTheProgram() {
    driver_->Attach(nullptr);
    e2e::StopProgram(program_);
  }

  static std::string Logs() { return e2e::ProgramLogs(g_root + "/program.err", g_root + "/kestiva"); }

  // Opens a new message and fills in the recipient, the subject and the
  // text as a user types them.
  static void WriteNewMessage(const std::string& subject, const std::string& text) {
    driver_->WriteNewMessage(kRecipient, subject, text);
  }

  // What the window reports when files are dropped on the element carrying
  // this drop target.
  static void DropFiles(const std::string& target_selector, const Json& files) {
    auto r = driver_->Eval("const t = document.querySelector(" + Json(target_selector).dump() +
                           ")?.dataset.fileDropTarget; if (!t) throw new Error('no drop target');"
                           "window.kestiva.__dispatch('kestiva:files-dropped', JSON.stringify({ files: " +
                           files.dump() + ", target: t })); return true;");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The mails the SMTP server accepted with this subject.
  static std::vector<testing::ReceivedMail> ReceivedWithSubject(const std::string& subject) {
    std::vector<testing::ReceivedMail> out;
    for (auto& m : servers_.smtp->Received()) {
      if (m.data.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) out.push_back(std::move(m));
    }
    return out;
  }

  // The raw message with this subject in the user's Sent mailbox; empty
  // until it is there.
  static std::string InSent(const std::string& subject) {
    auto out = servers_.dovecot->Doveadm({"fetch", "-u", kUser, "text", "mailbox", "Sent", "subject", subject});
    if (!out || out->rfind("text:\n", 0) != 0) return "";
    return out->substr(6);
  }

  static inline e2e::AccountServers servers_;
  static inline e2e::RunningProgram program_;
  static inline e2e::ProgramDriver* driver_ = nullptr;
};

TEST_F(ComposeProgramTest, AFileAndAnInlinePictureArriveByteForByteAndTheMessageIsKeptInSent) {
  // Every byte value, text in two scripts and line ends a transport could
  // be tempted to "fix".
  std::string file_bytes = "Grüße, 東京\r\nlone LF\nlone CR\r.\r\n";
  for (int i = 0; i < 256; ++i) file_bytes.push_back(static_cast<char>(i));
  const std::string file = g_root + "/données.bin";
  std::ofstream(file, std::ios::binary) << file_bytes;
  // A 1x1 GIF.
  const std::string gif_bytes(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
      "\x01\x00\x01\x00\x00\x02\x02"
      "D\x01\x00;",
      43);
  const std::string gif = g_root + "/dot.gif";
  std::ofstream(gif, std::ios::binary) << gif_bytes;

  const std::string subject = "Figures and a picture";
  WriteNewMessage(subject, "The file and the dot are below.");
  DropFiles(".composer", Json::array({Json{{"path", file}, {"name", "données.bin"}, {"size", file_bytes.size()}}}));
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.compose-files li .file')?.textContent || null;"),
            "données.bin");
  DropFiles(".composer .editor-text", Json::array({Json{{"path", gif}, {"name", "dot.gif"}, {"size", 43}}}));
  EXPECT_EQ(driver_->WaitFor(
                "return document.querySelector('.composer .editor-text img[src^=\"data:image/gif\"]') ? true : null;"),
            true);
  driver_->ClickButton(".composer .composer-actions", "Send");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  ASSERT_TRUE(servers_.smtp->WaitForMessages(1, seconds(120))) << Logs();
  std::vector<testing::ReceivedMail> got = ReceivedWithSubject(subject);
  ASSERT_EQ(got.size(), 1u) << Logs();
  EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{kRecipient});
  EXPECT_EQ(got[0].mail_from, kUser);

  std::string sent;
  for (auto until = std::chrono::steady_clock::now() + seconds(90);
       sent.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(500))) {
    sent = InSent(subject);
  }
  ASSERT_FALSE(sent.empty()) << "not in Sent\n" << Logs();

  const struct {
    const char* where;
    std::string raw;
  } copies[] = {{"at the SMTP server", got[0].data}, {"in Sent", sent}};
  std::string smtp_message_id;
  for (const auto& c : copies) {
    SCOPED_TRACE(c.where);
    Parsed p = Parse(c.raw);
    ASSERT_TRUE(p.ok) << c.raw.substr(0, 4000);
    const Leaf* attached = p.Find("application/");
    ASSERT_NE(attached, nullptr) << c.raw.substr(0, 4000);
    EXPECT_EQ(attached->filename, "données.bin");
    EXPECT_TRUE(attached->bytes == file_bytes) << "the file's bytes changed on the way";
    const Leaf* picture = p.Find("image/gif");
    ASSERT_NE(picture, nullptr) << c.raw.substr(0, 4000);
    EXPECT_TRUE(picture->bytes == gif_bytes) << "the picture's bytes changed on the way";
    ASSERT_FALSE(picture->cid.empty());
    const Leaf* html = p.Find("text/html");
    ASSERT_NE(html, nullptr);
    EXPECT_NE(html->bytes.find("cid:" + picture->cid), std::string::npos) << html->bytes;
    EXPECT_EQ(html->bytes.find("data:image/"), std::string::npos) << html->bytes;
    const Leaf* plain = p.Find("text/plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(plain->bytes.find("The file and the dot are below."), std::string::npos) << plain->bytes;
    if (smtp_message_id.empty()) {
      smtp_message_id = p.message_id;
    } else {
      EXPECT_EQ(p.message_id, smtp_message_id) << "Sent keeps the message that went out";
    }
  }
}

TEST_F(ComposeProgramTest, ADraftSurvivesARestartOfTheProgram) {
  const std::string subject = "Half-written plans";
  WriteNewMessage(subject, "Remember to book the hall");
  EXPECT_EQ(driver_->WaitFor("const s = document.querySelector('.composer .saved')?.textContent;"
                             "return s === 'Draft saved' ? s : null;"),
            "Draft saved");

  StopTheProgram();
  StartTheProgram();
  ASSERT_TRUE(program_.client);
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.panes') ? true : null;"), true)
      << "the account is still there";

  driver_->ClickButton(".titlebar", "Drafts");
  ASSERT_EQ(
      driver_->WaitFor("const li = [...document.querySelectorAll('.drafts li')].find((x) => "
                       "x.textContent.includes(" +
                       Json(subject).dump() +
                       "));"
                       "const b = li?.querySelector('.draft-open'); if (!b) return null; b.click(); return true;"),
      true);
  Json back = driver_->WaitFor(
      "const c = document.querySelector('.composer'); if (!c) return null;"
      "const text = c.querySelector('.editor-text')?.textContent; if (!text) return null;"
      "return { subject: c.querySelector('input.subject').value, text,"
      "         to: [...c.querySelectorAll('.chip')].map((x) => x.getAttribute('title')) };");
  ASSERT_TRUE(back.is_object()) << back;
  EXPECT_EQ(back["subject"], subject);
  EXPECT_EQ(back["to"], Json::array({kRecipient}));
  EXPECT_NE(back["text"].get<std::string>().find("Remember to book the hall"), std::string::npos) << back;
  driver_->ClickButton(".composer .composer-actions", "Discard");
}

// The due-work pass runs once at start and then once a minute. The test
// schedules through the page's picker (whole minutes), then moves the send
// time to seconds ahead with the same call the picker makes and restarts
// the program once that time has passed, so the start's pass is the one
// that sends; a second message due at the next start shows that pass ran
// again without sending the first twice.
TEST_F(ComposeProgramTest, AScheduledMessageGoesOutOnceAtItsTime) {
  // Schedules a new message through the picker; its draft's id.
  auto schedule = [&](const std::string& subject, const std::string& text) -> std::string {
    WriteNewMessage(subject, text);
    driver_->ClickButton(".composer .composer-actions", "Schedule");
    // The field takes whole minutes of the page's local time: the next one
    // at least half a minute off.
    Json picked =
        driver_
            ->Eval(
                "const f = document.querySelector('.composer form.schedule'); if (!f) throw new Error('no picker');"
                "const at = Math.ceil((Date.now() + 30000) / 60000) * 60000; const d = new Date(at);"
                "const pad = (n) => String(n).padStart(2, '0');"
                "const input = f.querySelector('input[type=datetime-local]');"
                "input.value = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T"
                "${pad(d.getHours())}:${pad(d.getMinutes())}`;"
                "input.dispatchEvent(new Event('input', { bubbles: true }));"
                "return new Date(at).toISOString().replace(/\\.\\d{3}Z$/, 'Z');")
            .value_or(Json());
    EXPECT_TRUE(picked.is_string()) << picked;
    // The picker reads the field when its own state has caught up, as it
    // has by the time a user reaches the button.
    driver_->ClickButton(".composer form.schedule .schedule-actions", "Schedule");
    EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
    // The page's choice is the draft's send time.
    Json draft = driver_->WaitFor(
        "const all = await kestiva.callByName('services.DraftService.ListDrafts', []);"
        "const d = all.find((x) => x.subject === " +
        Json(subject).dump() + "); return d && d.send_at ? { id: d.id, at: d.send_at } : null;");
    if (!draft.is_object()) return "";
    EXPECT_EQ(draft["at"], picked);
    return draft["id"].get<std::string>();
  };
  // Moves the send time to two seconds ahead with the call the picker
  // makes, and starts the program again once that time has passed: the
  // due-work pass that runs at start sends it.
  auto due_at_next_start = [&](const std::string& id) {
    auto moved = driver_->Eval(
        "const at = new Date(Date.now() + 2000).toISOString().replace(/\\.\\d{3}Z$/, 'Z');"
        "await kestiva.callByName('services.DraftService.ScheduleSend', [" +
        Json(id).dump() + ", at]); return at;");
    ASSERT_TRUE(moved) << moved.error().Message();
    const auto due = std::chrono::steady_clock::now() + seconds(3);
    StopTheProgram();
    std::this_thread::sleep_until(due);
    StartTheProgram();
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.panes') ? true : null;"), true) << Logs();
  };
  auto received = [&](const std::string& s) {
    std::vector<testing::ReceivedMail> got;
    for (auto until = std::chrono::steady_clock::now() + seconds(120);
         got.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(100))) {
      got = ReceivedWithSubject(s);
    }
    return got;
  };

  const std::string subject = "Scheduled greeting";
  const std::string id = schedule(subject, "Good morning from the past");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(ReceivedWithSubject(subject).empty()) << "nothing goes out before its time";
  due_at_next_start(id);
  std::vector<testing::ReceivedMail> got = received(subject);
  ASSERT_EQ(got.size(), 1u) << Logs();
  EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{kRecipient});
  EXPECT_NE(got[0].data.find("Good morning from the past"), std::string::npos);

  // The next start's pass sends the next message due and not the first
  // again.
  const std::string witness = "Scheduled reminder";
  const std::string second = schedule(witness, "Second in line");
  ASSERT_FALSE(second.empty());
  due_at_next_start(second);
  EXPECT_EQ(received(witness).size(), 1u) << Logs();
  EXPECT_EQ(ReceivedWithSubject(subject).size(), 1u) << "sent once, however often the pass runs\n" << Logs();
}

TEST_F(ComposeProgramTest, AForwardCarriesTheForwardedFilesAndOneAddedByteForByte) {
  // A PDF and a PNG, their bytes as they must arrive.
  std::string pdf_bytes = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\ntrailer << >>\n%%EOF\n";
  for (int i = 0; i < 300; ++i) pdf_bytes.push_back(static_cast<char>(i * 7));
  std::string png_bytes("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 500; ++i) png_bytes.push_back(static_cast<char>(255 - i));
  auto b64 = [](const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out.push_back(k[(v >> s) & 63]);
      if (out.size() % 78 == 76) out += "\r\n";
    }
    if (i < in.size()) {
      uint32_t v = uint8_t(in[i]) << 16;
      if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
      out.push_back(k[(v >> 18) & 63]);
      out.push_back(k[(v >> 12) & 63]);
      out.push_back(i + 1 < in.size() ? k[(v >> 6) & 63] : '=');
      out.push_back('=');
    }
    return out;
  };
  const std::string subject = "Plans with files";
  ASSERT_FALSE(servers_.dovecot->Append(
      kUser, "INBOX",
      "From: Bea Brook <bea@kestiva.test>\r\nTo: Alice <alice@kestiva.test>\r\nSubject: " + subject +
          "\r\nMessage-ID: <files.e2e@kestiva.test>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
          "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe plan and the photo.\r\n"
          "--b1\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\nContent-Disposition: attachment; "
          "filename=\"plan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          b64(pdf_bytes) +
          "\r\n--b1\r\nContent-Type: image/png; name=\"photo.png\"\r\nContent-Disposition: attachment; "
          "filename=\"photo.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          b64(png_bytes) + "\r\n--b1--\r\n"));
  const std::string row = "[...document.querySelectorAll('.scroller .row')].find((r) => "
                          "r.querySelector('.subject')?.textContent === " + Json(subject).dump() + ")";
  ASSERT_EQ(driver_->WaitFor("const r = " + row + "; if (!r) return null; r.click(); return true;", seconds(120)), true)
      << Logs();
  driver_->ClickButton(".reader .toolbar", "Forward");
  // The composer lists the forwarded files (removable) and waits in To. The
  // focus moves there once the composer has drawn, a moment after its files
  // may show, so the wait is for both.
  Json opened = driver_->WaitFor(
      "const c = document.querySelector('.composer'); if (!c) return null;"
      "const files = [...c.querySelectorAll('.compose-files li')]; if (files.length < 2) return null;"
      "const focus = document.activeElement?.closest('.recipients') ? 'to' : document.activeElement?.className ?? '';"
      "if (focus !== 'to') return null;"
      "return { files: files.map((li) => li.querySelector('.file').textContent),"
      "  removable: files.every((li) => !!li.querySelector('button')), focus };");
  if (!opened.is_object()) {
    auto active = driver_->Eval("return document.activeElement?.outerHTML?.slice(0, 300) ?? '';");
    FAIL() << "no composer with both files and the caret in To; the focus is on: "
           << (active ? active->dump() : active.error().Message());
  }
  EXPECT_EQ(opened["files"], Json::array({"plan.pdf", "photo.png"}));
  EXPECT_EQ(opened["removable"], true);
  EXPECT_EQ(opened["focus"], "to");

  const std::string added_bytes = "notes for the trip\r\nline two\n";
  const std::string added = g_root + "/notes.txt";
  std::ofstream(added, std::ios::binary) << added_bytes;
  DropFiles(".composer", Json::array({Json{{"path", added}, {"name", "notes.txt"}, {"size", added_bytes.size()}}}));
  EXPECT_EQ(driver_->WaitFor("return document.querySelectorAll('.compose-files li').length === 3 ? true : null;"), true);
  auto typed = driver_->Eval(
      "const input = document.querySelector('.composer .recipients input'); input.focus();"
      "input.value = " + Json(std::string(kRecipient) + ",").dump() +
      "; input.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  ASSERT_TRUE(typed) << typed.error().Message();
  driver_->ClickButton(".composer .composer-actions", "Send");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  std::vector<testing::ReceivedMail> got;
  for (auto until = std::chrono::steady_clock::now() + seconds(120);
       got.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(500))) {
    got = ReceivedWithSubject("Fwd: " + subject);
  }
  ASSERT_EQ(got.size(), 1u) << Logs();
  Parsed p = Parse(got[0].data);
  ASSERT_TRUE(p.ok);
  const struct {
    const char* name;
    const std::string& bytes;
  } want[] = {{"plan.pdf", pdf_bytes}, {"photo.png", png_bytes}, {"notes.txt", added_bytes}};
  for (const auto& w : want) {
    const Leaf* leaf = nullptr;
    for (const auto& l : p.leaves) {
      if (l.filename == w.name) leaf = &l;
    }
    ASSERT_NE(leaf, nullptr) << w.name << " did not arrive\n" << got[0].data.substr(0, 3000);
    EXPECT_TRUE(leaf->bytes == w.bytes) << w.name << ": the bytes changed on the way";
  }
}

// Someone the user has never written to gets a forward; the mail they send
// back comes in before the server's Sent copy has been read back, and is
// mail from a known sender: it lands in the Imbox, not in Other.
TEST_F(ComposeProgramTest, AnAnswerFromSomeoneTheUserForwardedToLandsInTheImbox) {
  const std::string subject = "Minutes of the board";
  // Of another domain than the user's: mail from the user's own domain is
  // in the Imbox anyway.
  const std::string dora = "dora@elsewhere.example";
  ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX",
                                "From: Bea Brook <bea@kestiva.test>\r\nTo: Alice <alice@kestiva.test>\r\nSubject: " +
                                    subject +
                                    "\r\nMessage-ID: <minutes.e2e@kestiva.test>\r\nMIME-Version: 1.0\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n\r\nThe minutes.\r\n"));
  const auto row = [](const std::string& s) {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent === " +
           Json(s).dump() + ")";
  };
  ASSERT_EQ(driver_->WaitFor("const r = " + row(subject) + "; if (!r) return null; r.click(); return true;", seconds(120)),
            true)
      << Logs();
  driver_->ClickButton(".reader .toolbar", "Forward");
  ASSERT_EQ(driver_->WaitFor("return document.activeElement?.closest('.composer .recipients') ? true : null;"), true);
  auto typed = driver_->Eval(
      "const input = document.querySelector('.composer .recipients input'); input.focus();"
      "input.value = " + Json(dora + ",").dump() +
      "; input.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  ASSERT_TRUE(typed) << typed.error().Message();
  driver_->ClickButton(".composer .composer-actions", "Send");
  for (auto until = std::chrono::steady_clock::now() + seconds(120);
       ReceivedWithSubject("Fwd: " + subject).empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(milliseconds(200))) {
  }
  ASSERT_EQ(ReceivedWithSubject("Fwd: " + subject).size(), 1u) << Logs();

  ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX",
                                "From: Dora Dale <" + dora + ">\r\nTo: Alice <alice@kestiva.test>\r\n"
                                "Subject: A question on the minutes\r\n"
                                "Message-ID: <dora-answer.e2e@elsewhere.example>\r\nMIME-Version: 1.0\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n\r\nThanks, noted.\r\n"));
  // The Imbox is the sidebar's first place.
  ASSERT_EQ(driver_->WaitFor("const p = document.querySelector('.sidebar .places .place'); if (!p) return null;"
                             "p.click(); return true;"),
            true);
  EXPECT_EQ(driver_->WaitFor("return " + row("A question on the minutes") + " ? true : null;", seconds(120)), true)
      << "the answer is not in the Imbox\n"
      << Logs();
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_compose_program_test", kestiva::g_root, kestiva::g_door);
}

// Bodies, attachments, progress, triage and sends on a loopback hub with the
// fake engine.
#include <gtest/gtest.h>

#include <set>

#include "core/encryption/base64.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_fake_engine_test.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {
namespace {


class MailActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.configure = [this](Server& s) {
      s.Mail = &engine;
      s.Engine = &core;
    };
    hub.Restart();
    user = hub.server().LocalUserID;
  }
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {{"X-Kestiva-Account", kMe}}) {
    return hub.Send(Via::kLoopback, method, target, body, kMailToken, std::move(headers));
  }

  FakeMailEngine engine;
  RecordingEngine core;
  TestHub hub{HubOptions{.local_token = kMailToken}};
  std::string user;
};

TEST_F(MailActionsTest, BodyAnswers) {
  MailBodyAnswer stored;
  stored.Plain = "hi";
  stored.HTML = "<p>hi</p>";
  stored.Subject = "Hello";
  stored.Found = true;
  stored.Source = "store";
  stored.PrivacyExtras = Json{{"privacy", {{"trackers", 1}, {"services", {"t"}}, {"images", 2}, {"v", 3}}},
                              {"trackersAllowed", false}};
  stored.Inline = {{"cid1", "2", "image/png", 10}, {"cid2", "3", "", 0}};
  MailBodyAnswer busy;
  busy.Source = "busy";
  busy.Err = Wrap("prefetch", ErrBodyPrefetchBusy);
  MailBodyAnswer brief = busy;
  brief.Err = ErrBodyPrefetchBrief;
  MailBodyAnswer broken;
  broken.Source = "error";
  broken.Err = Error::New("provider: connection reset");
  {
    std::lock_guard lock(engine.script_mu);
    engine.body_answers = {{"<s@x>", stored}, {"<busy@x>", busy}, {"<brief@x>", brief}, {"<err@x>", broken}};
  }
  struct Case {
    std::string query;
    int status;
    std::string retry_after;
    std::string body;  // plain answers
  };
  const std::vector<Case> cases = {
      {"messageId=%20", 400, "", "account and messageId required\n"},
      {"messageId=%3Cbusy%40x%3E&prefetch=1", 503, "20", "busy\n"},
      {"messageId=%3Cbrief%40x%3E&prefetch=1&prio=1", 503, "5", "busy\n"},
      // A busy answer is told when to ask again, whatever the query said
      // (the engine gives it to prefetches only).
      {"messageId=%3Cbusy%40x%3E&prefetch=true", 503, "20", "busy\n"},
      {"messageId=%3Cerr%40x%3E", 500, "", "server error\n"},
      {"messageId=%3Cgone%40x%3E", 404, "", "body not available\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", "/mail/body?" + c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("Retry-After"), c.retry_after);
    EXPECT_EQ(a.body, c.body);
  }

  Json j = Call("GET", "/mail/body?messageId=%3Cs%40x%3E&privacy=false").json();
  EXPECT_EQ(j["bodyPlain"], "hi");
  EXPECT_EQ(j["messageId"], "<s@x>");
  EXPECT_EQ(j["privacy"]["images"], 2);
  EXPECT_EQ(j["trackersAllowed"], false);
  EXPECT_EQ(j["inline"], (Json::array({{{"cid", "cid1"}, {"part", "2"}, {"mimeType", "image/png"}, {"size", 10}},
                                       {{"cid", "cid2"}, {"part", "3"}}})));
  EXPECT_FALSE(j.contains("driveLinks"));
  Call("GET", "/mail/body?messageId=%3Cs%40x%3E&privacy=0&prio=1");
  {
    std::lock_guard lock(engine.script_mu);
    // prefetch, priority, extras as the engine was asked: "prio" alone and
    // "prefetch=true" are foreground; only "privacy=0" drops the extras.
    const std::vector<std::string> want = {"<busy@x> 101", "<brief@x> 111", "<busy@x> 001", "<err@x> 001",
                                           "<gone@x> 001", "<s@x> 001",     "<s@x> 000"};
    EXPECT_EQ(engine.body_calls, want);
  }

  // A body that is not there while the sign-in is dead asks for a new one.
  {
    std::lock_guard lock(core.mu);
    core.health[kMe] = "auth_error";
  }
  Answer reauth = Call("GET", "/mail/body?messageId=%3Cgone%40x%3E");
  EXPECT_EQ(reauth.status, 409);
  EXPECT_EQ(reauth.json(), (Json{{"error", "reauth_required"}, {"code", "reauth_required"}, {"account", kMe}}));
}

// A report of megabytes of HTML: the phone that asks for parts gets the
// first part and the whole size, then each part it asks for, from the
// HTML kept since the open; a desktop (no "parts") still gets it whole.
TEST_F(MailActionsTest, AHugeBodyGoesToAPhoneThatAsksAPartAtATime) {
  const int rows = 20000;
  MailBodyAnswer report;
  report.HTML = "<html><head><style>td{padding:2px}</style></head><body><table>\n";
  for (int i = 1; i <= rows; ++i) {
    report.HTML += "<tr><td>Row " + std::to_string(i) + "</td><td>Berth " + std::to_string(i % 64) + "</td></tr>\n";
    report.Plain += "Row " + std::to_string(i) + "  Berth " + std::to_string(i % 64) + "\n";
  }
  report.HTML += "</table></body></html>";
  report.Subject = "Ledger";
  report.Found = true;
  report.Source = "store";
  report.PrivacyExtras = Json{{"privacy", {{"trackers", 0}, {"services", Json::array()}, {"images", 0}, {"v", 3}}}};
  MailBodyAnswer small = report;
  small.HTML = "<p>Short.</p>";
  small.Plain = "Short.";
  MailBodyAnswer broken;
  broken.Source = "error";
  broken.Err = Error::New("provider: connection reset");
  {
    std::lock_guard lock(engine.script_mu);
    engine.body_answers = {{"<r@x>", report}, {"<s@x>", small}, {"<err@x>", broken}};
  }
  const std::string q = "/mail/body?messageId=%3Cr%40x%3E";

  Json whole = Call("GET", q).json();
  EXPECT_EQ(whole["bodyHtml"], report.HTML) << "a desktop's ask";
  EXPECT_FALSE(whole.contains("htmlBytes"));

  Json first = Call("GET", q + "&parts=1").json();
  const std::string first_html = first["bodyHtml"].get<std::string>();
  EXPECT_EQ(first["htmlBytes"], report.HTML.size());
  EXPECT_LT(first_html.size(), report.HTML.size() / 5);
  EXPECT_NE(first_html.find("<td>Row 1</td>"), std::string::npos);
  EXPECT_EQ(report.Plain.rfind(first["bodyPlain"].get<std::string>(), 0), 0u) << "the text's beginning";
  EXPECT_LT(first["bodyPlain"].get<std::string>().size(), report.Plain.size());
  EXPECT_EQ(first["privacy"]["v"], 3) << "the extras of the whole body";
  EXPECT_EQ(first["subject"], "Ledger");

  Json zero = Call("GET", q + "&part=0").json();
  EXPECT_EQ(zero["html"], first_html);
  EXPECT_EQ(zero["messageId"], "<r@x>");
  const int parts = zero["parts"].get<int>();
  ASSERT_GT(parts, 5);
  // Every row once, in order, over the parts.
  int next = 1;
  for (int i = 0; i < parts; ++i) {
    Json part = Call("GET", q + "&part=" + std::to_string(i)).json();
    EXPECT_EQ(part["parts"], parts);
    const std::string html = part["html"].get<std::string>();
    for (size_t at = html.find("<td>Row "); at != std::string::npos; at = html.find("<td>Row ", at + 1)) {
      ASSERT_EQ(html.substr(at, html.find('<', at + 4) - at), "<td>Row " + std::to_string(next)) << "part " << i;
      ++next;
    }
  }
  EXPECT_EQ(next, rows + 1);

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {q + "&part=" + std::to_string(parts), 404, "no such part\n"},
      {q + "&part=-1", 400, "part must be a whole number of 0 or more\n"},
      {q + "&part=first", 400, "part must be a whole number of 0 or more\n"},
      // A body within the bound is its only part.
      {"/mail/body?messageId=%3Cs%40x%3E&part=1", 404, "no such part\n"},
      {"/mail/body?messageId=%3Cgone%40x%3E&part=1", 404, "body not available\n"},
      {"/mail/body?messageId=%3Cerr%40x%3E&part=1", 500, "server error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(Call("GET", "/mail/body?messageId=%3Cs%40x%3E&parts=1").json()["bodyHtml"], "<p>Short.</p>");
  {
    std::lock_guard lock(engine.script_mu);
    // The parts of the report came from the HTML kept since its open; the
    // others read the body (the whole one, without extras).
    const std::vector<std::string> want = {"<r@x> 001", "<r@x> 001", "<s@x> 000", "<gone@x> 000", "<err@x> 000",
                                           "<s@x> 001"};
    EXPECT_EQ(engine.body_calls, want);
  }

  // A log of megabytes of text and nothing else goes the same way: the
  // first part of the text and its whole size, then its parts as text,
  // lines whole, every line once over the parts.
  MailBodyAnswer log = report;
  log.HTML.clear();
  log.Plain.clear();
  log.PrivacyExtras.reset();
  for (int i = 1; log.Plain.size() < 1024 * 1024; ++i) log.Plain += "Row " + std::to_string(i) + "\r\n";
  {
    std::lock_guard lock(engine.script_mu);
    engine.body_answers["<t@x>"] = log;
  }
  const std::string t = "/mail/body?messageId=%3Ct%40x%3E";
  Json opened = Call("GET", t + "&parts=1").json();
  EXPECT_EQ(opened["bodyHtml"], "");
  EXPECT_EQ(opened["textBytes"], log.Plain.size());
  EXPECT_FALSE(opened.contains("htmlBytes"));
  const std::string start = opened["bodyPlain"].get<std::string>();
  EXPECT_EQ(log.Plain.rfind(start, 0), 0u);
  EXPECT_LE(start.size(), kPhonePartBytes);
  std::string joined;
  for (int i = 0, parts = 1; i < parts; ++i) {
    Json part = Call("GET", t + "&part=" + std::to_string(i)).json();
    ASSERT_TRUE(part["text"].is_string()) << part.dump().substr(0, 200);
    EXPECT_FALSE(part.contains("html"));
    parts = part["parts"].get<int>();
    const std::string text = part["text"].get<std::string>();
    if (i + 1 < parts) {
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "part " << i;
    }
    joined += text;
  }
  EXPECT_TRUE(joined == log.Plain) << "every line once, in order";
}

TEST_F(MailActionsTest, AttachmentsCalendarPartsAndProgress) {
  const size_t kLimit = 26214400;
  {
    std::lock_guard lock(engine.script_mu);
    engine.attachments["1"] = {std::string(kLimit, 'a'), "big.bin", "application/octet-stream"};
    engine.attachments["2"] = {std::string(kLimit + 1, 'a'), "bigger.bin", "application/octet-stream"};
    engine.attachments["3"] = {"\x01\x02", "small.bin", "application/x-test"};
    engine.calendar_parts["<inv@x>"] = {"BEGIN:VCALENDAR", "second"};
    engine.calendar_parts["<plain@x>"] = {};
  }
  Answer at_limit = Call("GET", "/mail/attachment?messageId=%3Cm%40x%3E&part=1");
  ASSERT_EQ(at_limit.status, 200);
  auto content = encryption::Base64Decode(at_limit.json()["content"].get<std::string>());
  ASSERT_OK(content);
  EXPECT_EQ(content->size(), kLimit);
  Answer over = Call("GET", "/mail/attachment?messageId=%3Cm%40x%3E&part=2");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "attachment too large to serve\n");
  EXPECT_EQ(Call("GET", "/mail/attachment?messageId=%3Cm%40x%3E&part=3").json(),
            (Json{{"content", "AQI="}, {"filename", "small.bin"}, {"mimeType", "application/x-test"}}));
  EXPECT_EQ(Call("GET", "/mail/attachment?messageId=%3Cm%40x%3E&part=9").body, "attachment not available\n");
  EXPECT_EQ(Call("GET", "/mail/attachment?messageId=%3Cm%40x%3E").body, "account, messageId and part required\n");
  {
    std::lock_guard lock(engine.script_mu);
    engine.attachment_error = Error::New("oauth refresh token revoked");
  }
  EXPECT_EQ(Call("GET", "/mail/attachment?messageId=%3Cm%40x%3E&part=3").status, 409);

  Json parts = Call("GET", "/mail/calendar-parts?messageId=%3Cinv%40x%3E").json();
  EXPECT_EQ(parts["parts"], (Json::array({encryption::Base64Encode("BEGIN:VCALENDAR"), "c2Vjb25k"})));
  // Looked at and found to hold none is an answer of its own, which a
  // device keeps; only a message not looked at is "not available".
  Answer none = Call("GET", "/mail/calendar-parts?messageId=%3Cplain%40x%3E");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json(), (Json{{"parts", Json::array()}}));
  EXPECT_EQ(Call("GET", "/mail/calendar-parts?messageId=%3Cno%40x%3E").body, "message not available\n");

  EXPECT_EQ(Call("GET", "/mail/download-status").json(), (Json{{"accounts", Json::array()}}));
  {
    std::lock_guard lock(engine.script_mu);
    engine.progress_user = user;
    AccountDownloadProgress p;
    p.Email = kMe;
    p.WindowDays = 30;
    p.TargetDays = 90;
    p.FirstPass = "running";
    p.FirstPassAttempts = 2;
    engine.progress = {p};
  }
  EXPECT_EQ(Call("GET", "/mail/download-status").json()["accounts"][0],
            (Json{{"email", kMe}, {"window_days", 30}, {"target_days", 90}, {"server_message_count", 0},
                  {"complete", false}, {"last_activity", ""}, {"first_pass", "running"},
                  {"first_pass_attempts", 2}}));

  struct Case {
    std::string route, body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/mail/estimate-counts", R"({"windows":[]})", 400, "windows required\n"},
      {"/mail/estimate-counts", R"({"windows":"30"})", 400, "bad request body\n"},
      {"/mail/estimate-counts", "nope", 400, "bad request body\n"},
      {"/mail/estimate-counts", R"({"windows":[30,365]})", 200,
       R"({"counts":{"30":300,"365":3650},"gmail_label_overlap":true,"trash_spam_counts":{"30":30,"365":365}})" "\n"},
      {"/mail/set-backfill-ceiling", R"({"days":-1,"deepen":true})", 400, "days must be >= 0\n"},
      {"/mail/set-backfill-ceiling", R"({"days":90})", 200, "{\"ok\":true}\n"},
      {"/mail/set-backfill-ceiling", R"({"deepen":true,"account":"other@example.com"})", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    Answer a = Call("POST", c.route, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  std::lock_guard lock(engine.script_mu);
  EXPECT_EQ(engine.ceilings, (std::vector<std::string>{"set me@example.com 90", "deepen other@example.com"}));
}

TEST_F(MailActionsTest, TriageAndBatches) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> single = {
      {R"({"kind":"flag","rfcMessageId":"<ok@x>","flag":"seen","value":true})", 200, "{\"ok\":true}\n"},
      {R"({"kind":"move","rfcMessageId":"<notyet@x>"})", 409, "message not yet synced\n"},
      {R"({"kind":"move_folder","rfcMessageId":"<reject@x>"})", 422, "cloud triage: rejected: invalid folder name\n"},
      {R"({"kind":"flag","rfcMessageId":"<unserved@x>"})", 410, std::string(kUnservedWords) + "\n"},
      {R"({"kind":"move","rfcMessageId":"<boom@x>"})", 500, "server error\n"},
      {R"({"kind":"move"})", 500, "server error\n"},
      {R"({"kind":7})", 400, "bad request body\n"},
  };
  for (const auto& c : single) {
    SCOPED_TRACE(c.body);
    Answer a = Call("POST", "/mail/triage", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(Call("POST", "/mail/triage", R"({"kind":"delete","rfcMessageId":"<a@x>"})", {}).body,
            "account required\n");

  EXPECT_EQ(Call("POST", "/mail/triage/batch", R"({"items":[]})").body, "{\"results\":[]}\n");
  auto items = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"kind", "delete"}, {"rfcMessageId", "<b" + std::to_string(i) + "@x>"}});
    return list;
  };
  Answer too_many = Call("POST", "/mail/triage/batch", Json{{"items", items(501)}}.dump());
  EXPECT_EQ(too_many.status, 413);
  EXPECT_EQ(too_many.body, "too many items\n");
  {
    std::lock_guard lock(engine.script_mu);
    EXPECT_EQ(engine.triaged.size(), 1u);  // only the single request's
  }
  Answer full = Call("POST", "/mail/triage/batch", Json{{"items", items(500)}}.dump());
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.json()["results"].size(), 500u);

  // Every item gets its own answer; a failing one never stops the next.
  Json mixed = Json::array({{{"kind", "delete"}, {"rfcMessageId", "<first@x>"}},
                            {{"kind", "delete"}, {"rfcMessageId", "  "}},
                            {{"kind", "delete"}, {"rfcMessageId", "<notyet@x>"}},
                            {{"kind", "move_folder"}, {"rfcMessageId", "<reject@x>"}},
                            {{"kind", "delete"}, {"rfcMessageId", "<unserved@x>"}},
                            {{"kind", "delete"}, {"rfcMessageId", "<boom@x>"}},
                            {{"kind", "delete"}, {"rfcMessageId", "<last@x>"}, {"account", "ignored@example.com"}}});
  Answer a = Call("POST", "/mail/triage/batch", Json{{"account", kMe}, {"items", mixed}}.dump(), {});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["results"],
            (Json::array({{{"status", 200}},
                          {{"status", 400}, {"error", "rfcMessageId required"}},
                          {{"status", 409}, {"error", "message not yet synced"}},
                          {{"status", 422}, {"error", "cloud triage: rejected: invalid folder name"}},
                          {{"status", 410}, {"error", kUnservedWords}},
                          {{"status", 500}, {"error", "server error"}},
                          {{"status", 200}}})));
  std::lock_guard lock(engine.script_mu);
  EXPECT_EQ(engine.triaged.back(), "<last@x>");
}

TEST_F(MailActionsTest, SendValidationAndOutcomes) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"new","subject":"Hi","body":"x","to":["a@b.c"],"messageId":"<n1@x>"})", 200,
       R"({"ok":true,"status":"queued"})" "\n"},
      {R"({"kind":"new","subject":"Hi","body":"x","to":["a@b.c"],"messageId":"<n1@x>"})", 200,
       R"({"ok":true,"status":"duplicate"})" "\n"},
      {R"({"kind":"new","subject":"Hi","body":"x","bcc":["a@b.c"]})", 200, R"({"ok":true,"status":"queued"})" "\n"},
      {R"({"kind":" Forward ","sourceMessageId":"<s@x>","to":["a@b.c"]})", 200,
       R"({"ok":true,"status":"queued"})" "\n"},
      {R"({"kind":"new","subject":"Hi","body":"  ","to":["a@b.c"]})", 400, "body required\n"},
      {R"({"kind":"new","subject":"Hi","body":"","to":["a@b.c"],"attachments":[{"uploadId":")" + hex32 + R"("}]})",
       200, R"({"ok":true,"status":"queued"})" "\n"},
      {R"({"kind":"new","body":"x","to":["a@b.c"]})", 400, "subject required for new\n"},
      {R"({"kind":"new","subject":"Hi","body":"x","to":[" "]})", 400, "at least one recipient required for new\n"},
      {R"({"kind":"reply","body":"x"})", 400, "sourceMessageId required for reply\n"},
      {R"({"kind":"forward","sourceMessageId":"<s@x>"})", 400, "to required for forward\n"},
      {R"({"kind":"fwd","body":"x"})", 400, "kind must be reply, forward or new\n"},
      {R"({"kind":"new","subject":"Hi","body":"x","to":["a@b.c"],"attachments":[{"uploadId":"../../etc/passwd"}]})",
       400, "bad uploadId\n"},
      {R"({"kind":"new","subject":"Hi","body":"x","to":["a@b.c"],"attachments":[{"uploadId":")" + hex32 + R"("}]})",
       200, R"({"ok":true,"status":"queued"})" "\n"},
      {R"({"kind":"new","subject":"Hi","body":"x","to":["a@b.c"],"attachments":[{"uploadId":"0123456789ABCDEF0123456789ABCDEF"}]})",
       400, "bad uploadId\n"},
      {R"({"kind":"reply","sourceMessageId":"<s@x>","body":"x","messageId":"<notyet@x>"})", 409,
       "source message not yet synced\n"},
      // An earlier attempt that may have gone out: neither sent again nor
      // called sent.
      {R"({"kind":"reply","sourceMessageId":"<s@x>","body":"x","messageId":"<unknown@x>"})", 409,
       ErrSendOutcomeUnknown.Message() + "\n"},
      {R"({"kind":"reply","sourceMessageId":"<s@x>","body":"x","messageId":"<upload-gone@x>"})", 410,
       std::string(kUploadGone) + "\n"},
      {R"({"kind":"reply","sourceMessageId":"<s@x>","body":"x","messageId":"<big@x>"})", 413,
       "This message is too large to send. Remove an attachment, then send it again.\n"},
      {R"({"kind":"forward","sourceMessageId":"<s@x>","to":["a@b.c"],"messageId":"<fwd@x>"})", 503,
       std::string(kForwardOriginalUnloadable) + "\n"},
      {R"({"kind":"reply","sourceMessageId":"<s@x>","body":"x","messageId":"ksj.0123456789abcdef0123456789abcdef@example.com"})",
       400, R"({"error":"reserved_headers"})" "\n"},
      {R"({"kind":"new","to":"a@b.c"})", 400, "bad request body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call("POST", "/mail/send", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  std::lock_guard lock(engine.script_mu);
  bool lowered = false;
  for (const auto& s : engine.sends) lowered = lowered || s.Kind == "forward";
  EXPECT_TRUE(lowered);
}

TEST_F(MailActionsTest, RawSends) {
  const std::string ok_raw = encryption::Base64Encode("From: me@example.com\r\nSubject: hi\r\n\r\nbody\r\n");
  const std::string marked = encryption::Base64Encode(
      "From: me@example.com\r\nX-Kestiva-Join: 1\r\nSubject: hi\r\n\r\nbody\r\n");
  struct Case {
    Json body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{{"raw", ok_raw}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<r@x>"}}, 200,
       R"({"ok":true,"status":"queued"})" "\n"},
      {{{"raw", " "}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<r@x>"}}, 400, "raw required\n"},
      {{{"raw", ok_raw}, {"rfcMessageId", "<r@x>"}}, 400, "recipients required\n"},
      {{{"raw", ok_raw}, {"recipients", {"a@b.c"}}}, 400, "rfcMessageId required\n"},
      {{{"raw", "%%%not base64"}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<r@x>"}}, 400, "raw is not base64\n"},
      {{{"raw", ok_raw}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<unknown@x>"}}, 409,
       ErrSendOutcomeUnknown.Message() + "\n"},
      {{{"raw", ok_raw}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "ksj.0123456789abcdef0123456789abcdef@example.com"}},
       400, R"({"error":"reserved_headers"})" "\n"},
      // The markers refuse a message whose Message-ID looks ordinary.
      {{{"raw", marked}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<r2@x>"}}, 400,
       R"({"error":"reserved_headers"})" "\n"},
      // A reply to an invitation names it and its answer.
      {{{"raw", ok_raw}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<rsvp@x>"},
        {"rsvp", {{"icalUid", "uid-1"}, {"partStat", "ACCEPTED"}, {"prevPartStat", "NEEDS-ACTION"}, {"sequence", 2}}}},
       200, R"({"ok":true,"status":"queued"})" "\n"},
      {{{"raw", ok_raw}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<rsvp2@x>"}, {"rsvp", {{"icalUid", "uid-1"}}}},
       400, "rsvp needs icalUid and partStat\n"},
      {{{"raw", ok_raw}, {"recipients", {"a@b.c"}}, {"rfcMessageId", "<rsvp3@x>"}, {"rsvp", "ACCEPTED"}}, 400,
       "bad request body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Answer a = Call("POST", "/mail/send-raw", c.body.dump());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  {
    std::lock_guard lock(engine.script_mu);
    auto reply = std::find_if(engine.raw_sends.begin(), engine.raw_sends.end(),
                              [](const wire::MailSendRawRequest& r) { return r.RFCMessageID == "<rsvp@x>"; });
    ASSERT_NE(reply, engine.raw_sends.end());
    ASSERT_TRUE(reply->RSVP) << "the answer did not reach the engine";
    EXPECT_EQ(reply->RSVP->ICalUID, "uid-1");
    EXPECT_EQ(reply->RSVP->PartStat, "ACCEPTED");
    EXPECT_EQ(reply->RSVP->Sequence, std::optional<int64_t>(2));
    for (const auto& r : engine.raw_sends) {
      if (r.RFCMessageID == "<r@x>") {
        EXPECT_FALSE(r.RSVP) << "a plain send carries no answer";
      }
    }
  }
  EXPECT_FALSE(RefuseJoinNoticeRaw(ok_raw, "<r@x>"));
  EXPECT_FALSE(RefuseJoinNoticeRaw("%%%", "<r@x>"));
}

}  // namespace
}  // namespace kestiva::server::api

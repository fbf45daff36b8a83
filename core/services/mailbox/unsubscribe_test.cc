// Unsubscribe: header parsing, and the one-click POST against loopback
// HTTPS servers that accept, fail, or redirect down to plain http.
#include <gtest/gtest.h>

#include <atomic>

#include "core/base/assert_ok.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/mailbox/fixture_test.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::services::mailbox {
namespace {

TEST(UnsubscribeHeader, TargetsAreTheFirstOfEachKind) {
  struct Case {
    const char* header;
    const char* web;
    const char* mail;
  };
  // Only text in angle brackets counts, so the bare addresses give nothing, and "<>" is passed
  // over because an entry needs at least one character. Blanks inside the brackets are trimmed but
  // the case is kept. Each invalid byte becomes U+FFFD, written ef bf bd. The lone c3 does not
  // swallow the closing bracket, so its entry is still found.
  const std::vector<Case> cases = {
      {"<mailto:leave@list.example>, <https://list.example/u?id=1>", "https://list.example/u?id=1",
       "mailto:leave@list.example"},
      {"< HTTPS://List.Example/U >, <http://second.example/>", "HTTPS://List.Example/U", ""},
      {"<ftp://x.example/>, <http://plain.example/u>", "http://plain.example/u", ""},
      {"mailto:leave@list.example, https://list.example/u", "", ""},
      {"<>, <MAILTO:a@b.example?subject=x> <mailto:second@b.example>", "", "MAILTO:a@b.example?subject=x"},
      {"", "", ""},
      {"<mailto:a@b.example?subject=\xff\xfe>, <https://x.example/\xc3>", "https://x.example/\xef\xbf\xbd",
       "mailto:a@b.example?subject=\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto [web, mail] = parseListUnsubscribe(c.header);
    EXPECT_EQ(web, c.web) << c.header;
    EXPECT_EQ(mail, c.mail) << c.header;
  }
  // One-click needs a web target, the https scheme and "one-click" in the post value. Each refusal
  // below lacks one of these: https, then the post value, then the target.
  EXPECT_TRUE(oneClickAllowed("https://x.example/u", "List-Unsubscribe=One-Click"));
  EXPECT_FALSE(oneClickAllowed("http://x.example/u", "List-Unsubscribe=One-Click"));
  EXPECT_FALSE(oneClickAllowed("https://x.example/u", ""));
  EXPECT_FALSE(oneClickAllowed("", "one-click"));
}

TEST(UnsubscribeHeader, MailtoParts) {
  struct Case {
    const char* target;
    const char* address;
    const char* subject;
    const char* body;
  };
  // Subject and body are percent-decoded and read "+" as a space, but the address is taken as
  // written, so a%40b stays. The first of two subjects wins. The bad escape %zz voids the whole
  // query and leaves the address usable. "mailto" without its colon has no scheme to strip, so it
  // is itself the address.
  const std::vector<Case> cases = {
      {"mailto:leave@list.example?subject=Stop%20it&body=bye+now", "leave@list.example", "Stop it", "bye now"},
      {"MAILTO: a%40b@list.example ", "a%40b@list.example", "", ""},
      {"mailto:x@y.example?subject=one&subject=two", "x@y.example", "one", ""},
      {"mailto:x@y.example?subject=%zz", "x@y.example", "", ""},
      {"mailto:", "", "", ""},
      {"mailto", "mailto", "", ""},
  };
  for (const auto& c : cases) {
    MailtoParts m = parseMailto(c.target);
    EXPECT_EQ(m.address, c.address) << c.target;
    EXPECT_EQ(m.subject, c.subject) << c.target;
    EXPECT_EQ(m.body, c.body) << c.target;
  }
}

// The fixture runs a TLS server as the list's site and a plain server that must never be reached.
// Mail is captured in sent_ instead of being sent.
class UnsubscribeTest : public MailboxTest {
 protected:
  void Tune(Options& o) override {
    auto cert = kestiva::testing::MakeTestCert(certs_.path());
    ASSERT_TRUE(cert) << cert.error().Message();
    cert_ = *cert;
    // Only the CA file is changed, so the test certificate is accepted while the address guard and
    // the redirect rule stay as the service sets them.
    o.tune_unsubscribe_client = [this](net::ClientOptions& c) { c.ca_file = cert_.ca_file; };
    o.send_compose = [this](const ComposeRequest& r) {
      sent_.push_back(r);
      return Error();
    };
  }
  void SetUp() override {
    // The servers listen on loopback, which the guard refuses as not public. TearDown switches the
    // guard back on for the tests that follow.
    netguard::SetAllowPrivateForTesting(true);
    // The base SetUp has to come first, because the TLS options below read cert_, which Tune
    // fills.
    MailboxTest::SetUp();
    net::HttpServerOptions plain;
    auto p = net::HttpServer::Start(plain, [this](net::ServerRequest&, net::ResponseWriter& w) {
      ++plain_hits_;
      w.SetStatus(200);
    });
    ASSERT_TRUE(p) << p.error().Message();
    // The plain server is started before the TLS one, since the /down handler reads its port to
    // build the redirect.
    plain_ = std::move(*p);
    net::HttpServerOptions tls;
    tls.tls_cert_file = cert_.cert_file;
    tls.tls_key_file = cert_.key_file;
    auto s = net::HttpServer::Start(tls, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r.method + " " + r.path + " " + r.headers.Get("Content-Type") + " " + r.body);
      // Other paths keep the writer's default status, which has to be in the 200 range for /ok to
      // count as done.
      if (r.path == "/fail") w.SetStatus(500);
      if (r.path == "/down") {
        w.SetHeader("Location", "http://127.0.0.1:" + std::to_string(plain_->port()) + "/landed");
        w.SetStatus(302);
      }
    });
    ASSERT_TRUE(s) << s.error().Message();
    https_ = std::move(*s);
  }
  void TearDown() override {
    MailboxTest::TearDown();
    netguard::SetAllowPrivateForTesting(false);
  }
  void WithHeader(const std::string& id, const std::string& header, const std::string& post) {
    Add(id);
    // The two header columns are written straight to the row that Add made. Unsubscribe reads them
    // back through GetListUnsubscribe.
    ASSERT_TRUE(db().Exec("UPDATE emails SET list_unsubscribe = ?, list_unsubscribe_post = ? WHERE id = ?",
                          {header, post, id}));
  }
  std::string URL(const std::string& path) { return "https://127.0.0.1:" + std::to_string(https_->port()) + path; }

  kestiva::testing::TempDir certs_{"kestiva-unsub"};
  kestiva::testing::TestCert cert_;
  std::unique_ptr<net::HttpServer> https_, plain_;
  std::atomic<int> plain_hits_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<ComposeRequest> sent_;
};

TEST_F(UnsubscribeTest, OneClickPostsAndFallsBackToTheWebPage) {
  const std::string post = "List-Unsubscribe=One-Click";
  // The mail address stands first in this header, yet the web target is tried first and the mail
  // address is not used.
  WithHeader("ok", "<mailto:leave@list.example>, <" + URL("/ok") + ">", post);
  WithHeader("fail", "<" + URL("/fail") + ">", post);
  // The policy declines the step from https to http, so the 302 itself is the final response. It
  // lies outside 200 to 299, the POST counts as failed, and the page is handed back for the
  // browser.
  WithHeader("down", "<" + URL("/down") + ">", post);
  WithHeader("nopost", "<" + URL("/nopost") + ">", "");

  struct Case {
    const char* id;
    const char* method;
    std::string url;
    bool done;
  };
  const std::vector<Case> cases = {
      {"ok", "one-click", "", true},
      {"fail", "url", URL("/fail"), false},
      {"down", "url", URL("/down"), false},
      {"nopost", "url", URL("/nopost"), false},
  };
  for (const auto& c : cases) {
    auto r = svc_->Unsubscribe(c.id);
    ASSERT_OK(r);
    EXPECT_EQ(r->Method, c.method) << c.id;
    EXPECT_EQ(r->URL, c.url) << c.id;
    EXPECT_EQ(r->Done, c.done) << c.id;
  }
  std::lock_guard<std::mutex> l(mu_);
  // The exact list shows one POST per message, with no second try after a failure. /nopost is
  // absent because an empty post value rules out one-click before any request is made.
  EXPECT_EQ(requests_, (std::vector<std::string>{
                           "POST /ok application/x-www-form-urlencoded List-Unsubscribe=One-Click",
                           "POST /fail application/x-www-form-urlencoded List-Unsubscribe=One-Click",
                           "POST /down application/x-www-form-urlencoded List-Unsubscribe=One-Click",
                       }));
  EXPECT_EQ(plain_hits_.load(), 0) << "a redirect from https down to http is never followed";
  EXPECT_TRUE(sent_.empty());
}

TEST_F(UnsubscribeTest, PrivateHostsAreNeverContacted) {
  // The switch goes off after SetUp, so the server is up and would answer. The empty request list
  // therefore shows that the guard stopped the connection. The refusal is not an error: the result
  // falls back to the web page.
  netguard::SetAllowPrivateForTesting(false);
  WithHeader("m1", "<" + URL("/ok") + ">", "List-Unsubscribe=One-Click");
  auto r = svc_->Unsubscribe("m1");
  ASSERT_OK(r);
  EXPECT_EQ(r->Method, "url");
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(UnsubscribeTest, MailtoAndNothingUsable) {
  WithHeader("mail", "<mailto:leave@list.example?subject=Please%20remove>", "");
  // The brackets make this a valid entry, but its address is empty, so no mail is composed and the
  // method is "none".
  WithHeader("bare", "<mailto:>", "");
  WithHeader("plain", "mailto:leave@list.example", "");
  Add("none");
  auto r = svc_->Unsubscribe("mail");
  ASSERT_OK(r);
  EXPECT_EQ(r->Method, "mailto");
  EXPECT_TRUE(r->Done);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].AccountID, account_);
  EXPECT_EQ(sent_[0].To, (std::vector<std::string>{"leave@list.example"}));
  // The subject comes from the link with %20 decoded. The link has no body, so the default
  // sentence is used.
  EXPECT_EQ(sent_[0].Subject, "Please remove");
  EXPECT_EQ(sent_[0].Body, "Please unsubscribe me from this list.");
  for (const char* id : {"bare", "plain", "none"}) {
    auto n = svc_->Unsubscribe(id);
    ASSERT_OK(n);
    EXPECT_EQ(n->Method, "none") << id;
    EXPECT_FALSE(n->Done) << id;
  }
  // The count is still one, so none of the three unusable headers led to a mail.
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(svc_->Unsubscribe("gone").error().Message(), "unsubscribe: email gone not found");
}

}  // namespace
}  // namespace kestiva::services::mailbox

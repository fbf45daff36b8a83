// Client-configuration documents, and lookups against a loopback HTTPS
// server that plays both the mail domain's configuration host and the ISP
// database.
#include "core/services/autoconfig/autoconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::services::autoconfig {
namespace {

using ::testing::HasSubstr;

// Wraps the server elements in a clientConfig root with one emailProvider. The argument goes in
// verbatim, so a case can pass no server at all, or several in the order the parser should meet
// them.
std::string Doc(const std::string& servers) {
  return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"example.com\">" + servers +
         "</emailProvider></clientConfig>";
}
// Nothing is escaped, so a host with blanks or a line break reaches the parser as written; a "&"
// or "<" in an argument would break the markup instead. The port is text rather than a number so
// that cases can write "", " 143 " or "99999".
std::string In(const std::string& type, const std::string& host, const std::string& port) {
  return "<incomingServer type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port +
         "</port><socketType>SSL</socketType></incomingServer>";
}
// Leaves out socketType, so the successful cases also show that an outgoing server is accepted
// without one.
std::string Out(const std::string& type, const std::string& host, const std::string& port) {
  return "<outgoingServer type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port +
         "</port></outgoingServer>";
}

TEST(ParseClientConfigTest, Documents) {
  // The success branch of the loop compares the SMTP fields with these two values for every
  // accepted document, so a case that expects success has to include this element.
  const std::string smtp = Out("smtp", "smtp.example.com", "587");
  // Entity tricks: the document type is refused outright, so nothing is
  // expanded and nothing is fetched.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE clientConfig [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><clientConfig>"
      "<emailProvider><incomingServer type=\"imap\"><hostname>&c;</hostname><port>993</port></incomingServer>" +
      smtp + "</emailProvider></clientConfig>";
  // Fully expanded, the nested entities above would give 10 x 10 x 10 = 1000 characters; this one
  // would pull in a local file. Its case asks for the whole refusal text, so some other parse
  // error would not pass.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE clientConfig [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><clientConfig>"
      "<emailProvider><incomingServer type=\"imap\"><hostname>&x;</hostname><port>993</port></incomingServer>" +
      smtp + "</emailProvider></clientConfig>";
  struct Case {
    const char* name;
    std::string xml;
    std::string want_error;  // prefix; empty: success
    // Compared only when want_error is empty; the defaults let failing cases stop after the error
    // text.
    std::string imap_host{};
    int64_t imap_port = 0;
  } cases[] = {
      {"plain", Doc(In("imap", "imap.example.com", "993") + smtp), "", "imap.example.com", 993},
      {"first IMAP server wins, POP3 skipped, type in upper case",
       Doc(In("pop3", "pop.example.com", "995") + In("IMAP", "imap1.example.com", " 143 ") +
           In("imap", "imap2.example.com", "993") + smtp),
       "", "imap1.example.com", 143},
      {"only POP3", Doc(In("pop3", "pop.example.com", "995") + smtp), "no IMAP server in config"},
      {"no SMTP", Doc(In("imap", "imap.example.com", "993") + Out("exchange", "x", "1")), "no SMTP server in config"},
      {"no servers at all", Doc(""), "incomplete config (no servers)"},
      {"no outgoing server", Doc(In("imap", "imap.example.com", "993")), "incomplete config (no servers)"},
      {"missing port", Doc(In("imap", "imap.example.com", "") + smtp), "parse xml: "},
      {"zero port", Doc(In("imap", "imap.example.com", "0") + smtp), "config missing host/port"},
      {"empty host", Doc(In("imap", "", "993") + smtp), "config missing host/port"},
      {"port out of range", Doc(In("imap", "imap.example.com", "99999") + smtp), "parse xml: "},
      {"host written with blanks around it", Doc(In("imap", "\n  imap.example.com \n", "993") + smtp), "",
       "imap.example.com", 993},
      {"host as a literal address", Doc(In("imap", "192.0.2.7", "993") + smtp), "", "192.0.2.7", 993},
      {"host with a line break inside", Doc(In("imap", "imap.example.com\r\nX", "993") + smtp),
       "config has an invalid host name"},
      {"host with a placeholder", Doc(In("imap", "mail.%EMAILDOMAIN%", "993") + smtp),
       "config has an invalid host name \"mail.%EMAILDOMAIN%\""},
      {"host as a URL", Doc(In("imap", "https://imap.example.com/", "993") + smtp), "config has an invalid host name"},
      {"host with an empty label", Doc(In("imap", "imap..example.com", "993") + smtp),
       "config has an invalid host name"},
      {"host label starting with a hyphen", Doc(In("imap", "-imap.example.com", "993") + smtp),
       "config has an invalid host name"},
      {"host label of 64 characters", Doc(In("imap", std::string(64, 'a') + ".example.com", "993") + smtp),
       "config has an invalid host name"},
      {"bad SMTP host", Doc(In("imap", "imap.example.com", "993") + Out("smtp", "smtp example com", "587")),
       "config has an invalid host name \"smtp example com\""},
      {"not XML", "this is not xml", "parse xml: "},
      {"unclosed", Doc(In("imap", "imap.example.com", "993")).substr(0, 80), "parse xml: "},
      {"entity expansion", laughs, "parse xml: "},
      {"external entity", external, "parse xml: document type declarations are not accepted"},
  };
  for (const auto& c : cases) {
    auto r = ParseClientConfig(c.xml);
    if (c.want_error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->IMAPHost, c.imap_host) << c.name;
      EXPECT_EQ(r->IMAPPort, c.imap_port) << c.name;
      EXPECT_EQ(r->SMTPHost, "smtp.example.com") << c.name;
      EXPECT_EQ(r->SMTPPort, 587) << c.name;
    } else {
      // Ends the whole test when a bad document is accepted, because there would be no error to
      // read below. The EXPECT checks let the remaining cases run.
      ASSERT_FALSE(r) << c.name;
      // Searching backwards from position 0 can match only at the very start, so the result is 0
      // exactly when the message begins with the wanted text. Whatever follows, such as the
      // parser's own detail, is left open.
      EXPECT_EQ(r.error().Message().rfind(c.want_error, 0), 0u) << c.name << ": " << r.error().Message();
    }
  }
}

// The text is 300,000 bytes, far over what a lookup would read, and goes straight to the parser.
// The tags are never closed, so an error is certain; the point is that the call returns one
// instead of exhausting the stack.
TEST(ParseClientConfigTest, DeepNestingFailsWithoutHarm) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  auto r = ParseClientConfig(deep);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("parse xml: "));
}

TEST(DomainOfTest, LastAtSign) {
  // One input covers three rules: the last "@" splits, capitals are lowered and the trailing blank
  // goes.
  EXPECT_EQ(domainOf("a@b@Example.COM "), "example.com");
  EXPECT_EQ(domainOf("nobody"), "");
  EXPECT_EQ(domainOf("trailing@"), "");
}

// One HTTPS server for both sources: "/domain/<domain>/..." plays the
// domain's own host, "/v1.1/<domain>" the ISP database.
class FakeConfigServer {
 public:
  // Starts serving before the constructor returns. The handler captures this, so the object has to
  // stay where it was built.
  FakeConfigServer() {
    auto cert = kestiva::testing::MakeTestCert(dir_.path());
    EXPECT_TRUE(cert) << cert.error().Message();
    ca_ = cert->ca_file;
    net::HttpServerOptions o;
    o.tls_cert_file = cert->cert_file;
    o.tls_key_file = cert->key_file;
    auto s = net::HttpServer::Start(o, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      // The handler runs while the test thread waits inside a lookup, so everything it shares with
      // the accessors below is touched under mu_.
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer is looked up, so requests that end in 404 count as hits too.
      // The target includes the query, while answers are found by path alone; tests therefore
      // register paths without "?emailaddress=...".
      hits_.push_back(r.target);
      agents_.push_back(r.headers.Get("User-Agent"));
      auto it = answers_.find(r.path);
      // A path without a registered answer is how the tests play a source that knows nothing about
      // a domain.
      if (it == answers_.end()) {
        w.SetStatus(404);
        return;
      }
      w.SetStatus(it->second.first);
      // The client may stop reading before the end of a body larger than kMaxDocumentBytes, so a
      // failed write here is no test failure.
      Ignore(w.Write(it->second.second));
    });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  // A second call for the same path replaces the earlier answer.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  // Returns a copy made under the lock, so the caller can examine it while requests still come in.
  std::vector<std::string> Hits() {
    std::lock_guard<std::mutex> l(mu_);
    return hits_;
  }
  std::vector<std::string> Agents() {
    std::lock_guard<std::mutex> l(mu_);
    return agents_;
  }
  // Keeps the service's default client settings and adds only trust in the test CA. Both sources
  // point at the one server: for first.example the domain URL has the path
  // /domain/first.example/mail/config-v1.1.xml, and the service itself appends /v1.1/first.example
  // to the bare database base.
  AutoconfigService::Options Options() const {
    AutoconfigService::Options o;
    o.http.ca_file = ca_;
    std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
    o.domain_url = base + "/domain/{domain}/mail/config-v1.1.xml";
    o.ispdb_base = base;
    return o;
  }

 private:
  // Declared before server_ and so destroyed after it, which keeps the certificate files in place
  // for as long as the server exists.
  kestiva::testing::TempDir dir_{"kestiva-autoconfig"};
  std::string ca_;
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> hits_, agents_;
};

class AutoconfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { netguard::SetAllowPrivateForTesting(true); }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }
  const std::string good_ = Doc(In("imap", "imap.example.com", "993") + Out("smtp", "smtp.example.com", "587"));
};

// The first domain is answered by its own host; the second gets a 404 there and falls through to
// the database. The exact list of hits also proves that the database is not asked about
// first.example, and that the capitals of the address do not reach the URL.
TEST_F(AutoconfigServiceTest, DomainHostFirstThenTheISPDatabase) {
  FakeConfigServer fake;
  fake.Answer("/domain/first.example/mail/config-v1.1.xml", 200, good_);
  fake.Answer("/v1.1/second.example", 200, good_);
  AutoconfigService svc(fake.Options());

  auto first = svc.LookupAutoconfig("Ann@First.Example");
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->Source, "domain-autoconfig");
  EXPECT_EQ((*first)->IMAPHost, "imap.example.com");

  auto second = svc.LookupAutoconfig("bob@second.example");
  ASSERT_OK(second);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->Source, "thunderbird-ispdb");
  EXPECT_THAT(fake.Hits(),
              ::testing::ElementsAre("/domain/first.example/mail/config-v1.1.xml?emailaddress=user%40first.example",
                                     "/domain/second.example/mail/config-v1.1.xml?emailaddress=user%40second.example",
                                     "/v1.1/second.example"));
  for (const auto& ua : fake.Agents()) EXPECT_EQ(ua, "Kestiva/1.0 (autoconfig lookup)");
}

TEST_F(AutoconfigServiceTest, NothingFoundIsAnEmptyAnswerAndIsRememberedForAnHour) {
  FakeConfigServer fake;
  // The two sources fail in different ways, one with a document that lacks an IMAP server and one
  // with a server error. Both end as the same empty answer for the page.
  fake.Answer("/domain/pop.example/mail/config-v1.1.xml", 200,
              Doc(In("pop3", "pop.example", "995") + Out("smtp", "smtp.example", "587")));
  fake.Answer("/v1.1/pop.example", 500, "oops");
  AutoconfigService svc(fake.Options());
  for (int i = 0; i < 2; ++i) {
    auto r = svc.LookupAutoconfig("x@pop.example");
    ASSERT_OK(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(fake.Hits().size(), 2u);  // the second lookup came from the cache

  // Lookup, unlike the page's entry point, reports the remembered failure as an error. The
  // different capitals show that the cache key is the lower-cased domain.
  auto direct = svc.Lookup(Context(), "x@POP.example");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(Is(direct.error(), ErrNoAutoconfig));
  EXPECT_EQ(fake.Hits().size(), 2u);

  // A bad address fails at once and is not remembered.
  for (const char* bad : {"nobody", "trailing@"}) {
    auto r = svc.LookupAutoconfig(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("autoconfig: invalid email \"") + bad + "\"");
  }
  // Still two: neither bad address caused a request.
  EXPECT_EQ(fake.Hits().size(), 2u);
}

TEST_F(AutoconfigServiceTest, SourceErrorsNameTheirStep) {
  FakeConfigServer fake;
  // The document would be valid if read whole. The inserted comment alone is longer than the
  // limit, so the part that is read ends inside it, before any server element, and the parser sees
  // an unclosed document.
  std::string huge = good_;
  huge.insert(huge.find("<emailProvider"), "<!--" + std::string(kMaxDocumentBytes, 'x') + "-->");
  fake.Answer("/domain/huge.example/mail/config-v1.1.xml", 200, huge);
  fake.Answer("/v1.1/missing.example", 404, "");
  AutoconfigService svc(fake.Options());

  auto cut = svc.lookupDomainAutoconfig(Context(), "huge.example");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message().rfind("domain autoconfig: parse xml: ", 0), 0u) << cut.error().Message();
  auto missing = svc.lookupThunderbirdISPDB(Context(), "missing.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "thunderbird ispdb: http 404");
  // A domain that tries to leave its path segment stays inside it.
  auto escaped = svc.lookupThunderbirdISPDB(Context(), "a/../b");
  EXPECT_FALSE(escaped);
  // The slashes arrive as %2F, which leaves one segment after /v1.1/. Sent raw, "a/../b" could be
  // shortened to "b" on the way and ask about another domain.
  EXPECT_EQ(fake.Hits().back(), "/v1.1/a%2F..%2Fb");
}

TEST_F(AutoconfigServiceTest, PrivateAddressesAreRefused) {
  FakeConfigServer fake;
  fake.Answer("/domain/lan.example/mail/config-v1.1.xml", 200, good_);
  AutoconfigService svc(fake.Options());
  // Switched off only after the service was built, so the refusal has to come from a check made
  // during the lookup.
  netguard::SetAllowPrivateForTesting(false);
  auto r = svc.lookupDomainAutoconfig(Context(), "lan.example");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), netguard::ErrPrivateAddress)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("Kestiva only connects to public servers."));
  // No request arrived, so the refusal came before anything was sent.
  EXPECT_TRUE(fake.Hits().empty());
}

}  // namespace
}  // namespace kestiva::services::autoconfig

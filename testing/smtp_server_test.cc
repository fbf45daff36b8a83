#include "testing/smtp_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/base/assert_ok.h"
#include "testing/raw_client.h"

namespace kestiva::testing {
namespace {

using Fault = SmtpServerOptions::Fault;
constexpr auto kMustHappen = std::chrono::seconds(10);

std::string Code(const std::string& reply) { return reply.substr(0, 3); }

// AUTH PLAIN's initial response: base64 of "\0user\0password".
std::string PlainToken(const std::string& user, const std::string& pass) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = std::string(1, '\0') + user + '\0' + pass, out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

class SmtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(SmtpServerTest, ReceivesOverStartTlsWithAuthPlain) {
  auto srv = SmtpServer::Start({.require_auth = true, .max_size = 4096});
  ASSERT_OK(srv);
  RawClient c((*srv)->port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(Code(c.ReadReply()), "220");
  c.WriteLine("EHLO client.test");
  std::string ehlo = c.ReadReply();
  EXPECT_NE(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
  EXPECT_NE(ehlo.find("SIZE 4096"), std::string::npos) << ehlo;
  EXPECT_EQ(ehlo.find("AUTH"), std::string::npos) << "AUTH offered before TLS: " << ehlo;
  c.WriteLine("MAIL FROM:<alice@example.com>");
  EXPECT_EQ(Code(c.ReadReply()), "530");

  c.WriteLine("STARTTLS");
  ASSERT_EQ(Code(c.ReadReply()), "220");
  ASSERT_EQ(c.StartTls((*srv)->ca_file()), "");
  c.WriteLine("EHLO client.test");
  EXPECT_NE(c.ReadReply().find("AUTH LOGIN PLAIN"), std::string::npos);
  c.WriteLine("AUTH PLAIN " + PlainToken("alice", "wrong"));
  EXPECT_EQ(Code(c.ReadReply()), "535");
  c.WriteLine("AUTH PLAIN " + PlainToken("alice", "secret"));
  ASSERT_EQ(Code(c.ReadReply()), "235");

  c.WriteLine("MAIL FROM:<alice@example.com>");
  EXPECT_EQ(Code(c.ReadReply()), "250");
  for (const char* rcpt : {"bob@example.com", "carol@example.com"}) {
    c.WriteLine(std::string("RCPT TO:<") + rcpt + ">");
    EXPECT_EQ(Code(c.ReadReply()), "250");
  }
  c.WriteLine("DATA");
  ASSERT_EQ(Code(c.ReadReply()), "354");
  // A stuffed dot and a bare 8-bit byte must come out as sent.
  c.Write("Subject: hi\r\n\r\n..leading dot\r\ncaf\xe9\r\n.\r\n");
  EXPECT_EQ(Code(c.ReadReply()), "250");

  ASSERT_TRUE((*srv)->WaitForMessages(1, kMustHappen));
  auto got = (*srv)->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "alice@example.com");
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"bob@example.com", "carol@example.com"}));
  EXPECT_EQ(got[0].data, "Subject: hi\r\n\r\n.leading dot\r\ncaf\xe9\r\n");
}

TEST_F(SmtpServerTest, APasswordChangedWhileItRunsIsTheOneAuthTakes) {
  auto srv = SmtpServer::Start({.starttls = false, .implicit_tls = true, .require_auth = true});
  ASSERT_OK(srv);
  ASSERT_OK((*srv)->SetPassword("renewed"));
  auto auth = [&](const std::string& pass) {
    RawClient c((*srv)->port());
    if (!c.StartTls((*srv)->ca_file()).empty()) return std::string("no tls");
    c.ReadReply();
    c.WriteLine("EHLO client.test");
    c.ReadReply();
    c.WriteLine("AUTH PLAIN " + PlainToken("alice", pass));
    return Code(c.ReadReply());
  };
  EXPECT_EQ(auth("secret"), "535");
  EXPECT_EQ(auth("renewed"), "235");
}

TEST_F(SmtpServerTest, ImplicitTlsWithAuthLogin) {
  auto srv = SmtpServer::Start({.starttls = false, .implicit_tls = true, .require_auth = true,
                                .user = "u", .password = "p"});
  ASSERT_OK(srv);
  RawClient c((*srv)->port());
  ASSERT_EQ(c.StartTls((*srv)->ca_file()), "");
  EXPECT_EQ(Code(c.ReadReply()), "220");
  c.WriteLine("EHLO client.test");
  std::string ehlo = c.ReadReply();
  EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
  c.WriteLine("AUTH LOGIN");
  EXPECT_EQ(Code(c.ReadReply()), "334");
  c.WriteLine("dQ==");  // "u"
  EXPECT_EQ(Code(c.ReadReply()), "334");
  c.WriteLine("cA==");  // "p"
  EXPECT_EQ(Code(c.ReadReply()), "235");
  c.WriteLine("MAIL FROM:<>");
  EXPECT_EQ(Code(c.ReadReply()), "250");
}

// One plain session per fault: how far it gets and what the server keeps.
TEST_F(SmtpServerTest, Faults) {
  struct Case {
    Fault fault;
    const char* second_rcpt_reply;
    const char* final_dot_reply;  // "" = the connection closes instead
    size_t kept;
  };
  const Case cases[] = {
      {Fault::kNone, "250", "250", 1},
      {Fault::kRefuseSecondRcpt, "550", "250", 1},
      {Fault::kReject554AfterData, "250", "554", 0},
      {Fault::kDropAfterData, "250", "", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.fault));
    auto srv = SmtpServer::Start({.starttls = false, .fault = tc.fault});
    ASSERT_OK(srv);
    RawClient c((*srv)->port());
    EXPECT_EQ(Code(c.ReadReply()), "220");
    c.WriteLine("EHLO client.test");
    EXPECT_EQ(Code(c.ReadReply()), "250");
    c.WriteLine("MAIL FROM:<a@example.com>");
    EXPECT_EQ(Code(c.ReadReply()), "250");
    c.WriteLine("RCPT TO:<b@example.com>");
    EXPECT_EQ(Code(c.ReadReply()), "250");
    c.WriteLine("RCPT TO:<c@example.com>");
    EXPECT_EQ(Code(c.ReadReply()), tc.second_rcpt_reply);
    c.WriteLine("DATA");
    EXPECT_EQ(Code(c.ReadReply()), "354");
    c.Write("Subject: x\r\n\r\nbody\r\n.\r\n");
    std::string reply = c.ReadReply();
    if (*tc.final_dot_reply) {
      EXPECT_EQ(Code(reply), tc.final_dot_reply);
    } else {
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(c.eof()) << "expected the connection to close";
    }
    if (tc.kept > 0) {
      ASSERT_TRUE((*srv)->WaitForMessages(tc.kept, kMustHappen));
      EXPECT_EQ((*srv)->Received()[0].rcpt_to.size(), tc.fault == Fault::kRefuseSecondRcpt ? 1u : 2u);
    } else {
      // Can only pass wrongly on a very slow machine, never fail wrongly.
      EXPECT_FALSE((*srv)->WaitForMessages(1, std::chrono::milliseconds(300)));
    }
  }
}

// A client that has its 250 can look at what the server took without
// waiting: the reply is held until the mail is on the list. Large mails
// take the test side longest to read and decode.
TEST_F(SmtpServerTest, AMailIsListedOnceItsReplyArrives) {
  auto srv = SmtpServer::Start({.starttls = false});
  ASSERT_OK(srv);
  RawClient c((*srv)->port(), std::chrono::seconds(60));
  EXPECT_EQ(Code(c.ReadReply()), "220");
  c.WriteLine("EHLO client.test");
  EXPECT_EQ(Code(c.ReadReply()), "250");
  const std::string line(76, 'x');
  std::string body;
  while (body.size() < (8u << 20)) body += line + "\r\n";
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    c.WriteLine("MAIL FROM:<a@example.com>");
    EXPECT_EQ(Code(c.ReadReply()), "250");
    c.WriteLine("RCPT TO:<b@example.com>");
    EXPECT_EQ(Code(c.ReadReply()), "250");
    c.WriteLine("DATA");
    ASSERT_EQ(Code(c.ReadReply()), "354");
    c.Write("Subject: big " + std::to_string(n) + "\r\n\r\n" + body + ".\r\n");
    ASSERT_EQ(Code(c.ReadReply()), "250");
    auto got = (*srv)->Received();
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().data.size(), body.size() + std::string("Subject: big 1\r\n\r\n").size());
  }
}

// One server whose fault changes between sessions, as a test that restarts
// the program against the same server needs.
TEST_F(SmtpServerTest, TheFaultCanChangeBetweenSessions) {
  auto srv = SmtpServer::Start({.starttls = false});
  ASSERT_OK(srv);
  auto final_reply = [&] {
    RawClient c((*srv)->port());
    c.ReadReply();
    c.WriteLine("EHLO client.test");
    c.ReadReply();
    c.WriteLine("MAIL FROM:<a@example.com>");
    c.ReadReply();
    c.WriteLine("RCPT TO:<b@example.com>");
    c.ReadReply();
    c.WriteLine("DATA");
    c.ReadReply();
    c.Write("Subject: x\r\n\r\nbody\r\n.\r\n");
    return Code(c.ReadReply());
  };
  EXPECT_EQ(final_reply(), "250");
  ASSERT_OK((*srv)->SetFault(Fault::kReject554AfterData));
  EXPECT_EQ(final_reply(), "554");
  ASSERT_OK((*srv)->SetFault(Fault::kNone));
  EXPECT_EQ(final_reply(), "250");
  EXPECT_EQ((*srv)->Received().size(), 2u);
}

// A busy server greets with 421 and closes; a grey-listing one puts each
// recipient off with 451. Each is counted, and once the fault is lifted
// the next session's mail goes through.
TEST_F(SmtpServerTest, ABusyOrGreyListingServerPutsRequestsOffAndCountsThem) {
  auto srv = SmtpServer::Start({.starttls = false});
  ASSERT_OK(srv);
  ASSERT_OK((*srv)->SetFault(Fault::kGreet421));
  {
    RawClient c((*srv)->port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ReadReply(), "421 4.3.2 Service not available, try again later");
    EXPECT_FALSE(c.ReadLine()) << "closed after the greeting";
  }
  ASSERT_TRUE((*srv)->WaitForDeferrals(1, kMustHappen));
  ASSERT_OK((*srv)->SetFault(Fault::kDefer451AtRcpt));
  RawClient c((*srv)->port());
  EXPECT_EQ(Code(c.ReadReply()), "220");
  c.WriteLine("EHLO client.test");
  c.ReadReply();
  c.WriteLine("MAIL FROM:<a@example.com>");
  EXPECT_EQ(Code(c.ReadReply()), "250");
  c.WriteLine("RCPT TO:<b@example.com>");
  EXPECT_EQ(c.ReadReply(), "451 4.7.1 Greylisted, try again later");
  ASSERT_TRUE((*srv)->WaitForDeferrals(2, kMustHappen));
  EXPECT_EQ((*srv)->Deferrals(), 2);
  ASSERT_OK((*srv)->SetFault(Fault::kNone));
  c.WriteLine("RSET");
  EXPECT_EQ(Code(c.ReadReply()), "250");
  c.WriteLine("MAIL FROM:<a@example.com>");
  c.ReadReply();
  c.WriteLine("RCPT TO:<b@example.com>");
  EXPECT_EQ(Code(c.ReadReply()), "250");
  c.WriteLine("DATA");
  c.ReadReply();
  c.Write("Subject: x\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(Code(c.ReadReply()), "250");
  EXPECT_EQ((*srv)->Received().size(), 1u);
}

// Stopped, the server refuses connections and drops the one it had, as a
// mail server that went away; resumed, it answers on the same port.
TEST_F(SmtpServerTest, AStoppedServerRefusesUntilItResumesOnTheSamePort) {
  auto srv = SmtpServer::Start({.starttls = false});
  ASSERT_OK(srv);
  const uint16_t port = (*srv)->port();
  RawClient before(port);
  ASSERT_TRUE(before.connected());
  EXPECT_EQ(Code(before.ReadReply()), "220");
  ASSERT_OK((*srv)->Stop());
  EXPECT_FALSE(RawClient(port).connected()) << "a connection was taken while stopped";
  EXPECT_FALSE(before.ReadLine()) << "the live connection stayed";
  ASSERT_OK((*srv)->Stop()) << "stopping twice is harmless";
  ASSERT_OK((*srv)->Resume());
  EXPECT_EQ((*srv)->port(), port);
  RawClient after(port);
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(Code(after.ReadReply()), "220");
}

TEST_F(SmtpServerTest, StallAcceptsButNeverGreets) {
  for (bool implicit_tls : {false, true}) {
    auto srv = SmtpServer::Start({.implicit_tls = implicit_tls, .fault = Fault::kStall});
    ASSERT_OK(srv);
    RawClient c((*srv)->port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(c.connected());
    c.WriteLine("EHLO client.test");
    EXPECT_FALSE(c.ReadLine());
    EXPECT_FALSE(c.eof()) << "the stalled server closed the connection";
  }
}

}  // namespace
}  // namespace kestiva::testing

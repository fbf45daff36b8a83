// The client against a small scripted SMTP peer on loopback: for the exact
// command lines and for replies a stock server does not give (an XOAUTH2
// refusal, an end-of-data reply that never comes).
#include <csignal>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/attempt.h"
#include "core/netguard/netguard.h"
#include "core/smtp/smtp_client.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::smtp {
namespace {

struct Script {
  bool implicit_tls = false;
  bool reject_token = false;       // answer XOAUTH2 with an error challenge, then 535
  bool silent_after_data = false;  // read the message, never answer
  bool stall = false;              // accept, then never send a byte
  int port = 0;                    // 0 = any free port
  std::string after_starttls = {}; // clear-text bytes sent with "220 ready"
  size_t ehlo_lines = 0;           // extra "250-" lines before the EHLO capabilities
  size_t ehlo_line_bytes = 8;      // length of each of them
  // The replies to AUTH PLAIN in turn, each but the first to the client's
  // next line; kClose hangs up instead. Empty: "235" at once.
  std::vector<std::string> auth_replies = {};
};
constexpr char kClose[] = "<close>";

class ScriptedServer {
 public:
  ScriptedServer(Script s, const testing::TestCert& cert) : script_(s) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    socklen_t len = sizeof a;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bound_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  bool bound() const { return bound_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // True once a client is connected; false after `limit`.
  bool WaitAccepted(std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return accepted_cv_.wait_for(lk, limit, [&] { return conn_fd_ >= 0; });
  }
  std::string Data() const {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  void Serve() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lk(mu_);
      conn_fd_ = fd;
    }
    accepted_cv_.notify_all();
    fd_ = fd;
    if (script_.stall) {
      while (ReadLine()) {
      }
      return Finish();
    }
    if (script_.implicit_tls && !StartTLS()) return Finish();
    Send("220 scripted ESMTP");
    std::optional<std::string> line;
    while ((line = ReadLine())) {
      {
        std::lock_guard lk(mu_);
        lines_.push_back(*line);
      }
      std::string verb = line->substr(0, line->find(' '));
      if (verb == "EHLO") {
        if (script_.ehlo_lines > 0) {
          std::string line = "250-" + std::string(script_.ehlo_line_bytes, 'x') + "\r\n";
          std::string flood;
          for (size_t i = 0; i < script_.ehlo_lines; ++i) flood += line;
          SendRaw(flood);
        }
        Send(std::string("250-scripted\r\n") + (ssl_ ? "" : "250-STARTTLS\r\n") +
             "250-8BITMIME\r\n250-SMTPUTF8\r\n250-SIZE 100000\r\n250 AUTH PLAIN XOAUTH2");
      } else if (verb == "STARTTLS") {
        Send("220 ready\r\n" + script_.after_starttls);
        if (!StartTLS()) break;
      } else if (verb == "AUTH" && !script_.auth_replies.empty()) {
        if (!AnswerAuth()) break;
      } else if (verb == "AUTH") {
        if (script_.reject_token && line->starts_with("AUTH XOAUTH2")) {
          Send("334 eyJzdGF0dXMiOiI0MDEifQ==");
          auto answer = ReadLine();
          std::lock_guard lk(mu_);
          lines_.push_back("(answer)" + answer.value_or("<none>"));
        }
        Send(script_.reject_token ? "535 5.7.8 Username and Password not accepted" : "235 2.7.0 ok");
      } else if (verb == "DATA") {
        Send("354 go ahead");
        std::string data;
        for (;;) {
          std::optional<std::string> d = ReadLine();
          if (!d || *d == ".") break;
          data += *d + "\r\n";
        }
        {
          std::lock_guard lk(mu_);
          data_ = data;
        }
        if (script_.silent_after_data) {
          while (ReadLine()) {
          }
          break;
        }
        Send("250 2.0.0 queued");
      } else if (verb == "QUIT") {
        Send("221 bye");
        break;
      } else {
        Send("250 ok");
      }
    }
    Finish();
  }

  // False when the script hung up.
  bool AnswerAuth() {
    for (size_t i = 0; i < script_.auth_replies.size(); ++i) {
      const std::string& reply = script_.auth_replies[i];
      if (reply == kClose) return false;
      Send(reply);
      if (!reply.starts_with("334") || i + 1 == script_.auth_replies.size()) break;
      auto answer = ReadLine();
      std::lock_guard lk(mu_);
      lines_.push_back("(answer)" + answer.value_or("<none>"));
    }
    return true;
  }

  void Finish() {
    if (ssl_) SSL_free(ssl_);
    std::lock_guard lk(mu_);
    ::close(conn_fd_);
    conn_fd_ = -1;
  }

  bool StartTLS() {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  void Send(const std::string& reply) {
    if (reply.ends_with("\r\n")) return SendRaw(reply);
    SendRaw(reply + "\r\n");
  }
  void SendRaw(const std::string& s) {
    if (ssl_) {
      SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    } else {
      ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    }
  }

  std::optional<std::string> ReadLine() {
    for (;;) {
      if (size_t nl = buf_.find("\r\n"); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      char tmp[65536];
      int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  Script script_;
  int listen_fd_ = -1, fd_ = -1, port_ = 0;
  bool bound_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  mutable std::mutex mu_;  // guards lines_, data_, conn_fd_
  mutable std::condition_variable accepted_cv_;
  int conn_fd_ = -1;
  std::vector<std::string> lines_;
  std::string data_;
  std::thread thread_;
};

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted peer writes with SSL_write, which raises SIGPIPE when the
    // client has already hung up (the client's own writes never do).
    signal(SIGPIPE, SIG_IGN);
    auto c = testing::MakeTestCert(dir_.path());
    ASSERT_TRUE(c) << c.error().Message();
    cert_ = *c;
    netguard::SetAllowPrivateForTesting(true);
    std::string ca = cert_.ca_file;
    previous_ = SetTLSConfigFor([ca](const std::string& host) { return TLSConfig{host, ca}; });
  }
  void TearDown() override {
    SetTLSConfigFor(previous_);
    netguard::SetAllowPrivateForTesting(false);
  }

  testing::TempDir dir_{"smtp-script"};
  testing::TestCert cert_;
  TLSConfigFunc previous_;
};

TEST_F(ScriptedTest, CommandLinesAndDotStuffing) {
  ScriptedServer server({}, cert_);
  std::string msg = "Subject: x\r\n\r\n.leading dot\nbare LF\r\n..two\r\nend";
  Error err = Send(Context(), "127.0.0.1", server.port(), "Ann <Ann@Example.com>", "pw",
                   {"B@x.org", " b@X.org ", "<b@x.org>", "c@y.org"}, msg);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> lines = server.Lines();
  std::string auth_plain = "AUTH PLAIN AGFubkBleGFtcGxlLmNvbQBwdw==";  // "\0ann@example.com\0pw"
  EXPECT_EQ(lines, (std::vector<std::string>{"EHLO example.com", "STARTTLS", "EHLO example.com", auth_plain,
                                             "MAIL FROM:<ann@example.com> BODY=8BITMIME SMTPUTF8 SIZE=" +
                                                 std::to_string(msg.size()),
                                             "RCPT TO:<b@x.org>", "RCPT TO:<c@y.org>", "DATA", "QUIT"}));
  // The peer reads lines as sent (still dot-stuffed).
  EXPECT_EQ(server.Data(), "Subject: x\r\n\r\n..leading dot\r\nbare LF\r\n...two\r\nend\r\n");
}

// Bare CR and bare LF become CRLF before stuffing, so a relay that ends
// lines at either cannot find a "." line the client did not mean.
TEST_F(ScriptedTest, DataLineBreaksAreAlwaysCRLF) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"a\r.\r\nb", "a\r\n..\r\nb\r\n"},
      {"a\n.\nb", "a\r\n..\r\nb\r\n"},
      {"a\r\r\nb\r", "a\r\n\r\nb\r\n"},
      {"a\n\r.x", "a\r\n\r\n..x\r\n"},
      {".\r\n", "..\r\n"},
      {"", "\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedServer server({}, cert_);
    Error err = Send(Context(), "127.0.0.1", server.port(), "ann@example.com", "pw", {"b@x.org"}, c.msg);
    ASSERT_FALSE(err) << err.Message();
    // The peer splits lines at CRLF only; a bare CR would stay inside one.
    EXPECT_EQ(server.Data(), c.want) << ::testing::PrintToString(c.msg);
  }
}

// Clear-text bytes sent after the 220 to STARTTLS must never be read as the
// encrypted server's replies: a man in the middle could answer the whole
// session that way.
TEST_F(ScriptedTest, BytesAfterStartTLSReplyAreRefused) {
  std::string forged = "250-forged\r\n250 AUTH PLAIN\r\n235 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 sent\r\n";
  ScriptedServer server({.after_starttls = forged}, cert_);
  Error err = Send(Context(), "127.0.0.1", server.port(), "ann@example.com", "pw", {"b@x.org"}, "m");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "smtp starttls: unexpected data after the STARTTLS reply");
  EXPECT_FALSE(Is(err, ErrDeliveryOutcomeUnknown));
  EXPECT_EQ(server.Lines(), (std::vector<std::string>{"EHLO example.com", "STARTTLS"}));
  EXPECT_EQ(server.Data(), "");
}

// A reply is bounded as a whole, not only per line: both many short lines
// and a few long ones end the session.
TEST_F(ScriptedTest, OversizedMultiLineReplyIsRefused) {
  struct Case {
    size_t lines, bytes;
  } cases[] = {{100000, 8}, {8, 60000}};
  for (const Case& c : cases) {
    ScriptedServer server({.ehlo_lines = c.lines, .ehlo_line_bytes = c.bytes}, cert_);
    Error err = Send(Context(), "127.0.0.1", server.port(), "ann@example.com", "pw", {"b@x.org"}, "m");
    EXPECT_EQ(err.Message(), "smtp ehlo: read: reply too long") << c.lines << "x" << c.bytes;
  }
  // A long but sane capability list still works.
  ScriptedServer server({.ehlo_lines = 200, .ehlo_line_bytes = 100}, cert_);
  Error err = Send(Context(), "127.0.0.1", server.port(), "ann@example.com", "pw", {"b@x.org"}, "m");
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(ScriptedTest, XOAuth2RefusalIsTokenRejected) {
  ScriptedServer server({.reject_token = true}, cert_);
  Error err = SendWithToken(Context(), "127.0.0.1", server.port(), "ann@example.com", "tok", {"b@x.org"}, "m");
  EXPECT_TRUE(Is(err, ErrXOAUTH2TokenRejected));
  EXPECT_FALSE(Is(err, ErrDeliveryOutcomeUnknown));
  EXPECT_EQ(err.Message(),
            "smtp: XOAUTH2 token rejected: smtp auth: 535 5.7.8 Username and Password not accepted");
  std::vector<std::string> lines = server.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[3].starts_with("AUTH XOAUTH2 dXNlcj1hbm5AZXhhbXBsZS5jb20B")) << lines[3];
  EXPECT_EQ(lines[4], "(answer)");  // empty answer to the error challenge
}

// Only the server's permanent answer to AUTH refuses the sign-in. A bare
// continuation after the initial response asks for the response, which
// PLAIN gives again; a close then is nothing answered, not a refusal.
TEST_F(ScriptedTest, TheRecordOfTheSignInSaysWhatTheServerAnswered) {
  using Said = AttemptOutcome::Said;
  const std::string credentials = "AGFubkBleGFtcGxlLmNvbQBwdw==";  // "\0ann@example.com\0pw"
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool sent;
    Said said;
    int code;
    bool refused;
    std::vector<std::string> answers;  // the client's lines after AUTH
  } cases[] = {
      {"continuation then close", {"334 ", kClose}, false, Said::kNothing, 0, false, {"(answer)" + credentials}},
      {"continuation then taken", {"334 ", "235 2.7.0 ok"}, true, Said::kAnswer, 0, false, {"(answer)" + credentials}},
      {"continuation then refused", {"334 ", "535 5.7.8 Authentication credentials invalid"}, false, Said::kAnswer,
       535, true, {"(answer)" + credentials}},
      {"refused", {"535 5.7.8 Authentication credentials invalid"}, false, Said::kAnswer, 535, true, {}},
      {"later", {"454 4.7.0 Temporary authentication failure"}, false, Said::kLater, 454, false, {}},
      // A challenge PLAIN has no answer to: the exchange is cancelled, and
      // the credentials are not sent again.
      {"a challenge that is no continuation", {"334 Zm9v", "501 5.7.0 Exchange cancelled"}, false, Said::kAnswer, 334,
       false, {"(answer)*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({.auth_replies = c.replies}, cert_);
    Error err = Send(Context(), "127.0.0.1", server.port(), "ann@example.com", "pw", {"b@x.org"}, "m");
    std::vector<std::string> lines = server.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "AUTH PLAIN " + credentials);
    std::vector<std::string> answers;
    for (size_t i = 4; i < lines.size() && lines[i].starts_with("(answer)"); ++i) answers.push_back(lines[i]);
    EXPECT_EQ(answers, c.answers);
    if (c.sent) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(server.Data(), "m\r\n");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(server.Data(), "");
    EXPECT_FALSE(Is(err, ErrDeliveryOutcomeUnknown)) << err.Message();
    EXPECT_EQ(Is(err, ErrAuthRefused), c.refused) << err.Message();
    const AttemptOutcome* o = OutcomeOf(err);
    ASSERT_NE(o, nullptr) << err.Message();
    EXPECT_EQ(o->protocol, AttemptOutcome::Protocol::kSMTP);
    EXPECT_EQ(o->stage, AttemptOutcome::Stage::kSignIn);
    EXPECT_EQ(o->said, c.said) << EncodeAttemptOutcome(*o);
    EXPECT_EQ(o->code, c.code);
    EXPECT_EQ(SignInRefused(*o), c.refused);
  }
}

TEST_F(ScriptedTest, ImplicitTLSOn465) {
  ScriptedServer server({.implicit_tls = true, .port = 465}, cert_);
  if (!server.bound()) GTEST_SKIP() << "cannot listen on 127.0.0.1:465 here";
  Error err = Send(Context(), "127.0.0.1", 465, "ann@example.com", "pw", {"b@x.org"}, "m");
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> lines = server.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "EHLO example.com");
  EXPECT_TRUE(lines[1].starts_with("AUTH PLAIN ")) << lines[1];  // no STARTTLS inside TLS
}

TEST_F(ScriptedTest, NoFinalReplyIsUnknownOutcome) {
  ScriptedServer server({.silent_after_data = true}, cert_);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  Error err = Send(ctx, "127.0.0.1", server.port(), "ann@example.com", "pw", {"b@x.org"}, "m");
  EXPECT_TRUE(Is(err, ErrDeliveryOutcomeUnknown)) << err.Message();
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded) || err.Message().find("deadline") != std::string::npos) << err.Message();
  EXPECT_EQ(server.Data(), "m\r\n");
}

TEST_F(ScriptedTest, CancelCutsOffAStalledServer) {
  ScriptedServer server({.stall = true}, cert_);
  auto [ctx, cancel] = WithCancel(Context());
  auto sent = std::async(std::launch::async, [ctx = ctx, &server] {
    return Send(ctx, "127.0.0.1", server.port(), "ann@example.com", "pw", {"b@x.org"}, "m");
  });
  ASSERT_TRUE(server.WaitAccepted(std::chrono::seconds(10)));
  cancel();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error err = sent.get();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_FALSE(Is(err, ErrDeliveryOutcomeUnknown));
}

}  // namespace
}  // namespace kestiva::smtp

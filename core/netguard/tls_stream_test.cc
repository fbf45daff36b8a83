#include "core/netguard/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::netguard {
namespace {

const kestiva::testing::TestCert& Cert() {
  static kestiva::testing::TempDir dir("kestiva-tls-stream");
  static kestiva::testing::TestCert cert = *kestiva::testing::MakeTestCert(dir.path());
  return cert;
}

// Two ends of a local stream socket: the client end goes into a TLSStream,
// the server end to a TLS server thread (or is used plain).
class Pair {
 public:
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~Pair() {
    if (server_.joinable()) server_.join();
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int TakeClient() { return std::exchange(fds_[0], -1); }
  void CloseServer() { close(std::exchange(fds_[1], -1)); }

  // Accepts TLS on the server end with the test certificate, runs `then` on
  // the session when the handshake succeeded, then closes the server end.
  void ServeTLS(std::function<void(SSL*)> then) {
    server_ = std::thread([this, then] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, Cert().cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, Cert().key_file.c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fds_[1]);
      if (SSL_accept(ssl) == 1 && then) then(ssl);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      CloseServer();
    });
  }
  void WaitServer() { server_.join(); }

 private:
  int fds_[2] = {-1, -1};
  std::thread server_;
};

// Echoes what the client sends, then ends the session cleanly.
void EchoOnce(SSL* ssl) {
  char buf[64];
  int n = SSL_read(ssl, buf, sizeof buf);
  if (n > 0) SSL_write(ssl, buf, n);
  SSL_shutdown(ssl);
}

TEST(TLSStream, CertificateMustNameTheServer) {
  struct Case {
    std::string server_name;
    std::string ca_file;
    bool adds_to_system;
    std::string verify_error;  // empty: the handshake succeeds
  } cases[] = {
      {"localhost", Cert().ca_file, false, ""},
      {"127.0.0.1", Cert().ca_file, false, ""},
      {"[::1]", Cert().ca_file, false, ""},
      {"localhost", Cert().ca_file, true, ""},
      {"mail.example.org", Cert().ca_file, false, "hostname mismatch"},
      {"10.1.2.3", Cert().ca_file, false, "IP address mismatch"},
      {"localhost", "", false, "unable to get local issuer certificate"},  // system store only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name + " " + c.ca_file);
    Pair pair;
    pair.ServeTLS(EchoOnce);
    TLSStream stream(pair.TakeClient());
    Error err = stream.Handshake({c.server_name, c.ca_file, c.adds_to_system});
    if (!c.verify_error.empty()) {
      ASSERT_TRUE(err);
      const auto* failure = FindPayload<TLSFailure>(err);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->stage, TLSFailure::kHandshake);
      EXPECT_EQ(failure->verify_error, c.verify_error);
      EXPECT_FALSE(stream.tls());
      stream.Shutdown();
      continue;
    }
    ASSERT_OK(err);
    ASSERT_TRUE(stream.tls());
    ASSERT_EQ(stream.Write("ping", 4), 4);
    char buf[16];
    ASSERT_EQ(stream.Read(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(stream.Read(buf, sizeof buf), 0);  // close_notify is a clean end
  }
}

// The system's roots are read once, not per connection: a later change of
// SSL_CERT_FILE must still be seen, and a store that trusted a CA file
// for one connection must not lend it to the next (the table above checks
// the second in its own order as well).
TEST(TLSStream, TheSystemStoreFollowsSSLCertFile) {
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before ? before : "";
  struct Case {
    const char* bundle;  // SSL_CERT_FILE, or nullptr for unset
    std::string ca_file;
    bool trusted;
  } cases[] = {
      {"/nonexistent/roots.pem", "", false},
      {Cert().ca_file.c_str(), "", true},
      {"/nonexistent/roots.pem", "", false},
      {"/nonexistent/roots.pem", Cert().ca_file, true},
      {Cert().ca_file.c_str(), "", true},
      {nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bundle ? c.bundle : "(unset)") + " " + c.ca_file);
    if (c.bundle) {
      ::setenv("SSL_CERT_FILE", c.bundle, 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    Pair pair;
    pair.ServeTLS(EchoOnce);
    TLSStream stream(pair.TakeClient());
    Error err = stream.Handshake({"localhost", c.ca_file, true});
    EXPECT_EQ(!err, c.trusted) << (err ? err.Message() : "");
    if (!err) {
      // The server echoes and ends cleanly; going away first would cut it.
      ASSERT_EQ(stream.Write("ping", 4), 4);
      char buf[16];
      EXPECT_EQ(stream.Read(buf, sizeof buf), 4);
      EXPECT_EQ(stream.Read(buf, sizeof buf), 0);
    }
    stream.Shutdown();
  }
  if (before) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

// A certificate the user adds to the system's trust store (a bundle that
// update-ca-certificates replaces by a rename, or a file edited in place)
// is taken by the next connection, and one removed is no longer trusted:
// the roots read once are read again when the file changed.
TEST(TLSStream, TheSystemStoreFollowsChangesOfTheBundleFile) {
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before ? before : "";
  kestiva::testing::TempDir dir("kestiva-tls-bundle");
  auto other = kestiva::testing::MakeTestCert(dir.path() + "/other");
  ASSERT_TRUE(other) << other.error().Message();
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string bundle = dir.path() + "/roots.pem";
  const std::string unrelated = read(other->ca_file);
  const std::string with_ours = unrelated + read(Cert().ca_file);
  struct Step {
    const char* how;  // "rename": a new file renamed over it; "inplace": rewritten
    const std::string& content;
    bool trusted;
  } steps[] = {
      {"rename", unrelated, false},
      {"rename", with_ours, true},
      {"inplace", unrelated, false},
      {"inplace", with_ours, true},
  };
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.how) + (step.trusted ? " with the CA" : " without it"));
    if (std::string(step.how) == "rename") {
      std::ofstream(bundle + ".new", std::ios::binary) << step.content;
      ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    } else {
      std::ofstream(bundle, std::ios::binary | std::ios::trunc) << step.content;
    }
    Pair pair;
    pair.ServeTLS(EchoOnce);
    TLSStream stream(pair.TakeClient());
    Error err = stream.Handshake({"localhost", "", false});
    EXPECT_EQ(!err, step.trusted) << (err ? err.Message() : "");
    if (!err) {
      ASSERT_EQ(stream.Write("ping", 4), 4);
      char buf[16];
      EXPECT_EQ(stream.Read(buf, sizeof buf), 4);
      EXPECT_EQ(stream.Read(buf, sizeof buf), 0);
    }
    stream.Shutdown();
  }
  if (before) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST(TLSStream, UnreadableTrustStoreFailsBeforeTheHandshake) {
  Pair pair;
  TLSStream stream(pair.TakeClient());
  Error err = stream.Handshake({"localhost", "/nonexistent/ca.pem", false});
  ASSERT_TRUE(err);
  const auto* failure = FindPayload<TLSFailure>(err);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->stage, TLSFailure::kTrustStore);
}

// A peer that takes the connection and closes it before it says a word (a
// front whose server is down): the handshake says the connection was
// closed, which callers weigh as a cut, not as a fault they cannot name.
TEST(TLSStream, APeerThatClosesBeforeTheHandshakeIsSaidToHaveClosedIt) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // It reads the client's hello, then closes without answering.
  std::thread front([fd = fds[1]] {
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
  });
  TLSStream stream(fds[0]);
  Error err = stream.Handshake({"localhost", Cert().ca_file, false});
  front.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection closed by the peer during the handshake");
  const auto* failure = FindPayload<TLSFailure>(err);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->stage, TLSFailure::kHandshake);
}

// What answers the handshake in another protocol (a plain web server, a
// mail server in the clear) is told apart from a TLS peer that refused or
// broke the handshake off: its bytes are no TLS at all.
TEST(TLSStream, APeerThatDoesNotSpeakTLSIsToldApart) {
  struct Case {
    const char* name;
    std::string answer;  // "" : a TLS server that closes at once after its handshake failed
    bool not_tls;
  } cases[] = {
      {"a plain HTTP server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true},
      {"an IMAP server in the clear", "* OK IMAP4rev1 ready\r\n", true},
      {"a TLS alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread peer([fd = fds[1], answer = c.answer] {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) > 0) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
    TLSStream stream(fds[0]);
    Error err = stream.Handshake({"localhost", Cert().ca_file, false});
    stream.Shutdown();
    peer.join();
    ASSERT_TRUE(err);
    const auto* failure = FindPayload<TLSFailure>(err);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->stage, TLSFailure::kHandshake);
    EXPECT_EQ(failure->not_tls, c.not_tls) << err.Message();
  }
}

// A write to a peer that has gone must fail with EPIPE; a SIGPIPE would end
// the test process.
TEST(TLSStream, WriteToAGonePeerFailsWithoutSignal) {
  {
    Pair pair;
    TLSStream stream(pair.TakeClient());
    pair.CloseServer();
    EXPECT_EQ(stream.Write("x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  {
    Pair pair;
    pair.ServeTLS(nullptr);
    TLSStream stream(pair.TakeClient());
    ASSERT_FALSE(stream.Handshake({"localhost", Cert().ca_file, false}));
    pair.WaitServer();
    EXPECT_EQ(stream.Write("x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
}

TEST(TLSStream, ShutdownFromAnotherThreadEndsABlockedRead) {
  Pair pair;
  TLSStream stream(pair.TakeClient());
  auto read = std::async(std::launch::async, [&] {
    char buf[8];
    return stream.Read(buf, sizeof buf);
  });
  stream.Shutdown();
  stream.Shutdown();  // idempotent
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(stream.Write("x", 1), -1);
}

}  // namespace
}  // namespace kestiva::netguard

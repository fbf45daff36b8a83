#include "testing/tcp_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <thread>

#include "core/base/assert_ok.h"
#include "testing/loopback.h"
#include "testing/raw_client.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "testing/wait.h"

namespace kestiva::testing {
namespace {

// Echoes every byte back, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    auto fd = ListenOnLoopback(&port_, 16);
    EXPECT_TRUE(fd) << fd.error().Message();
    fd_ = fd ? *fd : -1;
    acceptor_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        conns_.push_back(c);
        echoers_.emplace_back([c] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
          ::shutdown(c, SHUT_WR);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : echoers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread acceptor_;
  std::list<int> conns_;
  std::list<std::thread> echoers_;
};

class TcpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    auto p = TcpProxy::Start("127.0.0.1", echo_.port());
    ASSERT_OK(p);
    proxy_ = std::move(*p);
  }
  EchoServer echo_;
  std::unique_ptr<TcpProxy> proxy_;
};

TEST_F(TcpProxyTest, PassRelaysBothWays) {
  RawClient a(proxy_->port()), b(proxy_->port());
  ASSERT_TRUE(a.WriteLine("one") && b.WriteLine("two"));
  EXPECT_EQ(a.ReadLine().value_or(""), "one");
  EXPECT_EQ(b.ReadLine().value_or(""), "two");
  EXPECT_EQ(proxy_->ConnectionsAccepted(), 2u);

  // A small delay slows chunks down but loses and reorders nothing.
  proxy_->SetDelay(std::chrono::milliseconds(5));
  for (const char* s : {"x", "y", "z"}) a.WriteLine(s);
  for (const char* s : {"x", "y", "z"}) EXPECT_EQ(a.ReadLine().value_or(""), s);
}

TEST_F(TcpProxyTest, StallHoldsLiveAndNewConnectionsUntilPass) {
  RawClient live(proxy_->port(), std::chrono::milliseconds(300));
  live.WriteLine("warm");
  ASSERT_EQ(live.ReadLine().value_or(""), "warm");

  proxy_->SetMode(TcpProxy::Mode::kStall);
  RawClient fresh(proxy_->port(), std::chrono::milliseconds(300));
  ASSERT_TRUE(fresh.connected());
  live.WriteLine("held");
  fresh.WriteLine("also held");
  // Bounded looks for bytes that must not come: they can only pass wrongly.
  EXPECT_FALSE(live.ReadLine());
  EXPECT_FALSE(live.eof());
  EXPECT_FALSE(fresh.ReadLine());
  EXPECT_FALSE(fresh.eof());

  proxy_->SetMode(TcpProxy::Mode::kPass);
  live.SetReadLimit(std::chrono::seconds(10));
  fresh.SetReadLimit(std::chrono::seconds(10));
  EXPECT_EQ(live.ReadLine().value_or(""), "held");
  EXPECT_EQ(fresh.ReadLine().value_or(""), "also held");
  EXPECT_EQ(proxy_->ConnectionsAccepted(), 2u);
}

TEST_F(TcpProxyTest, CutClosesLiveAndNewConnections) {
  RawClient live(proxy_->port());
  live.WriteLine("hi");
  ASSERT_EQ(live.ReadLine().value_or(""), "hi");
  // Even a chunk parked in a long delay is cut loose at once.
  proxy_->SetDelay(std::chrono::hours(1));
  live.WriteLine("parked");

  proxy_->SetMode(TcpProxy::Mode::kCut);
  EXPECT_FALSE(live.ReadLine());
  EXPECT_TRUE(live.eof());
  RawClient fresh(proxy_->port());
  EXPECT_FALSE(fresh.ReadLine());
  EXPECT_TRUE(fresh.eof());

  proxy_->SetDelay(std::chrono::milliseconds(0));
  proxy_->SetMode(TcpProxy::Mode::kPass);
  RawClient again(proxy_->port());
  again.WriteLine("back");
  EXPECT_EQ(again.ReadLine().value_or(""), "back");
  EXPECT_EQ(proxy_->ConnectionsAccepted(), 3u);
}

// A server too busy to take a session: the live connection is closed, and
// each new one hears the greeting from the proxy (over TLS with the
// certificate given, as a server of implicit TLS greets) and is closed;
// nothing reaches the server. Pass lets them through again.
TEST_F(TcpProxyTest, BusyGreetsEachNewConnectionItselfAndClosesIt) {
  RawClient live(proxy_->port());
  live.WriteLine("warm");
  ASSERT_EQ(live.ReadLine().value_or(""), "warm");
  ASSERT_OK(proxy_->SetBusyGreeting("* BYE Server is busy, try again later"));
  proxy_->SetMode(TcpProxy::Mode::kBusy);
  EXPECT_FALSE(live.ReadLine());
  EXPECT_TRUE(live.eof());
  RawClient plain(proxy_->port());
  EXPECT_EQ(plain.ReadLine().value_or(""), "* BYE Server is busy, try again later");
  EXPECT_FALSE(plain.ReadLine());
  EXPECT_TRUE(plain.eof());

  TempDir dir("kestiva-proxy-busy");
  auto cert = MakeTestCert(dir.path());
  ASSERT_OK(cert);
  ASSERT_OK(proxy_->SetBusyGreeting("* BYE Too busy", cert->cert_file, cert->key_file));
  RawClient secure(proxy_->port());
  ASSERT_EQ(secure.StartTls(cert->ca_file), "");
  EXPECT_EQ(secure.ReadLine().value_or(""), "* BYE Too busy");
  EXPECT_FALSE(secure.ReadLine());
  EXPECT_EQ(proxy_->BusyGreetings(), 2u);

  proxy_->SetMode(TcpProxy::Mode::kPass);
  RawClient again(proxy_->port());
  again.WriteLine("back");
  EXPECT_EQ(again.ReadLine().value_or(""), "back");
}

// Something that is not the server answers: what each client sends first
// is answered in the clear with the bytes given (a plain HTTP server's
// answer to a TLS handshake, too), and nothing reaches the target.
TEST_F(TcpProxyTest, ForeignAnswersWhatEachClientSaysFirstAndCloses) {
  proxy_->SetForeignAnswer("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  RawClient live(proxy_->port());
  live.WriteLine("before");
  ASSERT_EQ(live.ReadLine().value_or(""), "before");
  proxy_->SetMode(TcpProxy::Mode::kForeign);
  EXPECT_FALSE(live.ReadLine());

  RawClient plain(proxy_->port());
  plain.WriteLine("GET / HTTP/1.1");
  EXPECT_EQ(plain.ReadLine().value_or(""), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(plain.ReadLine().value_or(""), "Connection: close");

  TempDir dir("kestiva-proxy-foreign");
  auto cert = MakeTestCert(dir.path());
  ASSERT_OK(cert);
  RawClient secure(proxy_->port());
  const std::string refused = secure.StartTls(cert->ca_file);
  EXPECT_NE(refused.find("wrong version number"), std::string::npos) << refused;
  EXPECT_EQ(proxy_->ForeignAnswers(), 2u);

  proxy_->SetMode(TcpProxy::Mode::kPass);
  RawClient again(proxy_->port());
  again.WriteLine("back");
  EXPECT_EQ(again.ReadLine().value_or(""), "back");
}

// A server that greets and goes at the first command: each connection,
// live or new, ends with a reset (not a close) once its client sends, and
// what the client sent never reaches the server.
TEST_F(TcpProxyTest, ResetEndsEachConnectionWithARstAtItsClientsFirstBytes) {
  RawClient live(proxy_->port());
  live.WriteLine("warm");
  ASSERT_EQ(live.ReadLine().value_or(""), "warm");

  proxy_->SetMode(TcpProxy::Mode::kReset);
  RawClient fresh(proxy_->port());
  ASSERT_TRUE(fresh.connected());
  for (RawClient* c : {&live, &fresh}) {
    c->WriteLine("lost");
    EXPECT_FALSE(c->ReadLine());
    EXPECT_TRUE(c->eof());
    EXPECT_EQ(c->read_errno(), ECONNRESET);
  }

  proxy_->SetMode(TcpProxy::Mode::kPass);
  RawClient again(proxy_->port());
  again.WriteLine("back");
  EXPECT_EQ(again.ReadLine().value_or(""), "back");
  EXPECT_EQ(proxy_->ConnectionsAccepted(), 3u);
}

// A connect begun in the black hole: its SYN goes unanswered (the socket
// retransmits it while it stays SYN_SENT), as on a network that drops
// every packet, and the connection is made once the hole closes.
TEST_F(TcpProxyTest, BlackHoleDropsNewConnectionsAndHoldsLiveOnesUntilPass) {
  RawClient live(proxy_->port(), std::chrono::milliseconds(300));
  live.WriteLine("warm");
  ASSERT_EQ(live.ReadLine().value_or(""), "warm");

  proxy_->SetMode(TcpProxy::Mode::kBlackHole);
  live.WriteLine("held");
  EXPECT_FALSE(live.ReadLine()) << "a bounded look for bytes that must not come";
  EXPECT_FALSE(live.eof());

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy_->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(errno, EINPROGRESS);
  auto info = [fd] {
    tcp_info i{};
    socklen_t len = sizeof i;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &i, &len);
    return i;
  };
  ASSERT_TRUE(
      WaitUntil("the new connection's SYN sent again, unanswered", std::chrono::seconds(30), [&](std::string& seen) {
        const tcp_info i = info();
        seen = "state " + std::to_string(i.tcpi_state) + ", retransmits " + std::to_string(i.tcpi_retransmits);
        return i.tcpi_state == TCP_SYN_SENT && i.tcpi_retransmits >= 1;
      }));
  EXPECT_EQ(proxy_->ConnectionsAccepted(), 1u);

  proxy_->SetMode(TcpProxy::Mode::kPass);
  live.SetReadLimit(std::chrono::seconds(10));
  EXPECT_EQ(live.ReadLine().value_or(""), "held");
  // The SYN sent again gets in (the kernel backs off: up to some seconds).
  ASSERT_TRUE(
      WaitUntil("the connection made once the hole closed", std::chrono::seconds(30), [&](std::string& seen) {
        seen = "state " + std::to_string(info().tcpi_state);
        return info().tcpi_state == TCP_ESTABLISHED;
      }));
  ASSERT_TRUE(::send(fd, "late\n", 5, MSG_NOSIGNAL) == 5);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[16] = {};
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "late\n");
  ::close(fd);
  EXPECT_EQ(proxy_->ConnectionsAccepted(), 2u) << "the proxy's own connections are no clients";
}

TEST_F(TcpProxyTest, ShutdownWithStalledAndDelayedConnections) {
  RawClient delayed(proxy_->port());
  proxy_->SetDelay(std::chrono::hours(1));
  delayed.WriteLine("never");
  proxy_->SetMode(TcpProxy::Mode::kStall);
  RawClient stalled(proxy_->port());
  stalled.WriteLine("never either");
  proxy_.reset();  // must return, and close both clients
  EXPECT_FALSE(delayed.ReadLine());
  EXPECT_TRUE(delayed.eof());
  EXPECT_FALSE(stalled.ReadLine());
  EXPECT_TRUE(stalled.eof());
}

TEST(TcpProxy, UnreachableTargetClosesClient) {
  signal(SIGPIPE, SIG_IGN);
  uint16_t dead_port;
  {
    EchoServer gone;
    dead_port = gone.port();
  }
  auto p = TcpProxy::Start("localhost", dead_port);
  ASSERT_TRUE(p);
  RawClient c((*p)->port());
  EXPECT_FALSE(c.ReadLine());
  EXPECT_TRUE(c.eof());
}

}  // namespace
}  // namespace kestiva::testing

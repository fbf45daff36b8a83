#include "testing/tcp_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <thread>

#include "core/base/assert_ok.h"
#include "testing/loopback.h"
#include "testing/raw_client.h"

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

#include "testing/raw_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "testing/loopback.h"

namespace kestiva::testing {
namespace {

using namespace std::chrono_literals;

// One loopback connection whose server side runs `script` on its socket.
class Peer {
 public:
  explicit Peer(std::function<void(int)> script) {
    auto fd = ListenOnLoopback(&port_, 1);
    EXPECT_TRUE(fd) << fd.error().Message();
    fd_ = fd ? *fd : -1;
    thread_ = std::thread([this, script = std::move(script)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }
  ~Peer() {
    stop = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::atomic<bool> stop{false};

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

void Send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// However often the peer sends lines the reader does not want, the wait
// ends at its own deadline, and says what it read.
TEST(RawClientTest, ReadUntilEndsAtItsDeadlineAndSaysWhatCame) {
  struct Case {
    const char* name;
    bool closes;  // else it sends keep-alive lines until the test ends
    const char* ended;
  };
  for (const Case& c : {Case{"keep-alive lines", false, "nothing more came"},
                        Case{"a peer that closes", true, "the peer closed the stream"}}) {
    SCOPED_TRACE(c.name);
    Peer* self = nullptr;
    Peer peer([&](int fd) {
      Send(fd, "HTTP/1.1 200 OK\r\n");
      if (c.closes) return;
      while (!self->stop.load()) {
        Send(fd, ": ping\r\n");
        std::this_thread::sleep_for(20ms);
      }
    });
    self = &peer;
    // Each read would wait far longer than the whole wait may take.
    RawClient client(peer.port(), 60s);
    ASSERT_TRUE(client.connected());
    auto got = client.ReadUntil("the request's frame", 300ms, [](const std::string& l) { return l.starts_with("data: "); });
    ASSERT_FALSE(got);
    const std::string m = got.error().Message();
    EXPECT_NE(m.find("no the request's frame within 300 ms (" + std::string(c.ended) + ")"), std::string::npos) << m;
    EXPECT_NE(m.find("HTTP/1.1 200 OK"), std::string::npos) << m;
    if (!c.closes) {
      EXPECT_NE(m.find(": ping"), std::string::npos) << m;
    }
  }
}

// A line whose end comes after a read has timed out is read whole by the
// next read, so that a wait made of short reads loses nothing.
TEST(RawClientTest, ALineCutByATimeoutIsReadWholeLater) {
  std::promise<void> timed_out;
  auto go_on = timed_out.get_future();
  Peer peer([&](int fd) {
    Send(fd, "first\r\ndata: {\"rid\":");
    go_on.wait_for(30s);
    Send(fd, "\"r1\"}\r\nnext\r\n");
  });
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{timed_out};
  RawClient client(peer.port(), 30s);
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.ReadLine().value_or("(none)"), "first");
  client.SetReadLimit(100ms);
  EXPECT_FALSE(client.ReadLine());
  EXPECT_FALSE(client.eof());
  release();
  client.SetReadLimit(30s);
  EXPECT_EQ(client.ReadLine().value_or("(none)"), "data: {\"rid\":\"r1\"}");
  EXPECT_EQ(client.ReadLine().value_or("(none)"), "next");
}

}  // namespace
}  // namespace kestiva::testing

// The live stream and tickets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

// Reads an event stream on a thread of its own until stopped.
class StreamReader {
 public:
  // `path` on the hub at `url`, with the session's bearer token unless it
  // is empty.
  StreamReader(const std::string& url, const std::string& token, const std::string& path = "/notify") {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, url, token, path, ctx = ctx] {
      net::ClientOptions o;
      o.control = {};
      o.timeout = Duration(0);
      net::Client client(o);
      net::Request req;
      req.url = url + path;
      if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
      req.on_head = [this](const net::Response& head) {
        {
          std::lock_guard lock(mu_);
          status_ = head.status;
        }
        cv_.notify_all();
        return Error();
      };
      req.on_chunk = [this](std::string_view chunk) {
        {
          std::lock_guard lock(mu_);
          text_ += chunk;
        }
        cv_.notify_all();
        return Error();
      };
      Ignore(client.Do(ctx, req));
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    cancel_();
    thread_.join();
  }
  // Waits (bounded, for what must come) until the text holds `what` n times.
  bool WaitFor(const std::string& what, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return Count(what) >= n || done_; }) && Count(what) >= n;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The answer's status once its head arrived or the request ended; 0
  // before.
  int WaitStatus() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return status_ != 0 || done_; });
    return status_;
  }
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;  // guards text_, status_, done_
  std::condition_variable cv_;
  std::string text_;
  int status_ = 0;
  bool done_ = false;
  std::function<void()> cancel_;
  std::thread thread_;
};

TEST(NotifyStreamTest, ChangedEventsAndHeartbeat) {
  FakeClock clock;
  TestHub hub;
  hub.configure = [&](Server& s) { s.clock = &clock; };
  hub.Restart();
  TestHub::Device d = hub.NewDevice();
  TestHub::Device other = hub.NewDevice();
  StreamReader s1(hub.url(), d.access), s2(hub.url(), d.access), s3(hub.url(), d.access), stranger(hub.url(), other.access);
  for (StreamReader* s : {&s1, &s2, &s3, &stranger}) ASSERT_TRUE(s->WaitFor("retry: 3000\n: connected\n\n"));
  // The heartbeat, on the hub's clock: each stream waits on one timer.
  clock.BlockUntilPending(4);
  clock.Advance(std::chrono::seconds(30));
  for (StreamReader* s : {&s1, &s2, &s3, &stranger}) EXPECT_TRUE(s->WaitFor(": ping\n\n"));
  // One publish reaches every stream of the user, and nobody else's.
  hub.server().PublishNotify(d.user);
  for (StreamReader* s : {&s1, &s2, &s3}) EXPECT_TRUE(s->WaitFor("event: changed\ndata: 1\n\n"));
  hub.server().PublishNotify("");
  hub.server().PublishNotify(d.user);
  for (StreamReader* s : {&s1, &s2, &s3}) EXPECT_TRUE(s->WaitFor("event: changed\ndata: 1\n\n", 2));
  EXPECT_EQ(stranger.text().find("event: changed"), std::string::npos);
}

TEST(TicketTest, SignVerifyAndExpiry) {
  TestHub hub(HubOptions{.relay_notify = true, .replay_capacity = e2e::ReplayCache::kDefaultCapacity, .local_token = ""});
  TestHub::Device d = hub.NewDevice();
  Answer t = hub.Send(Via::kSealed, "POST", "/notify/ticket", "", d.access);
  ASSERT_EQ(t.status, 200);
  const std::string ticket = t.json()["ticket"];
  const int64_t expires = t.json()["expiresAt"];
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(UnixMillis(RealClock().Now()) + 600000), 5000.0);
  Answer v = hub.Send(Via::kRelay, "GET", "/notify/verify?t=" + ticket);
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.json()["key"], LiveKey(d.user));
  EXPECT_EQ(LiveKey(d.user).size(), 24u);

  Server& s = hub.server();
  const std::string key = LiveKey("u1");
  const std::string fixed = s.SignTicket(key, 1000);
  EXPECT_EQ(s.VerifyTicket(fixed, 1000).value_or(""), key);  // the expiry millisecond itself still verifies
  EXPECT_FALSE(s.VerifyTicket(fixed, 1001));
  // Re-encoded claims with another expiry, padding, no dot.
  const std::string mac = fixed.substr(fixed.find('.'));
  EXPECT_FALSE(s.VerifyTicket(keys::Base64URL(R"({"k":")" + key + R"(","e":999999999999999})") + mac, 1000));
  EXPECT_FALSE(s.VerifyTicket(fixed + "=", 1000));
  EXPECT_FALSE(s.VerifyTicket(fixed.substr(0, fixed.find('.')), 1000));
  // After a restart the key is new: old tickets fail.
  hub.Restart();
  EXPECT_EQ(hub.Send(Via::kRelay, "GET", "/notify/verify?t=" + ticket).status, 401);

  // Phone sessions may ask for tickets, not for the stream.
  TestHub::Device phone = hub.NewDevice("lumbet");
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/notify/ticket", "", phone.access).status, 200);
  EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/notify", "", phone.access).status, 403);
}

TEST(TicketTest, AHubReachedDirectlyServesTheTicketedStreamItself) {
  // No relay: the device asks for a ticket through the sealed channel and
  // reads the stream from the hub, plain and without its token.
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  TestHub::Device other = hub.NewDevice();
  auto ticket_of = [&](const TestHub::Device& dev) {
    Answer t = hub.Send(Via::kSealed, "POST", "/notify/ticket", "", dev.access);
    EXPECT_EQ(t.status, 200);
    return t.status == 200 ? t.json()["ticket"].get<std::string>() : std::string();
  };
  const std::string ticket = ticket_of(d);
  StreamReader mine(hub.url(), "", "/relay/notify?t=" + ticket);
  StreamReader theirs(hub.url(), "", "/relay/notify?t=" + ticket_of(other));
  for (StreamReader* s : {&mine, &theirs}) ASSERT_TRUE(s->WaitFor("retry: 3000\n: connected\n\n"));
  hub.server().PublishNotify(d.user);
  EXPECT_TRUE(mine.WaitFor("event: changed\ndata: 1\n\n"));
  EXPECT_EQ(theirs.text().find("event: changed"), std::string::npos);

  // A forged or missing ticket opens nothing.
  StreamReader forged(hub.url(), "", "/relay/notify?t=" + ticket.substr(0, ticket.size() - 2) + "AA");
  EXPECT_EQ(forged.WaitStatus(), 401);
  StreamReader none(hub.url(), "", "/relay/notify");
  EXPECT_EQ(none.WaitStatus(), 401);
}

}  // namespace
}  // namespace kestiva::server::api

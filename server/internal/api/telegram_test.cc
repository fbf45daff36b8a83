// Telegram alerts: the settings with a sealed token, the test message and
// the sender against a loopback fake of the bot interface, and the
// threshold and spacing of alerts on a fake clock.
#include <gtest/gtest.h>

#include "core/base/debug.h"
#include "core/base/log_capture.h"
#include "server/internal/api/hub_test.h"
#include "testing/fake_telegram/fake_telegram.h"
#include "testing/tcp_proxy.h"
#include "testing/wait.h"

namespace kestiva::server::api {
namespace {

// The leak test searches the log for the "s3cr3t" part, so a new value must keep it.
constexpr const char* kToken = "123456789:AAH-s3cr3t_bot_token";

// Empties the control option and leaves the rest at its defaults; the hub uses this client to
// reach the fake bot on 127.0.0.1.
std::shared_ptr<net::Client> LoopbackClient() {
  net::ClientOptions o;
  o.control = {};
  return std::make_shared<net::Client>(o);
}

// Walks one user's settings through default, refused, saved, partly changed and deleted, reading
// them back through the same endpoint.
TEST(TelegramTest, SettingsKeepTheTokenSealedAndNeverReturnIt) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  auto put = [&](const std::string& body) { return hub.Send(Via::kSealed, "PUT", "/notify/telegram", body, d.access); };
  auto get = [&] { return hub.Send(Via::kSealed, "GET", "/notify/telegram", "", d.access).body; };
  EXPECT_EQ(get(), "{\"enabled\":false,\"chatId\":\"\",\"hasToken\":false,\"minSeverity\":\"warn\"}\n");
  // "info" is a valid event severity but not a valid threshold, so the whole request is refused.
  EXPECT_EQ(put(R"({"chatId":"42","botToken":"t","minSeverity":"info"})").body,
            "minSeverity must be 'warn' or 'error'\n");
  // The spaces around 42 must be trimmed, and the missing minSeverity must come back as "warn".
  ASSERT_EQ(put(std::string(R"({"chatId":" 42 ","botToken":")") + kToken + R"(","enabled":true})").status, 204);
  const std::string shown = get();
  EXPECT_EQ(shown, "{\"enabled\":true,\"chatId\":\"42\",\"hasToken\":true,\"minSeverity\":\"warn\"}\n");
  auto prefs = hub.store().GetNotifyPrefs(d.user);
  ASSERT_TRUE(prefs->has_value());
  // Looks at the stored row itself, since the endpoint's answer could not show an unsealed token.
  EXPECT_EQ((*prefs)->SealedToken->find(kToken), std::string::npos);
  // Changing the rest without the token keeps it.
  ASSERT_EQ(put(R"({"chatId":"43","enabled":false,"minSeverity":"error"})").status, 204);
  EXPECT_EQ(get(), "{\"enabled\":false,\"chatId\":\"43\",\"hasToken\":true,\"minSeverity\":\"error\"}\n");
  ASSERT_EQ(hub.Send(Via::kSealed, "DELETE", "/notify/telegram", "", d.access).status, 204);
  EXPECT_EQ(get(), "{\"enabled\":false,\"chatId\":\"\",\"hasToken\":false,\"minSeverity\":\"warn\"}\n");
  // DELETE must remove the token too, not only switch alerts off.
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/notify/telegram/test", "", d.access).body, "no telegram token saved\n");
}

TEST(TelegramTest, TestMessageReachesTheBotAndTheTokenLeaksNowhere) {
  // With debug logging on, the request is written to the log. Without it, the search for the token
  // below would prove nothing.
  SetDebugEnabledForTesting(true);
  LogCapture logs;
  auto started = testing::FakeTelegram::Start();
  ASSERT_OK(started);
  testing::FakeTelegram& bot = **started;
  // The proxy stands between hub and bot, so a connection can be dropped while the bot itself
  // stays up.
  auto proxy = testing::TcpProxy::Start("127.0.0.1", bot.port());
  ASSERT_OK(proxy);
  TestHub hub;
  // Set before Restart, so that the restarted server gets the proxy's address and the loopback
  // client.
  hub.configure = [&](Server& s) {
    s.TelegramAPIBase = "http://127.0.0.1:" + std::to_string((*proxy)->port()) + "/";
    s.TelegramHTTP = LoopbackClient();
  };
  hub.Restart();
  TestHub::Device d = hub.NewDevice();
  // Saved with alerts off on purpose: the test message must go out all the same.
  ASSERT_EQ(hub.Send(Via::kSealed, "PUT", "/notify/telegram",
                     std::string(R"({"chatId":"42","botToken":")") + kToken + R"(","enabled":false})", d.access)
                .status,
            204);
  struct Case {
    const char* name;
    int status;
    testing::TcpProxy::Mode mode;
    std::string want;
  };
  const Case cases[] = {
      {"delivered while alerts are off", 200, testing::TcpProxy::Mode::kPass, "{\"ok\":true}\n"},
      {"refused by the bot interface", 400, testing::TcpProxy::Mode::kPass,
       "{\"ok\":false,\"error\":\"telegram: sendMessage returned 400: {\\\"ok\\\":false,\\\"description\\\":\\\"Bad "
       "Request: chat not found\\\"}\"}\n"},
      {"connection dropped", 200, testing::TcpProxy::Mode::kCut,
       "{\"ok\":false,\"error\":\"telegram: send failed: the connection was dropped\"}\n"},
  };
  // Only the bot's answer and the proxy's mode change between cases; the saved settings stay the
  // same.
  for (const Case& c : cases) {
    bot.Answer(c.status, c.status == 200 ? R"({"ok":true})" : R"({"ok":false,"description":"Bad Request: chat not found"})");
    (*proxy)->SetMode(c.mode);
    Answer a = hub.Send(Via::kSealed, "POST", "/notify/telegram/test", "", d.access);
    // Delivery failures are part of the JSON body, so the HTTP status is 200 in each case.
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  auto calls = bot.Calls();
  // Three cases but two calls: the cut connection never reaches the bot.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, std::string("/bot") + kToken + "/sendMessage");
  // The body is form-encoded: the check mark's bytes E2 9C 85 become %E2%9C%85, and spaces become
  // plus signs.
  EXPECT_EQ(calls[0].body, "chat_id=42&disable_web_page_preview=true"
                           "&text=%E2%9C%85+Test+alert+from+your+Kestiva+sync+server.");
  const std::string log = logs.Text();
  // Proves that the request was logged at all, which gives the next check its meaning.
  EXPECT_NE(log.find("sendMessage"), std::string::npos) << "the debug log names the request";
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  SetDebugEnabledForTesting(std::nullopt);
}

TEST(TelegramTest, ThresholdAndSpacing) {
  FakeClock clock;
  // Guards sent, because the alert at the end of the test is delivered from a background task.
  std::mutex mu;
  std::vector<std::string> sent;
  TestHub hub;
  hub.configure = [&](Server& s) {
    s.clock = &clock;
    // Takes the place of the HTTP delivery and checks that the opened token and the chat arrive
    // unchanged.
    s.SendTelegram = [&](std::string_view token, std::string_view chat, std::string_view text) {
      std::lock_guard lock(mu);
      EXPECT_EQ(token, kToken);
      EXPECT_EQ(chat, "42");
      sent.push_back(std::string(text));
      return Error();
    };
  };
  hub.Restart();
  TestHub::Device d = hub.NewDevice();
  auto configure = [&](const std::string& min) {
    ASSERT_EQ(hub.Send(Via::kSealed, "PUT", "/notify/telegram",
                       std::string(R"({"chatId":"42","enabled":true,"botToken":")") + kToken +
                           R"(","minSeverity":")" + min + R"("})",
                       d.access)
                  .status,
              204);
  };
  // An empty threshold is stored as "warn", so the steps below run with warnings and errors
  // allowed.
  configure("");
  struct Step {
    const char* name;
    std::chrono::seconds after;
    const char* severity;
    const char* kind;
    bool delivered;
  };
  // The waits add up to 0, 10, 11, 31, 32, 33 and 93 s. The warning at 31 s passes because exactly
  // 20 s have gone by since the error at 11 s. The one at 33 s fails against the warning at 31 s,
  // as the exempt alert at 32 s does not count.
  const Step steps[] = {
      {"first warning", std::chrono::seconds(0), "warn", "sync_health_degraded", true},
      {"a warning 10 s later", std::chrono::seconds(10), "warn", "sync_health_degraded", false},
      {"an error 1 s later", std::chrono::seconds(1), "error", "first_pass_gave_up", true},
      {"a warning 20 s after the error", std::chrono::seconds(20), "warn", "sync_health_degraded", true},
      {"an exempt kind at once", std::chrono::seconds(1), "warn", "device_enrolled", true},
      {"a warning right after the exempt one", std::chrono::seconds(1), "warn", "join_code_mail_failed", false},
      {"info never", std::chrono::seconds(60), "info", "join_request", false},
  };
  for (const Step& s : steps) {
    clock.Advance(s.after);
    size_t before = sent.size();
    // Called directly rather than through AlertUser, so the send is over when the call returns and
    // the count can be compared at once.
    hub.server().notifyUser(d.user, s.severity, s.kind, "message", "");
    EXPECT_EQ(sent.size() - before, s.delivered ? 1u : 0u) << s.name;
  }
  EXPECT_EQ(sent[0], "\xE2\x9A\xA0\xEF\xB8\x8F sync_health_degraded: message");
  EXPECT_EQ(sent[1], "\xF0\x9F\x9A\xA8 first_pass_gave_up: message");

  // Only errors with "error"; a long detail is cut at 500 bytes.
  configure("error");
  // A minute is well past the spacing, so only the threshold can stop the warning below.
  clock.Advance(std::chrono::minutes(1));
  size_t before = sent.size();
  hub.server().notifyUser(d.user, "warn", "k", "m", "");
  EXPECT_EQ(sent.size(), before);
  hub.server().notifyUser(d.user, "error", "k", "m", std::string(600, 'x'));
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back(), "\xF0\x9F\x9A\xA8 k: m\n" + std::string(500, 'x') + "\xE2\x80\xA6");

  // A recorded warning reaches the chat through the event recorder.
  clock.Advance(std::chrono::minutes(1));
  // Emit delivers in the background, hence the wait. The count is before + 2 because the error
  // with the long detail was the first.
  hub.server().Emit("join_notice_failed", "error", d.user, "could not write");
  EXPECT_TRUE(kestiva::testing::WaitUntil("the recorded warning in the chat", std::chrono::seconds(20), [&] {
    std::lock_guard lock(mu);
    return sent.size() == before + 2;
  }, std::chrono::milliseconds(1)));
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent.back(), "\xF0\x9F\x9A\xA8 join_notice_failed: could not write");
}

// Covers what a user sees of the event list: own events only, filtered by severity, capped in
// number and continued from a cursor.
TEST(EventsMineTest, OwnEventsBySeverityLimitAndCursor) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  TestHub::Device other = hub.NewDevice();
  // Every third event is a warning: 200 of the 600, with 400 at "info".
  for (int i = 0; i < 600; ++i) hub.server().Emit("k", i % 3 == 0 ? "warn" : "info", d.user, "m");
  hub.server().Emit("theirs", "warn", other.user, "m");
  Json all = hub.Send(Via::kSealed, "GET", "/events/mine?limit=5000", "", d.access).json();
  // The user has at least 600 events and asks for 5000, yet gets 500: the cap holds against a
  // larger limit.
  EXPECT_EQ(all["events"].size(), 500u);
  Json warn = hub.Send(Via::kSealed, "GET", "/events/mine?severity=warn", "", d.access).json();
  // Exactly 200 also shows that the other user's warning is left out; with it there would be 201.
  EXPECT_EQ(warn["events"].size(), 200u);
  const int64_t last = warn["cursor"];
  Json none = hub.Send(Via::kSealed, "GET", "/events/mine?severity=warn&since=" + std::to_string(last), "", d.access)
                  .json();
  // since is exclusive: the event whose id equals the cursor is not sent again.
  EXPECT_EQ(none["events"], Json::array());
  // An empty page must return the same cursor, or a polling client would start over.
  EXPECT_EQ(none["cursor"], last);
}

}  // namespace
}  // namespace kestiva::server::api

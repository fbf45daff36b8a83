// The standard-streams transport against the tiny fake program and the
// reference server over stdio.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/mcp/stdio.h"
#include "testing/mcp_peers/peers.h"

namespace kestiva::mcp {
namespace {

std::shared_ptr<StdioClient> SpawnFake(std::vector<std::string> flags, std::map<std::string, std::string> env = {},
                                       StdioOptions opts = {}) {
  auto c = StdioClient::Spawn(Context(), KESTIVA_FAKE_MCP_STDIO, flags, env, opts);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

StdioOptions Options(Duration call, Duration grace) {
  StdioOptions o;
  o.call_timeout = call;
  o.close_grace = grace;
  return o;
}

// The group's last members may be zombies for a moment after the kill,
// until whoever inherited them reaps them.
bool GroupGone(pid_t pgid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(::kill(-pgid, 0) != 0 && errno == ESRCH)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Stdio, StartFailures) {
  auto blank = StdioClient::Spawn(Context(), "   ", {}, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "mcp: stdio command is empty");
  auto missing = StdioClient::Spawn(Context(), "kestiva-no-such-program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with(R"(mcp: start "kestiva-no-such-program": )"))
      << missing.error().Message();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto ended = StdioClient::Spawn(ctx, KESTIVA_FAKE_MCP_STDIO, {}, {});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), kErrCanceled));
}

TEST(Stdio, BannerRequestsFromTheServerAndReversedAnswers) {
  auto c = SpawnFake({"--banner", "--server-request", "--reverse", "--list-changed-first"});
  auto info = c->Initialize(Context());
  ASSERT_OK(info);
  EXPECT_EQ(info->Name, "fake-stdio");
  // Two calls in flight, answered in reverse order: each gets its own.
  auto a = std::async(std::launch::async, [&] { return c->CallTool(Context(), "echo", R"({"message":"first"})"); });
  auto b = std::async(std::launch::async, [&] { return c->CallTool(Context(), "echo", R"({"message":"second"})"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  EXPECT_EQ(ra->Text(), "Echo: first");
  EXPECT_EQ(rb->Text(), "Echo: second");
  EXPECT_OK(c->Close(Context()));
}

TEST(Stdio, EnvironmentOfTheChild) {
  ::setenv("KESTIVA_SECRET_FOR_TEST", "leak", 1);
  ::setenv("MCP_TEST_OVERRIDDEN", "parent", 1);
  auto c = SpawnFake({}, {{"MCP_TEST_OVERRIDDEN", "connector"}, {"KESTIVA_GIVEN", "mine"}});
  ::unsetenv("KESTIVA_SECRET_FOR_TEST");
  ::unsetenv("MCP_TEST_OVERRIDDEN");
  ASSERT_OK(c->Initialize(Context()));
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"KESTIVA_SECRET_FOR_TEST", "(unset)"},  // the program's own KESTIVA_* stay behind
      {"MCP_TEST_OVERRIDDEN", "connector"},    // the connector's entry wins
      {"KESTIVA_GIVEN", "mine"},               // what the connector names is passed
      {"PATH", nullptr},                       // the rest of the environment is kept
  };
  for (const auto& cs : cases) {
    auto r = c->CallTool(Context(), "env", std::string(R"({"name":")") + cs.name + "\"}");
    ASSERT_OK(r);
    if (cs.want) {
      EXPECT_EQ(r->Text(), cs.want) << cs.name;
    } else {
      EXPECT_NE(r->Text(), "(unset)") << cs.name;
    }
  }
}

TEST(Stdio, ChildThatDiesMidCall) {
  auto c = SpawnFake({"--exit-on-call", "--stderr-bytes=20000"});
  ASSERT_OK(c->Initialize(Context()));
  auto r = c->CallTool(Context(), "echo", R"({"message":"x"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection closed"), std::string::npos) << r.error().Message();
  // The first 16 KiB of its standard error are kept, the rest dropped;
  // the child was never blocked by it.
  EXPECT_EQ(c->StderrLog().size(), kMaxStderrBytes);
  // Every later call fails at once.
  auto later = c->ListTools(Context());
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().Message().find("connection closed"), std::string::npos);
  EXPECT_TRUE(c->Dead());
  EXPECT_OK(c->Close(Context()));
  EXPECT_TRUE(GroupGone(c->pid()));
}

TEST(Stdio, DeadlinesAndLateAnswers) {
  auto c = SpawnFake({});
  ASSERT_OK(c->Initialize(Context()));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  auto slow = c->CallTool(ctx, "sleep", R"({"ms":400})");
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with("mcp: tools/call: ")) << slow.error().Message();
  EXPECT_TRUE(Is(slow.error(), kErrDeadlineExceeded));
  // The late answer is dropped and the next call on the client works.
  auto next = c->CallTool(Context(), "echo", R"({"message":"after"})");
  ASSERT_OK(next);
  EXPECT_EQ(next->Text(), "Echo: after");

  // The client's own limit bounds a call whose context has none.
  auto bounded = SpawnFake({}, {}, Options(std::chrono::milliseconds(100), std::chrono::seconds(2)));
  ASSERT_OK(bounded->Initialize(Context()));
  auto cut = bounded->CallTool(Context(), "sleep", R"({"ms":2000})");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), kErrDeadlineExceeded)) << cut.error().Message();
}

TEST(Stdio, CloseKillsAChildThatIgnoresEndOfInputWithItsGroup) {
  auto c = SpawnFake({"--ignore-eof"}, {}, Options(std::chrono::seconds(60), std::chrono::milliseconds(200)));
  ASSERT_OK(c->Initialize(Context()));
  auto helper = c->CallTool(Context(), "helper", "");
  ASSERT_OK(helper);
  pid_t helper_pid = std::stoi(helper->Text());
  EXPECT_EQ(::kill(helper_pid, 0), 0);
  ASSERT_OK(c->Close(Context()));
  // Close returned after the reap; the helper went with the group.
  EXPECT_TRUE(GroupGone(c->pid()));
  EXPECT_OK(c->Close(Context()));  // a second Close does nothing
  auto after = c->CallTool(Context(), "echo", "");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Message() == "mcp: stdio client is closed" ||
              after.error().Message().find("connection closed") != std::string::npos)
      << after.error().Message();
}

// ---- The reference server over stdio.

TEST(StdioEverything, ToolsEnvironmentAndKill) {
  auto cmd = testing::EverythingStdio();
  ::setenv("KESTIVA_DATA_DIR", "/should/not/leak", 1);
  auto spawned = StdioClient::Spawn(Context(), cmd.program, cmd.args, {{"EVERYTHING_TEST", "yes"}});
  ::unsetenv("KESTIVA_DATA_DIR");
  ASSERT_OK(spawned);
  auto c = *spawned;
  auto info = c->Initialize(Context());
  ASSERT_OK(info) << c->StderrLog();
  auto tools = c->ListTools(Context());
  ASSERT_OK(tools);
  bool has_echo = false;
  for (const auto& t : *tools) has_echo = has_echo || t.Name == "echo";
  EXPECT_TRUE(has_echo);
  auto echo = c->CallTool(Context(), "echo", R"({"message":"hello"})");
  ASSERT_OK(echo);
  EXPECT_NE(echo->Text().find("hello"), std::string::npos);
  auto sum = c->CallTool(Context(), "get-sum", R"({"a":20,"b":22})");
  ASSERT_OK(sum);
  EXPECT_NE(sum->Text().find("42"), std::string::npos) << sum->Text();
  auto env = c->CallTool(Context(), "get-env", "");
  ASSERT_OK(env);
  EXPECT_EQ(env->Text().find("KESTIVA_"), std::string::npos);
  EXPECT_NE(env->Text().find("EVERYTHING_TEST"), std::string::npos);

  // Killed mid-call: "connection closed", with what it wrote on stderr.
  uint64_t before = c->MessagesWritten();
  auto slow = std::async(std::launch::async, [&] {
    return c->CallTool(Context(), "trigger-long-running-operation", R"({"duration":30,"steps":3})");
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c->MessagesWritten() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-c->pid(), SIGKILL);
  auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection closed"), std::string::npos) << r.error().Message();
  EXPECT_NE(c->StderrLog().find("Starting"), std::string::npos) << c->StderrLog();
  EXPECT_OK(c->Close(Context()));
  EXPECT_TRUE(GroupGone(c->pid()));
}

}  // namespace
}  // namespace kestiva::mcp

/*
 * Exercises the registry with real threads, using signals rather than sleeps to fix the order of
 * events. The 30 s limits only bound a failing run. Tasks that capture locals by reference are
 * waited for through Shutdown before the test ends, while the one left running on purpose shares
 * ownership of its signals.
 */
#include "core/services/detached/detached.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/log_capture.h"

namespace kestiva::services {
namespace {


TEST(DetachedRegistry, ShutdownWithNothingLiveIsSilent) {
  LogCapture log;
  DetachedRegistry reg;
  reg.CancelScope("account:1");  // no tasks: nothing happens
  EXPECT_TRUE(reg.Shutdown(std::chrono::seconds(3)));
  EXPECT_EQ(log.Text(), "");
  // The root is cancelled even when there is nothing to wait for.
  EXPECT_TRUE(reg.Root().Done());
  EXPECT_EQ(reg.LiveNames(), "no detached task");
}

TEST(DetachedRegistry, CancelScopeEndsOnlyThatScope) {
  DetachedRegistry reg;
  Signal a_done, b_started;
  reg.Run(AccountScope(7), "warm recent bodies", [&](const Context& ctx) {
    ctx.Wait();
    a_done.Notify();
  });
  Signal release_b, b_checked;
  // Starts as true, so the check below passes only if the task ran and saw a live context.
  std::atomic<bool> b_cancelled = true;
  reg.Run(GroupScope(2), "enrich sender", [&](const Context& ctx) {
    b_started.Notify();
    release_b.Wait();
    b_cancelled = ctx.Done();
    b_checked.Notify();
  });
  // Task B is now held at release_b, so it reads its context only after the other scope was
  // cancelled.
  b_started.Wait();
  // Spelled out rather than built with AccountScope(7), which also pins the scope's format.
  reg.CancelScope("account:7");
  EXPECT_TRUE(a_done.WaitFor(std::chrono::seconds(30)));
  release_b.Notify();
  EXPECT_TRUE(b_checked.WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(b_cancelled);
  EXPECT_TRUE(reg.Shutdown(std::chrono::seconds(30)));
  EXPECT_EQ(reg.LiveNames(), "no detached task");  // scopes dropped once empty
}

TEST(DetachedRegistry, EscapingExceptionIsLoggedAndContained) {
  LogCapture log;
  DetachedRegistry reg;
  Signal other_ran;
  reg.Run("global", "drive-links-fill", [](const Context&) { throw std::runtime_error("bad row"); });
  reg.Run("global", "other", [&](const Context&) { other_ran.Notify(); });
  EXPECT_TRUE(other_ran.WaitFor(std::chrono::seconds(30)));
  // Waits for the throwing task too, so its log line is written before the text is read.
  EXPECT_TRUE(reg.Shutdown(std::chrono::seconds(30)));
  EXPECT_NE(log.Text().find("detached[global/drive-links-fill]: recovered panic: bad row"), std::string::npos)
      << log.Text();
}

TEST(DetachedRegistry, ShutdownNamesTheTaskThatIgnoresCancellation) {
  LogCapture log;
  auto reg = std::make_unique<DetachedRegistry>();
  // Shared with the task, whose thread may still use the signals after this test's body has
  // returned.
  auto release = std::make_shared<Signal>();
  auto started = std::make_shared<Signal>();
  reg->Run("account:3", "resync re-download", [release, started](const Context&) {
    started->Notify();
    release->Wait();  // ignores its context
  });
  started->Wait();
  EXPECT_FALSE(reg->Shutdown(std::chrono::milliseconds(20)));
  std::string text = log.Text();
  EXPECT_NE(text.find("shutdown: cancelling 1 detached task(s), waiting up to 20ms"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown: account:3/resync re-download did not finish within 20ms"), std::string::npos)
      << text;
  // The abandoned task may finish after the registry is gone.
  reg.reset();
  release->Notify();
}

TEST(DetachedRegistry, TaskStartedAfterShutdownSeesEndedContext) {
  DetachedRegistry reg;
  // Nothing is live, so this returns at once but leaves the root cancelled; Run still accepts
  // tasks afterwards.
  reg.Shutdown(std::chrono::seconds(1));
  Signal saw;
  reg.Run("global", "late", [&](const Context& ctx) {
    if (ctx.Done()) saw.Notify();
  });
  EXPECT_TRUE(saw.WaitFor(std::chrono::seconds(30)));
  // A second Shutdown is allowed, and here it waits for the late task, which refers to the local
  // signal.
  EXPECT_TRUE(reg.Shutdown(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kestiva::services

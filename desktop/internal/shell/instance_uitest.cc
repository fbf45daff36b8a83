// One running program per session: two real starts on a private X server
// and a private session bus. The test binary is also the program under
// test: started with --instance-child it does what the desktop program's
// start does (claim, then either hand over or open its "data" and show the
// window) and reports each step on standard output.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::shell {
namespace {

using kestiva::testing::Process;
using kestiva::testing::ProcessIO;
using std::chrono::seconds;

constexpr char kChildFlag[] = "--instance-child=";

std::string g_self;      // this binary
std::string g_bus;       // the private session bus
std::string g_xdg_root;  // XDG folders of the children

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The child: the start-up sequence of the desktop program, with a file in
// data_dir standing for the database it would open.
int RunChild(const std::string& app_id, const std::string& data_dir) {
  auto claim = InstanceClaim::Claim(app_id);
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().Message().c_str());
    return 3;
  }
  if (!(*claim)->Primary()) {
    if (Error err = (*claim)->PresentPrimary()) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 4;
    }
    Say("forwarded");
    return 0;
  }
  std::FILE* f = std::fopen((data_dir + "/opened-" + std::to_string(getpid())).c_str(), "w");
  if (f) std::fclose(f);

  Registry registry;
  AppOptions opts;
  opts.services = &registry;
  opts.instance = claim->get();
  opts.assets = DirectoryAssets(KESTIVA_SHELL_TESTDATA);
  opts.window.start_maximised = false;
  App* app_ptr = nullptr;
  // Hidden at once, as when closed to the tray; a later start must show it.
  opts.on_started = [&] {
    app_ptr->HideWindow();
    Say("hidden");
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* app = static_cast<App*>(data);
          if (!gtk_widget_get_visible(app->Window())) return G_SOURCE_CONTINUE;
          Say("presented");
          return G_SOURCE_REMOVE;
        },
        app_ptr);
  };
  App app(std::move(opts));
  app_ptr = &app;
  Error err = app.Run(1, nullptr);
  if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  return err ? 5 : 0;
}

constexpr char kLoopEndFlag[] = "--loop-end-child";

// The child of the loop-end test: a worker keeps making main-thread calls
// while the loop ends under it. The call parked at that moment must be
// released (or the join below never returns), and a call made after the
// loop ended must fail at once rather than wait for a loop that is gone.
int RunLoopEndChild() {
  Registry registry;
  AppOptions opts;
  opts.services = &registry;
  opts.assets = DirectoryAssets(KESTIVA_SHELL_TESTDATA);
  opts.window.start_maximised = false;
  std::atomic<int> ran{0};
  std::atomic<App*> app_ptr{nullptr};
  std::jthread worker;
  opts.on_started = [&] {
    worker = std::jthread([&] {
      while (app_ptr.load()->InvokeSync([&] { ++ran; })) {
      }
    });
    g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
          auto* count = static_cast<std::atomic<int>*>(data);
          if (count->load() < 50) return G_SOURCE_CONTINUE;
          g_application_quit(g_application_get_default());
          return G_SOURCE_REMOVE;
        },
        &ran);
  };
  App app(std::move(opts));
  app_ptr = &app;
  Error err = app.Run(1, nullptr);
  if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  worker = {};  // joins: its last call was released when the loop ended
  bool late = app.InvokeSync([&] { ran = -1000000; });
  Say(!err && ran.load() >= 50 && !late ? "released" : "not released");
  return 0;
}

// Reads a child's output line by line, each wait bounded.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or "" when none came within `wait` or the pipe closed.
  std::string Next(std::chrono::milliseconds wait = seconds(60)) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[256];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

std::unique_ptr<Process> StartChild(const std::string& app_id, const std::string& data_dir, const std::string& log) {
  auto p = Process::Start({g_self, kChildFlag + app_id, data_dir}, ProcessIO{false, true, log});
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

int OpenedCount(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().starts_with("opened-");
  return n;
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", g_bus.c_str(), 1); }
  // An id of this test run alone, so parallel runs never meet.
  std::string AppID() const { return "app.kestiva.InstanceTest.p" + std::to_string(getpid()); }
  kestiva::testing::TempDir dir_{"shell-instance"};
  std::string Log() const { return dir_.path() + "/children.log"; }
};

TEST_F(InstanceTest, SecondStartPresentsTheRunningWindowAndLeavesTheData) {
  auto first = StartChild(AppID(), dir_.path(), Log());
  ASSERT_TRUE(first);
  Lines first_out(first->stdout_fd());
  ASSERT_EQ(first_out.Next(), "hidden") << kestiva::testing::ReadFileTail(Log());

  // The second start hands over and ends at once, its "data" untouched;
  // the first shows its window again.
  auto second = kestiva::testing::RunCommand({g_self, kChildFlag + AppID(), dir_.path()}, "", seconds(60));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->exit_code, 0) << second->err;
  EXPECT_EQ(second->out, "forwarded\n") << second->err;
  EXPECT_EQ(first_out.Next(), "presented") << kestiva::testing::ReadFileTail(Log());
  EXPECT_EQ(OpenedCount(dir_.path()), 1);
  EXPECT_FALSE(first->Exited());

  // Once the first has ended, the next start is the running instance.
  first->Stop();
  auto third = StartChild(AppID(), dir_.path(), Log());
  ASSERT_TRUE(third);
  Lines third_out(third->stdout_fd());
  EXPECT_EQ(third_out.Next(), "hidden") << kestiva::testing::ReadFileTail(Log());
  EXPECT_EQ(OpenedCount(dir_.path()), 2);
}

// With no session bus there is no way to find another start: each runs.
TEST_F(InstanceTest, WithoutSessionBusEachStartRuns) {
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/no-bus").c_str(), 1);
  std::vector<std::unique_ptr<Process>> starts;
  for (int i = 0; i < 2; ++i) {
    starts.push_back(StartChild(AppID(), dir_.path(), Log()));
    ASSERT_TRUE(starts.back());
    EXPECT_EQ(Lines(starts.back()->stdout_fd()).Next(), "hidden") << kestiva::testing::ReadFileTail(Log());
  }
  EXPECT_EQ(OpenedCount(dir_.path()), 2);
}

TEST_F(InstanceTest, CallsOnTheMainThreadLetGoWhenTheLoopEnds) {
  auto child = Process::Start({g_self, kLoopEndFlag}, ProcessIO{false, true, Log()});
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(Lines((*child)->stdout_fd()).Next(), "released") << kestiva::testing::ReadFileTail(Log());
  EXPECT_TRUE((*child)->Wait(seconds(60))) << kestiva::testing::ReadFileTail(Log());
}

}  // namespace
}  // namespace kestiva::shell

int main(int argc, char** argv) {
  using namespace kestiva;
  using namespace kestiva::shell;
  if (argc == 3 && std::string(argv[1]).starts_with(kChildFlag)) {
    return RunChild(std::string(argv[1]).substr(sizeof(kChildFlag) - 1), argv[2]);
  }
  if (argc == 2 && std::string(argv[1]) == kLoopEndFlag) return RunLoopEndChild();
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();

  char root_template[] = "/tmp/kestiva-instance-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  g_xdg_root = root_template;
  setenv("XDG_DATA_HOME", (g_xdg_root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_xdg_root + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", g_xdg_root.c_str(), 1);
  struct RemoveRoot {
    ~RemoveRoot() {
      std::error_code ec;
      std::filesystem::remove_all(g_xdg_root, ec);
    }
  } remove_root;

  if (!StartPrivateXServer()) {
    std::fprintf(stderr, "shell_instance_test: could not start Xvfb\n");
    return 1;
  }
  // A session bus of this run alone.
  int result = 1;
  {
    auto bus = kestiva::testing::Process::Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                                kestiva::testing::ProcessIO{false, true, ""});
    if (!bus) {
      std::fprintf(stderr, "shell_instance_test: dbus-daemon: %s\n", bus.error().Message().c_str());
    } else {
      g_bus = Lines((*bus)->stdout_fd()).Next(std::chrono::seconds(20));
      if (g_bus.empty()) {
        std::fprintf(stderr, "shell_instance_test: dbus-daemon printed no address\n");
      } else {
        result = RUN_ALL_TESTS();
      }
    }
  }
  StopPrivateXServer();
  return result;
}

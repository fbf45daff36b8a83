/*
 * Drives a real door end to end over a UNIX socket in a fresh temporary folder, with plain
 * functions standing in for the page. Automation::Listen gets an evaluator that runs on the door's
 * side, AutomationClient or a raw socket sends request lines, and the tests check the replies as
 * well as what is left on disk. Where timing matters, the evaluator and the test body meet through
 * Signal objects, so a request is known to be in progress before the next step.
 */
#include "desktop/internal/shell/automation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/sync.h"

namespace kestiva::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers each body with itself and the timeout it was given, or fails when
// the body is "fail".
Result<Json> Echo(const std::string& body, milliseconds timeout, const std::atomic<bool>&) {
  if (body == "fail") return Fail(Error::New("the page threw"));
  // Returning the timeout lets a test see what the door made of "timeout_ms", default and cap
  // included.
  return Json{{"body", body}, {"timeout_ms", timeout.count()}};
}

// Each test has a private folder of its own for its socket.
class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/automation-XXXXXX";
    // mkdtemp fills in the X's in place, so dir must be a writable array. It creates the folder
    // with mode 0700, which the door's folder check requires.
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Socket() const { return dir_ + "/door"; }
  std::string dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // lstat does not follow a symlink, so the mode is that of the entry itself. A missing path gives
  // 0, which matches no file type.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(AutomationTest, RefusesFoldersOthersCouldReach) {
  namespace fs = std::filesystem;
  const std::string open_dir = dir_ + "/open";
  fs::create_directory(open_dir);
  // chmod sets the exact mode whatever the umask; 0750 differs from the accepted 0700 only in the
  // group's bits.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0750), 0);
  const std::string link = dir_ + "/link";
  // The link leads to dir_, which would pass by itself, so only the link can be the reason for the
  // refusal.
  fs::create_directory_symlink(dir_, link);
  const std::string file = dir_ + "/file";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Listen meets it.
  std::ofstream(file) << "not a socket";
  struct Case {
    std::string path, error;
  } cases[] = {
      {open_dir + "/door", "open to other users"},      {link + "/door", "not a directory"},
      {dir_ + "/missing/door", "No such file"},         {file, "not a socket"},
      {dir_ + "/" + std::string(200, 'x'), "too long"},
  };
  // The 200-character name cannot fit in sun_path, which holds 108 bytes on Linux.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto door = Automation::Listen(c.path, Echo);
    ASSERT_FALSE(door);
    EXPECT_NE(door.error().Message().find(c.error), std::string::npos) << door.error().Message();
  }
  // The file that was in the way is left alone.
  EXPECT_TRUE(S_ISREG(ModeOf(file)));
}

TEST_F(AutomationTest, SocketIsPrivateReplacesAStaleOneAndGoesAway) {
  {
    auto first = Automation::Listen(Socket(), Echo);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(S_ISSOCK(ModeOf(Socket())));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(ModeOf(Socket()) & 0777, 0600u);
    // A second door on the same path (a crashed earlier run's socket).
    auto second = Automation::Listen(Socket(), Echo);
    ASSERT_TRUE(second) << second.error().Message();
    // The first door is still alive here, but the path now leads to the second one's socket, so an
    // answer shows that the replacement serves.
    auto client = AutomationClient::Connect(Socket(), seconds(5));
    ASSERT_TRUE(client) << client.error().Message();
    auto got = (*client)->Run("return 1;");
    ASSERT_TRUE(got) << got.error().Message();
    (*second).reset();
  }
  // Both doors are gone by now: the second was reset, the first ended with the block.
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(AutomationTest, AnswersEachRequestLine) {
  auto door = Automation::Listen(Socket(), Echo);
  ASSERT_TRUE(door) << door.error().Message();
  auto client = AutomationClient::Connect(Socket(), seconds(5));
  ASSERT_TRUE(client) << client.error().Message();
  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"body":"return 2;"})", R"({"ok":true,"value":{"body":"return 2;","timeout_ms":30000}})"},
      {R"({"body":"x","timeout_ms":1500})", R"({"ok":true,"value":{"body":"x","timeout_ms":1500}})"},
      // Capped at ten minutes.
      {R"({"body":"x","timeout_ms":9e9})", R"({"ok":true,"value":{"body":"x","timeout_ms":600000}})"},
      {R"({"body":"fail"})", R"({"error":"the page threw","ok":false})"},
      {R"({"body":"x","timeout_ms":1e30})", R"({"ok":true,"value":{"body":"x","timeout_ms":600000}})"},
      {R"({"body":"x","timeout_ms":-1})", R"({"error":"\"timeout_ms\" must be a positive whole number","ok":false})"},
      {R"({"body":"x","timeout_ms":1500.5})",
       R"({"error":"\"timeout_ms\" must be a positive whole number","ok":false})"},
      {R"({"body":"x","timeout_ms":true})", R"({"error":"\"timeout_ms\" must be a positive whole number","ok":false})"},
      {R"({"script":"x"})", R"({"error":"request needs a string \"body\"","ok":false})"},
      {R"(["body"])", R"({"error":"request needs a string \"body\"","ok":false})"},
      {"{not json", R"({"error":"request is not JSON","ok":false})"},
  };
  // All cases share one connection, so a refused request in the middle of the list must leave it
  // usable for the next. Replies are compared as text, with keys in alphabetical order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = (*client)->RoundTrip(c.line, seconds(10));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, c.reply);
  }
}

TEST_F(AutomationTest, OneClientAtATimeAndBoundedRequests) {
  auto door = Automation::Listen(Socket(), Echo);
  ASSERT_TRUE(door) << door.error().Message();
  auto first = AutomationClient::Connect(Socket(), seconds(5));
  ASSERT_TRUE(first) << first.error().Message();
  // A connect succeeds as soon as the kernel queues it; a completed request proves the door has
  // really taken this client before the second arrives.
  ASSERT_TRUE((*first)->Run("a"));

  auto second = AutomationClient::Connect(Socket(), seconds(5));
  ASSERT_TRUE(second) << second.error().Message();
  // The refusal shows up here rather than in Connect, which succeeded.
  auto busy = (*second)->Run("b", seconds(10));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Message().find("busy"), std::string::npos) << busy.error().Message();
  // The first is still served.
  EXPECT_TRUE((*first)->Run("c"));

  // A line over the bound: refused and cut off.
  auto reply = (*first)->RoundTrip(std::string(kMaxRequestBytes + 10, 'x'), seconds(10));
  // The line is 1048586 bytes against a bound of 1048576, and the reason must still reach the
  // client before the connection ends.
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, R"({"error":"request too long","ok":false})");
  EXPECT_FALSE((*first)->Run("d", seconds(10)));

  // Once it has gone, the next client is served.
  first->reset();
  auto third = AutomationClient::Connect(Socket(), seconds(5));
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)->Run("e"));
}

// A client that is done (here: it sent its last request and closed its
// side while the door was still answering it) makes room for one that
// connected in the meantime, however the door's wake-ups fall; under load
// the leaving and the new connection reach the door together.
TEST_F(AutomationTest, AClientThatIsDoneMakesRoomForTheOneWaiting) {
  // Declared before the door because its evaluator holds references to them; the door is destroyed
  // first.
  Signal started, release;
  auto door = Automation::Listen(Socket(), [&](const std::string& body, milliseconds, const std::atomic<bool>&) {
    if (body == "hold") {
      started.Notify();
      // The wait is bounded so that a test that stops early does not leave the door's thread stuck
      // here.
      release.WaitFor(seconds(30));
    }
    return Result<Json>(Json(body));
  });
  ASSERT_TRUE(door) << door.error().Message();
  // A raw socket is used because AutomationClient has no way to close only its sending side.
  int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Socket().c_str());
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string line = R"({"body":"hold"})" "\n";
  ASSERT_EQ(::send(first, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(started.WaitFor(seconds(30)));
  // Only the sending direction closes; the door sees the end of input while its answer can still
  // be delivered.
  ASSERT_EQ(::shutdown(first, SHUT_WR), 0);  // its last request is in
  // Connects while the evaluator is still held, so the first client's end and this connection are
  // both waiting when the door is released.
  auto next = AutomationClient::Connect(Socket(), seconds(5));
  ASSERT_TRUE(next) << next.error().Message();
  release.Notify();
  auto served = (*next)->Run("next", seconds(30));
  ::close(first);
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(*served, "next");
}

TEST_F(AutomationTest, ClosingTheDoorEndsARequestThatNeverAnswers) {
  Signal started;
  auto door = Automation::Listen(Socket(), [&](const std::string&, milliseconds, const std::atomic<bool>& stopping) {
    started.Notify();
    while (!stopping.load()) std::this_thread::sleep_for(milliseconds(10));
    return Result<Json>(Fail(Error::New("the program is closing")));
  });
  ASSERT_TRUE(door) << door.error().Message();
  auto client = AutomationClient::Connect(Socket(), seconds(5));
  ASSERT_TRUE(client);
  // Run blocks until it is answered or cut off, hence the thread. Its 600 s timeout is far longer
  // than the test should take, so closing the door is what ends the request.
  std::thread driver([&] { (void)(*client)->Run("hang", seconds(600)); });
  // Without this wait the door could close before the request reached the evaluator, and the test
  // would prove nothing.
  ASSERT_TRUE(started.WaitFor(seconds(30)));
  door->reset();  // returns only once the request has ended
  driver.join();
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

}  // namespace
}  // namespace kestiva::shell

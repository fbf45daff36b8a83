#include "core/base/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"

namespace kestiva {
namespace {

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + kHubLockFile;
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  // A process that takes the lock and then, with `exec`, runs a program
  // that lives on (the lock's file is not passed to it); it has taken the
  // lock when this returns.
  pid_t Holder(bool exec) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto lock = FolderLock::Take(path_);
      const char ok = lock ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      if (exec) ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, '1');
    children_.push_back(pid);
    return pid;
  }

  std::optional<FolderHolder> Now() {
    auto h = FolderLock::HeldBy(path_);
    EXPECT_OK(h);
    return h ? *h : std::nullopt;
  }

  std::string dir_, path_;
  std::vector<pid_t> children_;
};

TEST_F(FolderLockTest, AnotherProcessIsToldWhoHoldsItUntilThatProcessEndsHoweverItEnds) {
  EXPECT_FALSE(Now());  // no file yet: free
  const pid_t owner = Holder(false);
  auto held = Now();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->exclusive);
  EXPECT_EQ(held->pid, owner);
  auto second = FolderLock::Take(path_);
  ASSERT_FALSE(second);
  const FolderHolder* h = HolderOf(second.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->pid, owner);
  // Stopped, it still holds the folder; killed, it holds nothing.
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  EXPECT_TRUE(Now());
  EXPECT_FALSE(FolderLock::Take(path_));
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  children_.clear();
  EXPECT_FALSE(Now());
  auto mine = FolderLock::Take(path_);
  ASSERT_OK(mine);
  held = Now();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pid, ::getpid());
}

TEST_F(FolderLockTest, AProgramTheOwnerRunsDoesNotKeepItAndNoOtherDescriptorDropsIt) {
  Holder(true);
  // The owner became `sleep` without the lock's file: the folder is free
  // while that program runs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Now() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Now());
  EXPECT_EQ(::kill(children_.back(), 0), 0);

  auto mine = FolderLock::Take(path_);
  ASSERT_OK(mine);
  // Another descriptor of the file, opened and closed in the owner (as a
  // reader of its pid would), leaves the lock where it was.
  const int other = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_TRUE(Now());
  EXPECT_FALSE(FolderLock::Take(path_));
}

TEST_F(FolderLockTest, SharedHoldersKeepOutAnExclusiveOneAndTheReverse) {
  auto a = FolderLock::Take(path_, false);
  ASSERT_OK(a);
  auto b = FolderLock::Take(path_, false);
  ASSERT_OK(b);
  auto held = Now();
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->exclusive);
  auto alone = FolderLock::Take(path_);
  ASSERT_FALSE(alone);
  ASSERT_NE(HolderOf(alone.error()), nullptr);
  EXPECT_FALSE(HolderOf(alone.error())->exclusive);
  *a = FolderLock();
  *b = FolderLock();
  auto owner = FolderLock::Take(path_);
  ASSERT_OK(owner);
  auto shared = FolderLock::Take(path_, false);
  ASSERT_FALSE(shared);
  ASSERT_NE(HolderOf(shared.error()), nullptr);
  EXPECT_TRUE(HolderOf(shared.error())->exclusive);
}

}  // namespace
}  // namespace kestiva

// DirectoryLock: one holder at a time, a bounded wait that gives up, release on destruction and
// the process's SIGALRM handling left as it was.
#include "platform/directory_lock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/errors.h"
#include "temp_directory.h"

namespace {

using namespace std::chrono_literals;
using wendlock::platform::DirectoryLock;
using wendlock::platform::EInOutError;

class DirectoryLockTest : public ::testing::Test {
 protected:
  // Must stay declared before FDir, which is initialised from its path; members are initialised in
  // the order of declaration.
  wendlock::test::TempDirectory FTemp{"lock"};
  const std::string FDir = FTemp.Path().string();
};

TEST_F(DirectoryLockTest, AHeldLockKeepsOthersOutUntilTheWaitRunsOut) {
  // Later attempts come from the same thread, so the lock has to keep out a second holder within
  // one process too.
  auto first = DirectoryLock::Acquire(FDir, 0ms);
  ASSERT_TRUE(first.has_value()) << "a free lock is taken at once";

  // The steady clock is not moved by changes to the system time, so the measured wait can be
  // relied on.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(DirectoryLock::Acquire(FDir, 200ms).has_value()) << "a held lock is not had";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "after the whole wait";
  EXPECT_FALSE(DirectoryLock::Acquire(FDir, 0ms).has_value()) << "no wait gives up at once";

  first.reset();
  EXPECT_TRUE(DirectoryLock::Acquire(FDir, 0ms).has_value()) << "released by destruction";
}

TEST_F(DirectoryLockTest, AWaiterGetsTheLockWhenTheHolderLetsGo) {
  auto held = DirectoryLock::Acquire(FDir, 0ms);
  ASSERT_TRUE(held.has_value());
  // Holds the release back until this thread is about to ask for the lock. The holder may still
  // let go before the wait begins, and the test passes either way.
  std::promise<void> waiting;
  auto release = std::async(std::launch::async, [&] {
    waiting.get_future().wait();
    held.reset();
  });
  waiting.set_value();
  // The 30 seconds are only an upper bound for a slow machine; the call returns once the lock is
  // free.
  EXPECT_TRUE(DirectoryLock::Acquire(FDir, 30s).has_value());
  // Waits for the helper to finish with the lock it uses by reference, and rethrows anything it
  // threw.
  release.get();
}

TEST_F(DirectoryLockTest, AGivenUpWaitLeavesTheAlarmSignalAsItWas) {
  struct sigaction before {};
  // With a null new action, sigaction only reads the current one.
  ASSERT_EQ(::sigaction(SIGALRM, nullptr, &before), 0);
  auto held = DirectoryLock::Acquire(FDir, 0ms);
  ASSERT_TRUE(held.has_value());
  // Several repeats of the timer pass while the lock is still refused.
  EXPECT_FALSE(DirectoryLock::Acquire(FDir, 350ms).has_value());
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGALRM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // A blocked alarm left pending would strike once unblocked, and the default action of SIGALRM
  // ends the process.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGALRM), 0) << "no alarm left pending";
}

TEST_F(DirectoryLockTest, AMissingDirectoryIsAnError) {
  // An empty result stands for a wait that ran out, so a directory that cannot be locked at all is
  // reported by an exception.
  EXPECT_THROW(static_cast<void>(DirectoryLock::Acquire(FDir + "/missing", 1s)), EInOutError);
}

}  // namespace

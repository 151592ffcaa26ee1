// ParkSpot: wakes that come before the wait, time-outs, and hand-offs between threads.
#include "platform/park_spot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace wendlock::platform {
namespace {

using namespace std::chrono_literals;

TEST(ParkSpot, KeepsAWakeThatCameBeforeTheWaitAndUsesItUp) {
  ParkSpot spot;
  spot.Wake();
  spot.Wake();  // wakes do not add up
  EXPECT_TRUE(spot.WaitFor(0ms));
  EXPECT_FALSE(spot.WaitFor(0ms));
}

TEST(ParkSpot, TimesOutWithoutAWake) {
  ParkSpot spot;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(spot.WaitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(ParkSpot, HandsWorkToASleeperAndBackManyTimes) {
  // A lost wake leaves one side asleep for good; the bounded waits turn that into a failure.
  constexpr int kRounds = 2000;
  ParkSpot to_worker;
  ParkSpot to_owner;
  int work = 0;  // written before each Wake, read after the Wait it ends
  std::atomic<bool> lost{false};
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!to_worker.WaitFor(10s)) {
        lost = true;
        return;
      }
      ++work;
      to_owner.Wake();
    }
  });
  for (int i = 0; i < kRounds && !lost; ++i) {
    to_worker.Wake();
    if (!to_owner.WaitFor(10s)) {
      lost = true;
      to_worker.Wake();
      break;
    }
    ASSERT_EQ(work, i + 1);
  }
  worker.join();
  EXPECT_FALSE(lost);
}

TEST(ParkSpot, WaitWithoutLimitReturnsOnceWokenFromAnotherThread) {
  ParkSpot spot;
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    spot.Wait();
    returned = true;
  });
  spot.Wake();
  sleeper.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace wendlock::platform

// ReleaseMemoryAfterBurst: it gives memory back once a burst of connection threads is over,
// and not while the threads still run or after a small change.
#include "platform/memory_release.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace wendlock::platform {
namespace {

std::vector<std::unique_ptr<ConnectionThreadMark>> Marks(std::size_t count) {
  std::vector<std::unique_ptr<ConnectionThreadMark>> marks;
  for (std::size_t i = 0; i < count; ++i) {
    marks.push_back(std::make_unique<ConnectionThreadMark>());
  }
  return marks;
}

TEST(MemoryRelease, ReleasesOnceAfterABurstHasEnded) {
  static_cast<void>(ReleaseMemoryAfterBurst());  // forget any peak of earlier tests
  auto burst = Marks(kBurstThreads + 8);
  EXPECT_FALSE(ReleaseMemoryAfterBurst()) << "while the burst runs";
  burst.resize(kBurstThreads);
  EXPECT_FALSE(ReleaseMemoryAfterBurst()) << "a few threads ended";
  burst.clear();
  EXPECT_TRUE(ReleaseMemoryAfterBurst()) << "the burst is over";
  EXPECT_FALSE(ReleaseMemoryAfterBurst()) << "nothing new since";
  auto small = Marks(kBurstThreads - 1);
  small.clear();
  EXPECT_FALSE(ReleaseMemoryAfterBurst()) << "a burst below the threshold";
}

}  // namespace
}  // namespace wendlock::platform

// The arena bound and the release after a burst, on glibc's mallopt(3) and malloc_trim(3).
#include "platform/memory_release.h"

#include <malloc.h>

#include <atomic>

namespace wendlock::platform {
namespace {

constinit std::atomic<std::size_t> gLiveThreads{0};
// The most live connection threads since the last release.
constinit std::atomic<std::size_t> gPeakThreads{0};

}  // namespace

void BoundAllocatorArenas() noexcept { static_cast<void>(::mallopt(M_ARENA_MAX, kMaxArenas)); }

ConnectionThreadMark::ConnectionThreadMark() noexcept {
  const std::size_t live = gLiveThreads.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = gPeakThreads.load(std::memory_order_relaxed);
  while (live > peak && !gPeakThreads.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

ConnectionThreadMark::~ConnectionThreadMark() {
  gLiveThreads.fetch_sub(1, std::memory_order_relaxed);
}

bool ReleaseMemoryAfterBurst() noexcept {
  const std::size_t live = gLiveThreads.load(std::memory_order_relaxed);
  const std::size_t peak = gPeakThreads.load(std::memory_order_relaxed);
  if (peak < live + kBurstThreads || live > peak / 2) {
    return false;
  }
  // A thread that starts meanwhile raises the new peak itself.
  gPeakThreads.store(live, std::memory_order_relaxed);
  static_cast<void>(::malloc_trim(0));
  return true;
}

}  // namespace wendlock::platform

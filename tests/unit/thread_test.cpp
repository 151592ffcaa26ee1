// Thread: a stack given back below the caller's frame after a deep path, and nothing given
// back on a thread that Thread did not start.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace wendlock::platform {
namespace {

// Resident pages of the calling thread's stack below `below`.
std::size_t ResidentStackPagesBelow(std::uintptr_t below) {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) {
    return 0;
  }
  void* low = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(low);
  const std::uintptr_t end = below & ~(page - 1);
  std::vector<unsigned char> resident((end - start) / page);
  if (::mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) {
    return 0;
  }
  std::size_t count = 0;
  for (const unsigned char state : resident) {
    count += state & 1;
  }
  return count;
}

// Writes `depth` bytes of stack and answers their sum, so that nothing is optimised away.
[[gnu::noinline]] unsigned TouchStack(std::size_t depth) {
  auto* block = static_cast<volatile unsigned char*>(__builtin_alloca(depth));
  for (std::size_t i = 0; i < depth; i += 512) {
    block[i] = static_cast<unsigned char>(i);
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < depth; i += 512) {
    sum += block[i];
  }
  return sum;
}

constexpr std::size_t kDeep = 48 * 1024;

// After a deep call the pages below the caller's frame stayed resident for the thread's whole
// life; the frame the caller runs in must survive the release.
TEST(ThreadStack, GivesBackThePagesBelowTheCallersFrame) {
  std::size_t before = 0;
  std::size_t after = 0;
  unsigned again = 0;
  bool frame_kept = false;
  Thread thread = Thread::Start(
      [&] {
        volatile std::uint64_t canary = 0x5eedcafef00dbeefULL;
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        static_cast<void>(TouchStack(kDeep));
        before = ResidentStackPagesBelow(here - 4096);
        ReleaseStackBelowCaller();
        after = ResidentStackPagesBelow(here - 4096);
        frame_kept = canary == 0x5eedcafef00dbeefULL;
        // A deep path afterwards finds its pages again.
        again = TouchStack(kDeep);
      },
      kConnectionStackSize);
  thread.Join();
  EXPECT_GE(before, kDeep / 4096 - 2);
  EXPECT_EQ(after, 0U);
  EXPECT_TRUE(frame_kept);
  EXPECT_EQ(again, TouchStack(kDeep));
}

TEST(ThreadStack, LeavesAThreadItDidNotStartAlone) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  static_cast<void>(TouchStack(kDeep));
  const std::size_t before = ResidentStackPagesBelow(here - 4096);
  ReleaseStackBelowCaller();
  EXPECT_EQ(ResidentStackPagesBelow(here - 4096), before);
}

}  // namespace
}  // namespace wendlock::platform

// The memory the allocator keeps after a burst of connections: few malloc arenas, and their
// free pages given back once the burst's connection threads are gone.
#pragma once

#include <cstddef>

namespace wendlock::platform {

// Start-up, main thread, before other threads: at most kMaxArenas malloc arenas. glibc
// otherwise makes up to eight per core, one for each thread that allocates while the others
// hold theirs, and what a burst of threads frees there stays spread over them.
void BoundAllocatorArenas() noexcept;
inline constexpr int kMaxArenas = 2;

// Counts one live connection thread for its lifetime. The thread that runs the connection.
class ConnectionThreadMark final {
 public:
  ConnectionThreadMark() noexcept;
  ~ConnectionThreadMark();
  ConnectionThreadMark(const ConnectionThreadMark&) = delete;
  ConnectionThreadMark& operator=(const ConnectionThreadMark&) = delete;
};

// Main thread, about once a second. When the live connection threads have fallen by at least
// kBurstThreads from their peak since the last release, and to at most half of it, gives the
// allocator's free pages back to the system (malloc_trim) and starts a new peak. True when it
// did.
bool ReleaseMemoryAfterBurst() noexcept;
inline constexpr std::size_t kBurstThreads = 64;

}  // namespace wendlock::platform

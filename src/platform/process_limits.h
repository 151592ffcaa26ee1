// Process-wide resource settings made once at start-up: the open-descriptor limit.
#pragma once

#include <cstdint>

namespace wendlock::platform {

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard limit, as servers do,
// so that a shell's default soft limit (often 1024) does not cap the connections at a few
// hundred. Returns the soft limit in effect afterwards; when the system refuses the change the
// old limit stays and is returned. Main thread, before other threads start.
std::uint64_t RaiseDescriptorLimit() noexcept;

}  // namespace wendlock::platform

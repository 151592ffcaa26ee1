// The descriptor limit on getrlimit(2) and setrlimit(2).
#include "platform/process_limits.h"

#include <sys/resource.h>

namespace wendlock::platform {

// Lifts the soft limit to the hard one, which needs no privilege; zero means the limits could not
// be read.
std::uint64_t RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == -1) {
    return 0;
  }
  // Already at the ceiling, so no change is requested.
  if (limit.rlim_cur >= limit.rlim_max) {
    return limit.rlim_cur;
  }
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == -1) {
    return limit.rlim_cur;
  }
  return raised.rlim_cur;
}

}  // namespace wendlock::platform

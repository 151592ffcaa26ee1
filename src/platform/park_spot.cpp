// ParkSpot on the futex(2) word of its state.
#include "platform/park_spot.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace wendlock::platform {
namespace {

timespec ToTimespec(std::chrono::steady_clock::duration left) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  timespec result{};
  result.tv_sec = static_cast<time_t>(seconds.count());
  result.tv_nsec = static_cast<long>(nanoseconds.count());
  return result;
}

}  // namespace

bool ParkSpot::WaitFor(std::chrono::milliseconds timeout) {
  return Sleep(Clock::now() + timeout);
}

void ParkSpot::Wait() { static_cast<void>(Sleep(std::nullopt)); }

bool ParkSpot::Sleep(std::optional<Clock::time_point> deadline) {
  while (true) {
    std::uint32_t state = kWoken;
    if (FState.compare_exchange_strong(state, kIdle, std::memory_order_acquire)) {
      return true;
    }
    timespec relative{};
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        // A wake that comes with the time-out still counts.
        return FState.exchange(kIdle, std::memory_order_acquire) == kWoken;
      }
      relative = ToTimespec(left);
    }
    if (state == kIdle &&
        !FState.compare_exchange_strong(state, kSleeping, std::memory_order_relaxed)) {
      continue;  // woken meanwhile
    }
    // Returns on a wake, a signal, the time-out or a state that is no longer kSleeping; the
    // loop looks again.
    static_cast<void>(::syscall(SYS_futex, &FState, FUTEX_WAIT_PRIVATE, kSleeping,
                                deadline ? &relative : nullptr, nullptr, 0U));
  }
}

void ParkSpot::Wake() noexcept {
  if (FState.exchange(kWoken, std::memory_order_release) == kSleeping) {
    static_cast<void>(
        ::syscall(SYS_futex, &FState, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0U));
  }
}

}  // namespace wendlock::platform

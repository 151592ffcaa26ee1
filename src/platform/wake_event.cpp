// WakeEvent on eventfd(2).
#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/errors.h"

namespace wendlock::platform {

WakeEvent::WakeEvent()
    : FEvent(CheckedCall([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); })) {}

void WakeEvent::Signal() noexcept {
  const std::uint64_t one = 1;
  // The only failure of a write to an eventfd is an overflow of its counter, which leaves the
  // event readable all the same.
  [[maybe_unused]] const ssize_t written =
      RetryInterrupted([&] { return ::write(FEvent.Descriptor(), &one, sizeof one); });
}

bool WakeEvent::IsSignalled() const { return WaitFor(std::chrono::milliseconds(0)); }

bool WakeEvent::WaitFor(std::chrono::milliseconds timeout) const {
  return (PollOne(FEvent.Descriptor(), POLLIN, DeadlineAfter(timeout)) & POLLIN) != 0;
}

bool WakeEvent::WaitForReadable(int descriptor, std::chrono::milliseconds back_off) const {
  pollfd descriptors[2] = {{descriptor, POLLIN, 0}, {FEvent.Descriptor(), POLLIN, 0}};
  while (true) {
    descriptors[0].revents = 0;
    descriptors[1].revents = 0;
    try {
      static_cast<void>(PollDescriptors(descriptors, std::nullopt));
    } catch (const EError&) {
      if (WaitFor(back_off)) {
        return false;
      }
      continue;
    }
    if (descriptors[1].revents != 0) {
      return false;
    }
    if (descriptors[0].revents != 0) {
      return true;
    }
  }
}

}  // namespace wendlock::platform

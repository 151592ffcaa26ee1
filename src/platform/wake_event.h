// WakeEvent: an eventfd that a stopping owner signals so that threads waiting in poll(2) on it
// return. Once signalled it stays readable, so every waiter sees it.
#pragma once

#include <chrono>

#include "platform/socket.h"

namespace wendlock::platform {

// Made and destroyed by the owner of the threads that wait on it; Signal() and the waits may
// run on any thread while it exists.
class WakeEvent final {
 public:
  // Throws ESocketError when the system has no descriptor left.
  WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Any thread. Makes the event readable for good.
  void Signal() noexcept;
  [[nodiscard]] bool IsSignalled() const;
  // Any thread. Waits up to `timeout` for the signal; true when signalled.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout) const;
  // Any thread. Waits until `descriptor` is readable (true) or the event is signalled (false).
  // When poll(2) itself fails (memory), waits up to `back_off` for the signal and tries again,
  // so a serving thread never spins.
  [[nodiscard]] bool WaitForReadable(int descriptor, std::chrono::milliseconds back_off) const;
  // For poll(2) sets that wait on the event beside other descriptors (POLLIN).
  [[nodiscard]] int Descriptor() const { return FEvent.Descriptor(); }

 private:
  Socket FEvent;
};

}  // namespace wendlock::platform

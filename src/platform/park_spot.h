// ParkSpot: where one thread sleeps until another hands it work, with a time limit; one futex
// word, so a hand-off costs the waker at most one system call (none when the sleeper has not
// gone to sleep yet) and takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace wendlock::platform {

// One sleeper (the owning thread) and any number of wakers. A Wake that comes before the Wait
// is kept: the next Wait returns at once. Memory written before Wake is visible after the
// Wait that it ends.
class ParkSpot final {
 public:
  ParkSpot() = default;
  ParkSpot(const ParkSpot&) = delete;
  ParkSpot& operator=(const ParkSpot&) = delete;

  // The owning thread. Sleeps until Wake or until `timeout` has passed; true when woken (the
  // wake is then used up), false on time-out.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout);
  // The owning thread. Sleeps until Wake, without a time limit, and uses the wake up.
  void Wait();
  // Any thread.
  void Wake() noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  // Sleeps until a wake (true) or `deadline` (false; none: no limit).
  [[nodiscard]] bool Sleep(std::optional<Clock::time_point> deadline);

  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kWoken = 1;
  static constexpr std::uint32_t kSleeping = 2;  // in futex(2): a wake must call the kernel
  std::atomic<std::uint32_t> FState{kIdle};
};

}  // namespace wendlock::platform

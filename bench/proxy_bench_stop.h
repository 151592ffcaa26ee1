// How the benchmarks' origins end: stop signals blocked before any thread starts, then the main
// thread waits until standard input closes, SIGTERM or SIGINT arrives, or the lifetime ends.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <array>
#include <chrono>

#include "bench/proxy_bench_net.h"

namespace wendlock::bench {

[[nodiscard]] inline sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Called before any thread starts, so that only the signalfd of the main thread sees them.
inline void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Main thread: blocks until standard input closes, a stop signal arrives or the lifetime ends.
inline void WaitForStop(int lifetime_seconds) {
  const sigset_t signals = StopSignals();
  UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd.IsOpen()) {
    ThrowErrno("signalfd");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_seconds);
  std::array<pollfd, 2> watched{{{STDIN_FILENO, POLLIN, 0}, {signal_fd.Get(), POLLIN, 0}}};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    if (ready == -1 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || watched[1].revents != 0) {
      return;
    }
    if (watched[0].revents != 0) {
      std::array<char, 256> discard{};
      if (::read(STDIN_FILENO, discard.data(), discard.size()) <= 0) {
        return;
      }
    }
  }
}

}  // namespace wendlock::bench

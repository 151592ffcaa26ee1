// SplicePipe and SigpipeHold.
#include "platform/splice_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <ctime>

namespace wendlock::platform {

// Ownership of both pipe ends moves with the SplicePipe, while a SigpipeHold saves its thread's
// signal mask on construction and restores it on destruction, on the same thread.
std::optional<SplicePipe> SplicePipe::Open() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
  // A failed size query (-1) does not fail Open; the capacity is then taken as 4096.
  return SplicePipe(ends[0], ends[1], capacity > 0 ? static_cast<std::size_t>(capacity) : 4096);
}

SplicePipe::SplicePipe(int out, int in, std::size_t capacity)
    : FOut(out), FIn(in), FCapacity(capacity) {}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : FOut(other.FOut), FIn(other.FIn), FCapacity(other.FCapacity) {
  // With -1 here the moved-from destructor closes nothing, so each descriptor is closed once.
  other.FOut = -1;
  other.FIn = -1;
}

SplicePipe::~SplicePipe() {
  if (FOut != -1) {
    ::close(FOut);
  }
  if (FIn != -1) {
    ::close(FIn);
  }
}

namespace {

sigset_t SigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeHold::SigpipeHold() {
  const sigset_t set = SigpipeOnly();
  pthread_sigmask(SIG_BLOCK, &set, &FOldMask);
  FWasBlocked = sigismember(&FOldMask, SIGPIPE) == 1;
}

SigpipeHold::~SigpipeHold() {
  // SIGPIPE was blocked before, so the mask is unchanged and a pending signal stays for the outer
  // code.
  if (FWasBlocked) {
    return;
  }
  const sigset_t set = SigpipeOnly();
  sigset_t pending;
  // Must come before the mask is restored: unblocking with SIGPIPE still pending would deliver it.
  // The zero time-out keeps the take from waiting.
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{0, 0};
    static_cast<void>(sigtimedwait(&set, nullptr, &now));
  }
  pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
}

}  // namespace wendlock::platform

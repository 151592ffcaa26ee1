// The directory lock: flock(2) on the open directory, with the wait bounded by a per-thread
// timer whose signal cuts the blocked call short.
#include "platform/directory_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After the deadline the timer fires again at this pace, so a flock entered just after a
// signal is still cut short.
constexpr std::chrono::milliseconds kRepeat{100};

timespec ToTimespec(std::chrono::milliseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
  return {.tv_sec = static_cast<time_t>(seconds.count()),
          .tv_nsec = static_cast<long>(nanoseconds.count())};
}

// Its only work is to exist: a caught signal makes the blocked flock return EINTR.
void IgnoreAlarm(int) {}

// Sends SIGALRM to the calling thread once `wait` has passed and then every kRepeat, with a
// handler installed without SA_RESTART and the signal unblocked in this thread. The destructor
// stops the timer, swallows a signal still pending and restores the handler and the mask.
class WaitTimer final {
 public:
  WaitTimer(std::chrono::milliseconds wait, const std::string& path) {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    struct sigaction action {};
    action.sa_handler = IgnoreAlarm;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, &FFormerAction) == -1) {
      ThrowFileError("Cannot wait for lock", errno, path);
    }
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, &FFormerMask);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &FTimer) == -1) {
      const int error = errno;
      RestoreSignal();
      ThrowFileError("Cannot wait for lock", error, path);
    }
    const itimerspec spec{.it_interval = ToTimespec(kRepeat), .it_value = ToTimespec(wait)};
    if (::timer_settime(FTimer, 0, &spec, nullptr) == -1) {
      const int error = errno;
      ::timer_delete(FTimer);
      RestoreSignal();
      ThrowFileError("Cannot wait for lock", error, path);
    }
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;
  ~WaitTimer() {
    ::timer_delete(FTimer);
    RestoreSignal();
  }

 private:
  void RestoreSignal() {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    // A signal the timer raised but that has not been delivered yet must not reach the former
    // handler, which may be the default one that ends the process.
    const timespec no_wait{};
    while (::sigtimedwait(&alarm_only, nullptr, &no_wait) == SIGALRM) {
    }
    ::sigaction(SIGALRM, &FFormerAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &FFormerMask, nullptr);
  }

  timer_t FTimer{};
  struct sigaction FFormerAction {};
  sigset_t FFormerMask{};
};

}  // namespace

std::optional<DirectoryLock> DirectoryLock::Acquire(const std::string& directory,
                                                    std::chrono::milliseconds wait) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) {
    ThrowFileError("Cannot open directory", errno, directory);
  }
  DirectoryLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return lock;
  }
  if (errno != EWOULDBLOCK && errno != EINTR) {
    ThrowFileError("Cannot lock directory", errno, directory);
  }
  // A zero timer would be no timer at all and leave flock blocked for good.
  if (wait <= std::chrono::milliseconds::zero()) {
    return std::nullopt;
  }
  const Clock::time_point deadline = Clock::now() + wait;
  const WaitTimer timer(wait, directory);
  while (true) {
    if (::flock(fd, LOCK_EX) == 0) {
      return lock;
    }
    if (errno != EINTR) {
      ThrowFileError("Cannot lock directory", errno, directory);
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : FFd(std::exchange(other.FFd, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (FFd != -1) {
      ::close(FFd);
    }
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (FFd != -1) {
    // Closing the only descriptor of the open directory releases the lock.
    ::close(FFd);
  }
}

}  // namespace wendlock::platform

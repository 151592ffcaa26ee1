// An exclusive lock over a directory, held by several processes in turn: flock(2) on the
// directory itself, so no lock file is needed. Waits with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace wendlock::platform {

// Holds flock(LOCK_EX) on a directory opened read-only until destroyed. The lock belongs to
// the open directory, so it also ends when the process ends, however it ends. Move-only.
class DirectoryLock final {
 public:
  // Takes the lock on `directory`, waiting at most `wait` while another holder keeps it.
  // nullopt when the wait ran out. Throws EInOutError with the system's reason when the
  // directory cannot be opened or locked at all.
  // Calling thread: the wait is cut short by a timer signal (SIGALRM) sent to this thread
  // alone; the process's own SIGALRM handling is restored before it returns.
  [[nodiscard]] static std::optional<DirectoryLock> Acquire(const std::string& directory,
                                                            std::chrono::milliseconds wait);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : FFd(fd) {}

  int FFd = -1;
};

}  // namespace wendlock::platform

// Writing a whole buffer to a file descriptor: write(2) may take less than it was given or be
// interrupted by a signal, so the rest is written again until all of it is out.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace wendlock::platform {

// Hands every byte of `bytes` to the operating system. Returns 0, or the errno of the write
// that failed (the bytes before it are written). Any thread.
[[nodiscard]] inline int WriteAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written == -1) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace wendlock::platform

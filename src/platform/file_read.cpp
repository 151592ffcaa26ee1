// ReadWholeFile: stat, then open and read to the end in chunks.
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Closes the descriptor it owns.
class ReadOnlyFile final {
 public:
  explicit ReadOnlyFile(const std::string& path) : FFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A constructor that throws runs no destructor, so the close in ~ReadOnlyFile never sees -1.
    if (FFd == -1) {
      ThrowFileError("Cannot open file", errno, path);
    }
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to another file.
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() { ::close(FFd); }

  [[nodiscard]] std::string ReadAll(const std::string& path) const {
    std::string content;
    std::array<char, kReadChunk> chunk;
    for (;;) {
      const ssize_t got = ::read(FFd, chunk.data(), chunk.size());
      if (got == -1) {
        // The signal came before any byte was read, so repeating the call loses nothing.
        if (errno == EINTR) {
          continue;
        }
        ThrowFileError("Cannot read file", errno, path);
      }
      // Only 0 marks the end; a short read just goes round again. A file of 70000 bytes can arrive
      // as 65536, then 4464, then 0.
      if (got == 0) {
        return content;
      }
      content.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  int FFd;
};

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == -1) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    ThrowFileError("Cannot open file", errno, path);
  }
  if (S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  // Tested before the open, because opening a FIFO for reading would block until a writer appears.
  if (!S_ISREG(status.st_mode)) {
    throw EInOutError("Cannot read file: not a regular file - " + path);
  }
  // The temporary lives until ReadAll has returned or thrown, so the descriptor is closed either
  // way.
  return ReadOnlyFile(path).ReadAll(path);
}

}  // namespace wendlock::platform

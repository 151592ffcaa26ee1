// Atomic file replacement through a temporary file, fsync and rename.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

// Owns the descriptor of the temporary file and removes the file unless it was renamed.
class TempFile final {
 public:
  explicit TempFile(const std::string& path) : FName(path.begin(), path.end()) {
    static constexpr std::string_view kSuffix = ".XXXXXX";
    FName.insert(FName.end(), kSuffix.begin(), kSuffix.end());
    FName.push_back('\0');
    FFd = ::mkostemp(FName.data(), O_CLOEXEC);
    if (FFd == -1) {
      ThrowFileError("Cannot create file", errno, path);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (FFd != -1) {
      ::close(FFd);
    }
    if (!FRenamed) {
      ::unlink(FName.data());
    }
  }

  [[nodiscard]] int Fd() const { return FFd; }
  [[nodiscard]] const char* Name() const { return FName.data(); }

  // Closes the descriptor; the result of close(2) matters because delayed write errors of
  // some file systems only show there.
  [[nodiscard]] int Close() {
    const int result = ::close(FFd);
    FFd = -1;
    return result;
  }
  void MarkRenamed() { FRenamed = true; }

 private:
  std::vector<char> FName;
  int FFd = -1;
  bool FRenamed = false;
};

void WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written == -1) {
      if (errno == EINTR) {
        continue;
      }
      ThrowFileError("Cannot write file", errno, path);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Makes the rename itself durable. Best effort: the file is already complete and in place,
// and some file systems refuse fsync on a directory.
void SyncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) {
    return;
  }
  static_cast<void>(::fsync(fd));
  ::close(fd);
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  TempFile temp(path);
  // mkostemp creates the file 0600; fchmod sets the wanted mode exactly, whatever the umask.
  if (::fchmod(temp.Fd(), mode) == -1) {
    ThrowFileError("Cannot set file mode", errno, path);
  }
  WriteAll(temp.Fd(), content, path);
  if (::fsync(temp.Fd()) == -1) {
    ThrowFileError("Cannot flush file", errno, path);
  }
  if (temp.Close() == -1) {
    ThrowFileError("Cannot close file", errno, path);
  }
  if (::rename(temp.Name(), path.c_str()) == -1) {
    ThrowFileError("Cannot replace file", errno, path);
  }
  temp.MarkRenamed();
  SyncDirectoryOf(path);
}

}  // namespace wendlock::platform

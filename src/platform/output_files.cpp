// AppendFile and WriteStandardOutput: open(2) with O_APPEND, whole writes, checked close, and
// stdio's fwrite and fflush.
#include "platform/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/errors.h"
#include "platform/write_all.h"

namespace wendlock::platform {

// Files are written straight to a descriptor and standard output through stdio, and failures of
// either are thrown by ThrowFileError. A close error is reported only by Close, since this
// destructor ignores it.
AppendFile::~AppendFile() {
  if (FFd != -1) {
    ::close(FFd);
  }
}

void AppendFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd == -1) {
    ThrowFileError("Cannot open " + FWhat, errno, path);
  }
  FFd = fd;
  FPath = path;
}

void AppendFile::WriteAll(std::string_view bytes) const {
  if (const int error = platform::WriteAll(FFd, bytes); error != 0) {
    ThrowFileError("Cannot write " + FWhat, error, FPath);
  }
}

void AppendFile::Close() {
  const int fd = FFd;
  // Cleared before the close, so that after a throw the destructor does not close the same number
  // again.
  FFd = -1;
  if (::close(fd) == -1 && errno != EINTR) {
    ThrowFileError("Cannot close " + FWhat, errno, FPath);
  }
}

void WriteStandardOutput(std::string_view bytes) {
  std::clearerr(stdout);
  errno = 0;
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // The flush is tested first, so it runs even after a short fwrite, which fails the call anyway.
  if (std::fflush(stdout) == EOF || written != bytes.size()) {
    ThrowFileError("Cannot write standard output", errno == 0 ? EIO : errno, "stdout");
  }
}

}  // namespace wendlock::platform

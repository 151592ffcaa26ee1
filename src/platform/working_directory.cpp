// WorkingDirectory: getcwd with a buffer that grows until the path fits.
#include "platform/working_directory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errors.h"

namespace wendlock::platform {

std::string WorkingDirectory() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      throw EInOutError(std::string("Cannot read the working directory: ") + std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace wendlock::platform

// TempDirectory: a fresh directory of one test under the system's temporary directory,
// removed with everything in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace wendlock::test {

class TempDirectory final {
 public:
  // Made as "wendlock-<purpose>-XXXXXX"; throws when the system gives no directory.
  explicit TempDirectory(std::string_view purpose) {
    std::string pattern =
        std::filesystem::temp_directory_path() / ("wendlock-" + std::string(purpose) + "-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    FPath = pattern;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }

  [[nodiscard]] const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

}  // namespace wendlock::test

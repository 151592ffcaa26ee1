// WorkingDirectory: a path longer than its first buffer comes back whole.
#include "platform/working_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "temp_directory.h"

namespace wendlock::platform {
namespace {

TEST(WorkingDirectory, GivesAPathLongerThanItsFirstBufferWhole) {
  const test::TempDirectory temp("cwd");
  // Symbolic links are resolved first, because the system reports the working directory without
  // them and the final comparison would otherwise differ.
  std::filesystem::path deep = std::filesystem::canonical(temp.Path());
  // Each step adds 61 characters, slash included, so the length ends between 1000 and 1060.
  while (deep.string().size() < 1000) {
    deep /= std::string(60, 'd');
  }
  std::filesystem::create_directories(deep);
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  const std::string seen = WorkingDirectory();
  // Goes back before the comparison, so a mismatch cannot leave the process in the temporary
  // directory.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(seen, deep.string());
}

}  // namespace
}  // namespace wendlock::platform

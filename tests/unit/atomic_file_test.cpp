// WriteFileAtomically: replacement, the exact mode whatever the umask, and failures that leave
// the old file and no temporary behind.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "temp_directory.h"

namespace {

using wendlock::platform::EInOutError;
using wendlock::platform::WriteFileAtomically;

// GoogleTest builds a new fixture object for each test, so the directory entries counted in one
// test never include files made by another.
class AtomicFileTest : public ::testing::Test {
 protected:
  // Counts the entries directly inside FDir. The iterator does not descend and skips dot and
  // dot-dot, so a subdirectory counts as one.
  [[nodiscard]] std::size_t EntryCount() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(FDir),
                                                  std::filesystem::directory_iterator()));
  }

  wendlock::test::TempDirectory FTemp{"atomic"};
  // Bound to FTemp's path, so FTemp must stay declared above it: members are initialised in
  // declaration order.
  const std::filesystem::path& FDir = FTemp.Path();
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST_F(AtomicFileTest, ReplacesTheContentWithTheExactModeWhateverTheUmask) {
  const std::filesystem::path path = FDir / "file";
  // The umask belongs to the whole process, so it is put back before the ASSERT below can end the
  // test.
  const mode_t old_umask = ::umask(0077);
  WriteFileAtomically(path, "first", 0640);
  // The explicit length keeps the bytes after the embedded NUL: 6 + 1 + 5 = 12. This second call
  // also has an existing file to replace.
  WriteFileAtomically(path, std::string("second\0bytes", 12), 0600);
  ::umask(old_umask);

  EXPECT_EQ(ReadAll(path), std::string("second\0bytes", 12));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(EntryCount(), 1u) << "no temporary file is left";
}

TEST_F(AtomicFileTest, FailureNamesThePathAndLeavesNothingBehind) {
  const std::filesystem::path in_missing = FDir / "missing" / "file";
  try {
    WriteFileAtomically(in_missing, "x", 0600);
    ADD_FAILURE() << "no error raised";
  } catch (const EInOutError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(" - " + in_missing.string()), std::string::npos) << message;
  }

  // A directory in the way fails at the rename, after the temporary file was written.
  const std::filesystem::path directory = FDir / "taken";
  std::filesystem::create_directory(directory);
  EXPECT_THROW(WriteFileAtomically(directory, "x", 0600), EInOutError);
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  // The one entry is the directory "taken" itself. The earlier failure must not have created
  // "missing" either.
  EXPECT_EQ(EntryCount(), 1u) << "the temporary file is removed";
}

}  // namespace

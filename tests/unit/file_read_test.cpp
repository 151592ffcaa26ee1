// ReadWholeFile: the exact bytes, what counts as no file, and what raises.
#include "platform/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/errors.h"
#include "temp_directory.h"

namespace wendlock::platform {
namespace {

class ReadWholeFileTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string PathOf(const std::string& name) const {
    return (FDir.Path() / name).string();
  }
  void Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // when Write returns.
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }

  test::TempDirectory FDir{"read"};
};

TEST_F(ReadWholeFileTest, GivesEveryByteOfAFileLongerThanOneRead) {
  // The NUL at the start would cut a text handled as a C string, the line feed sits right after
  // the first 64 KiB, and 0xFF is the last byte, where a signed character could pass for the end
  // of the file.
  std::string content(200000, 'x');
  content[0] = '\0';
  content[65536] = '\n';
  content.back() = '\xff';
  Write("file", content);
  EXPECT_EQ(ReadWholeFile(PathOf("file")), content);
  Write("empty", "");
  // An empty file is an empty string, which differs from the nullopt of a missing file.
  EXPECT_EQ(ReadWholeFile(PathOf("empty")), std::string());
  std::filesystem::create_symlink(PathOf("file"), PathOf("link"));
  EXPECT_EQ(ReadWholeFile(PathOf("link")), content) << "a link is read through";
}

TEST_F(ReadWholeFileTest, NoEntryAPathThroughAFileAndADirectoryAreNoFile) {
  Write("file", "x");
  std::filesystem::create_directory(PathOf("directory"));
  // A path that goes through a plain file fails with another system error than a missing name, yet
  // both count as no file.
  for (const char* name : {"missing", "file/below", "directory"}) {
    EXPECT_EQ(ReadWholeFile(PathOf(name)), std::nullopt) << name;
  }
}

TEST_F(ReadWholeFileTest, AnythingElseRaisesWithTheReasonAndThePath) {
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
  // The link names itself, so resolving it fails with ELOOP, an error that is not taken for a
  // missing file.
  std::filesystem::create_symlink(PathOf("loop"), PathOf("loop"));
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"fifo", "Cannot read file: not a regular file - " + PathOf("fifo")},
      {"loop", "Cannot open file: " + std::string(std::strerror(ELOOP)) + " - " + PathOf("loop")},
  };
  for (const auto& c : cases) {
    try {
      static_cast<void>(ReadWholeFile(PathOf(c.name)));
      // This is reached only when the read did not raise; ADD_FAILURE throws nothing by default,
      // so the handler below does not hide it.
      ADD_FAILURE() << c.name << " was read";
    } catch (const EInOutError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace wendlock::platform

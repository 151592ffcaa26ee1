// The top-level error report: its one line per kind of error, and the exit with code 1.
#include "core/fatal_report.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "core_runtime_fixture.h"
#include "platform/errors.h"

namespace wendlock::core {
namespace {

// The error is passed by its concrete type, since make_exception_ptr stores a copy of the static
// type E. Passed as a base class it would be sliced and reported under another name.
template <typename E>
std::string ReportOf(E error) {
  return FatalReport(std::make_exception_ptr(error));
}

TEST(FatalReport, NamesTheKindAndCleansTheMessage) {
  EXPECT_EQ(ReportOf(platform::EInOutError("Cannot write log file: No space left")),
            "[EInOutError] Exception: Cannot write log file: No space left\n");
  EXPECT_EQ(ReportOf(platform::ECertError("bad\r\nkey")), "[ECertError] Exception: bad key\n");
  EXPECT_EQ(ReportOf(platform::EConnClosedGracefully()),
            "[EConnClosedGracefully] Exception: Connection Closed Gracefully.\n");
  EXPECT_EQ(ReportOf(std::bad_alloc()), "[EOutOfMemory] Exception: Out of memory\n");
  // The message of a system_error is its own text, a colon and the text of the code.
  EXPECT_EQ(ReportOf(std::system_error(std::make_error_code(std::errc::permission_denied), "x")),
            "[EOSError] Exception: x: Permission denied\n");
  EXPECT_EQ(ReportOf(std::out_of_range("index")), "[EError] Exception: index\n");
  // A thrown value that is no exception object has no message, so a fixed text stands in.
  EXPECT_EQ(ReportOf(42), "[EError] Exception: Unknown error\n");
}

// The fork-style death test keeps this process's file descriptor in the child.
TEST(FatalReportDeathTest, WritesTheLineAndExitsWithCodeOne) {
  // mkstemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  char name[] = "/tmp/wendlock-fatal-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_NE(file, -1);
  // The statement runs in a child process. EXPECT_EXIT matches only standard error, so the child's
  // standard output is sent to the file and read back here, from offset 0.
  EXPECT_EXIT(
      {
        ::dup2(file, STDOUT_FILENO);
        ReportAndExit(std::make_exception_ptr(platform::EInOutError("disk\nfull")));
      },
      ::testing::ExitedWithCode(1), "");
  std::string written(256, '\0');
  const ssize_t size = ::pread(file, written.data(), written.size(), 0);
  ::close(file);
  ::unlink(name);
  // A failed read gives -1, which would become a huge size in the resize below.
  ASSERT_GE(size, 0);
  written.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(written, "[EInOutError] Exception: disk full\n");
}

}  // namespace
}  // namespace wendlock::core

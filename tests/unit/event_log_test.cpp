// The event log: filters, line format, the log file's life, failures and whole lines under
// concurrent writers; and the clean-up of message and client texts.
#include "core/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core_runtime_fixture.h"
#include "platform/errors.h"
#include "platform/regex.h"

namespace wendlock::core {
namespace {

using EventLog = CoreRuntimeTest;

// The expected stamp is the fixed text [T], so the result does not depend on the clock. ShowError
// puts [Main] in front of its text, so a caller passes the bare message. Neither call opens the
// log file here.
TEST_F(EventLog, WritesOneStampedLineToStandardOutput) {
  StdoutCapture capture;
  LogLine("[Main] Settings loaded", false, false);
  ShowError("Invalid port");
  EXPECT_EQ(capture.Stop(), "[T] [Main] Settings loaded\n[T] [Main] Invalid port\n");
  EXPECT_FALSE(HaveLog());
}

TEST_F(EventLog, StampsWithTheConfiguredPattern) {
  // In this pattern mm is the month and nn the minute, so the two can stand in one text.
  Core().FConfTime = "yy-mm-dd hh:nn:ss";
  StdoutCapture capture;
  LogLine("x", false, false);
  const std::string text = capture.Stop();
  // \z matches only at the very end of the text, so a second line feed after x would fail the
  // test.
  const platform::Regex stamped(R"(^\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d\] x\n\z)", {});
  EXPECT_TRUE(stamped.Matches(text)) << text;
}

TEST_F(EventLog, ShowsFlaggedLinesOnlyWithTheirSettings) {
  struct FilterCase {
    bool https_flag, error_flag, conf_https, conf_error, shown;
  };
  // The columns are the line's two flags, the two settings, then the result. A line is shown when
  // the setting of every flag it carries is on. With both flags and only the HTTPS setting on, the
  // line is hidden, because the error flag still lacks its setting. A line without flags passes
  // with both settings off.
  const std::vector<FilterCase> cases = {
      {false, false, false, false, true}, {true, false, false, false, false},
      {true, false, true, false, true},   {false, true, false, false, false},
      {false, true, false, true, true},   {true, true, true, false, false},
      {true, true, false, true, false},   {true, true, true, true, true},
  };
  for (const FilterCase& c : cases) {
    Core().FConfHTTPS = c.conf_https;
    Core().FConfError = c.conf_error;
    StdoutCapture capture;
    LogLine("line", c.https_flag, c.error_flag);
    EXPECT_EQ(capture.Stop(), c.shown ? "[T] line\n" : "")
        << "flags " << c.https_flag << c.error_flag << " settings " << c.conf_https << c.conf_error;
  }
}

TEST_F(EventLog, CreatesTheLogFileWithTheUmaskApplied) {
  Core().FConfLog = true;
  // The umask belongs to the whole process, so the old value is kept and put back before the
  // checks, where an ASSERT may leave the test early.
  const mode_t old_mask = ::umask(027);
  StdoutCapture capture;
  LogLine("first", false, false);
  capture.Stop();
  ::umask(old_mask);
  EXPECT_TRUE(HaveLog());
  EXPECT_EQ(ReadLogFile(), "[T] first\n");
  struct stat info {};
  ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
  // Creating with mode 0666 under the mask 027 leaves 0640: the group loses write and others lose
  // everything.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(EventLog, AppendsAfterTheOldContentAndReopensAfterClose) {
  {
    // The inner block closes the stream, which flushes the old line to disk before the log opens
    // the same file.
    std::ofstream old(LogPath(), std::ios::binary);
    old << "old line\n";
  }
  Core().FConfLog = true;
  StdoutCapture capture;
  LogLine("one", false, false);
  // Closing does not turn logging off: FConfLog stays set, so the next LogLine opens the file
  // again by itself.
  CloseLog();
  EXPECT_FALSE(HaveLog());
  CloseLog();  // closing a closed log does nothing
  LogLine("two", false, false);
  capture.Stop();
  EXPECT_TRUE(HaveLog());
  // The old line and the first line both survive, so the first open and the reopening both append.
  EXPECT_EQ(ReadLogFile(), "old line\n[T] one\n[T] two\n");
}

TEST_F(EventLog, PutsAllLinesOfOneTextUnderOneStampInBothPlaces) {
  Core().FConfLog = true;
  StdoutCapture capture;
  // The stamp belongs to the call, not to the line: b and c follow without one, and the file gets
  // the same bytes as standard output.
  LogLine("[*] a\nb\nc", false, false);
  EXPECT_EQ(capture.Stop(), "[T] [*] a\nb\nc\n");
  EXPECT_EQ(ReadLogFile(), "[T] [*] a\nb\nc\n");
}

TEST_F(EventLog, WritesNoFileWhileLoggingIsOff) {
  StdoutCapture capture;
  LogLine("shown", false, false);
  capture.Stop();
  // The check looks at the disk and not at HaveLog, so a file that was created and closed again
  // would be noticed too.
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(EventLog, FailsToOpenAfterWritingStandardOutputAndTriesAgainNextLine) {
  Core().FConfLog = true;
  // The directory does not exist, so the log file cannot be created in it.
  Core().FAppPath = FDirectory + "/missing/";
  StdoutCapture capture;
  EXPECT_THROW(LogLine("lost in file", false, false), platform::EInOutError);
  EXPECT_FALSE(HaveLog());
  Core().FAppPath = FDirectory + "/";
  // The lock was released: the next line goes through and opens the file.
  LogLine("kept", false, false);
  // The first line is on standard output although its call raised, so that write comes before the
  // file is opened. The file has only the second line: a lost line is not written later.
  EXPECT_EQ(capture.Stop(), "[T] lost in file\n[T] kept\n");
  EXPECT_EQ(ReadLogFile(), "[T] kept\n");
}

TEST_F(EventLog, RefusesADirectoryInPlaceOfTheLogFile) {
  // A directory cannot be opened for writing, so the failure comes from the open itself although
  // the path exists.
  std::filesystem::create_directory(LogPath());
  Core().FConfLog = true;
  StdoutCapture capture;
  EXPECT_THROW(LogLine("x", false, false), platform::EInOutError);
  capture.Stop();
  EXPECT_FALSE(HaveLog());
}

TEST_F(EventLog, RaisesWhenStandardOutputCannotBeWritten) {
  // Output still buffered in the stream belongs to the real standard output and must leave before
  // the descriptor is swapped.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  // A write to a descriptor opened read-only fails, which makes standard output unwritable without
  // filling a disk.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(read_only, STDOUT_FILENO);
  bool raised = false;
  // The outcome goes into a flag that is checked once the descriptor is back, because gtest prints
  // its failure reports to standard output as well.
  try {
    LogLine("nowhere", false, false);
  } catch (const platform::EInOutError&) {
    raised = true;
  }
  // The C stream keeps its error mark until it is cleared, so the failure would otherwise still
  // show on stdout in later use.
  std::clearerr(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(read_only);
  EXPECT_TRUE(raised);
  StdoutCapture capture;
  LogLine("again", false, false);
  EXPECT_EQ(capture.Stop(), "[T] again\n");
}

TEST_F(EventLog, KeepsLinesWholeAndInOneOrderUnderConcurrentWriters) {
  Core().FConfLog = true;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, thread 2 for instance 300 times c, so a mixed
      // line shows a foreign letter or a wrong length.
      const std::string text = "[thread " + std::to_string(t) + "] " + std::string(300, 'a' + t);
      for (int i = 0; i < kLines; ++i) {
        LogLine(text, false, false);
      }
    });
  }
  // A title written meanwhile lands between lines, never inside one.
  WriteConsoleRaw("\x1b]2;title\x07");
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::string console = capture.Stop();
  const std::string title = "\x1b]2;title\x07";
  const std::size_t title_at = console.find(title);
  ASSERT_NE(title_at, std::string::npos);
  EXPECT_TRUE(title_at == 0 || console[title_at - 1] == '\n');
  console.erase(title_at, title.size());
  // With the title taken out, both places must agree byte for byte. That holds only if the
  // threads' lines reached standard output and the file in the same order, not merely whole.
  EXPECT_EQ(console, ReadLogFile());

  std::istringstream lines(console);
  std::string line;
  int count = 0;
  // The back reference asks for 299 more of the captured letter, 300 in all, and the anchors allow
  // nothing before or after.
  const platform::Regex whole(
      R"(^\[T\] \[thread (?<thread>[0-3])\] (?<letter>[a-d])\g{letter}{299}\z)", {});
  while (std::getline(lines, line)) {
    const auto match = whole.MatchNamed(line);
    ASSERT_TRUE(match.has_value()) << line.substr(0, 60);
    // The letter must also belong to the thread named in the same line: thread 3 goes with d.
    EXPECT_EQ(match->at("letter")[0], 'a' + (match->at("thread")[0] - '0'));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(EventLog, WritesRawBytesWithoutStampOrLineEnd) {
  Core().FConfLog = true;
  StdoutCapture capture;
  // Logging is on, yet HaveLog stays false: raw bytes go to standard output and do not touch the
  // log file.
  WriteConsoleRaw("\x1b]2;Wendlock\x07");
  EXPECT_EQ(capture.Stop(), "\x1b]2;Wendlock\x07");
  EXPECT_FALSE(HaveLog());
}

TEST(CleanMessage, RemovesCarriageReturnsAndTurnsLineFeedsIntoBlanks) {
  // CR is dropped and LF becomes a blank, so a CR LF pair gives one blank while two line feeds
  // give two.
  EXPECT_EQ(CleanMessage("Socket Error # 111\r\nConnection refused."),
            "Socket Error # 111 Connection refused.");
  EXPECT_EQ(CleanMessage("a\rb"), "ab");
  EXPECT_EQ(CleanMessage("a\n\nb\n"), "a  b ");
  EXPECT_EQ(CleanMessage("plain"), "plain");
}

TEST(EscapeClientText, EscapesControlCharactersAndLeavesTheRest) {
  struct EscapeCase {
    std::string text, escaped;
  };
  // Control bytes become \x and two upper-case hex digits, and the C1 control U+009B is escaped as
  // its two UTF-8 bytes. Other UTF-8 text, a lone or cut lead byte and the backslash itself pass
  // unchanged. The NUL case needs its length, since a plain literal would end at the NUL. The \x9B
  // literal is split because a hex escape would also swallow the digits 31.
  const std::vector<EscapeCase> cases = {
      {"alice", "alice"},
      {"GET http://x/ HTTP/1.1", "GET http://x/ HTTP/1.1"},
      {"a\r\n[12:00] [Main] forged", "a\\x0D\\x0A[12:00] [Main] forged"},
      {"\x1b]2;owned\x07", "\\x1B]2;owned\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\x7f", "tab\\x09here\\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"csi \xC2\x9B"
       "31m",
       "csi \\xC2\\x9B31m"},
      {"nbsp \xC2\xA0", "nbsp \xC2\xA0"},
      {"back\\slash", "back\\slash"},
      {"\xC2", "\xC2"},
      // Bidirectional controls (U+202A to U+202E, U+2066 to U+2069) reorder what the operator
      // reads; their neighbours U+2029, U+202F, U+2065 and U+206A stay.
      {"alice\xE2\x80\xAEnimda", "alice\\xE2\\x80\\xAEnimda"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(EscapeClientText(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace wendlock::core

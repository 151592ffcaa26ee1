// LineReader: line ends, the bound on line length, and input split anywhere.
#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wendlock::platform::LineReader;

// The lines of `input` fed in pieces of `piece` bytes; "<too long>" ends the list on refusal.
std::vector<std::string> LinesOf(std::string_view input, std::size_t piece, LineReader reader) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < input.size(); start += piece) {
    std::string_view chunk = input.substr(start, piece);
    // One piece can hold several lines, and Feed stops after the first it completes. The rest of
    // the piece goes in again until it is used up.
    while (!chunk.empty()) {
      const LineReader::Step step = reader.Feed(chunk);
      chunk.remove_prefix(step.FConsumed);
      if (step.FStatus == LineReader::Status::kTooLong) {
        lines.emplace_back("<too long>");
        return lines;
      }
      if (step.FStatus == LineReader::Status::kLine) {
        lines.push_back(reader.Line());
      }
    }
  }
  // A last line without a line feed is not returned; it stays inside the reader.
  return lines;
}

TEST(LineReader, EndsLinesAtLineFeedAndDropsOneCarriageReturn) {
  const std::string input = "a\r\nb\n\r\nc\r\r\nd\re\n\npartial";
  // One carriage return goes, and only right before the line feed: "c\r\r\n" gives "c\r", and
  // "d\re" keeps its own. "partial" is missing because nothing ends it.
  const std::vector<std::string> expected = {"a", "b", "", "c\r", "d\re", ""};
  // Pieces of one byte part each "\r" from its "\n", so the reader has to remember a carriage
  // return between calls.
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    EXPECT_EQ(LinesOf(input, piece, LineReader()), expected) << "pieces of " << piece;
  }
}

TEST(LineReader, TakesALineAtTheBoundAndRefusesOneByteMore) {
  const std::size_t bound = LineReader::kDefaultMaxLength;
  const std::string at_bound(bound, 'x');
  // The last size, bound + 2, delivers the longest input in a single call.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, bound + 2}) {
    SCOPED_TRACE(piece);
    // The carriage return does not count towards the bound, although the reader sees bound + 1
    // bytes before the line feed.
    EXPECT_EQ(LinesOf(at_bound + "\r\n", piece, LineReader()), std::vector<std::string>{at_bound});
    EXPECT_EQ(LinesOf(at_bound + "y\r\n", piece, LineReader()),
              std::vector<std::string>{"<too long>"});
    EXPECT_EQ(LinesOf(at_bound + "yy", piece, LineReader()), std::vector<std::string>{"<too long>"})
        << "refused before any line feed arrives";
  }
}

TEST(LineReader, StaysRefusedAndResetsForANewStream) {
  LineReader reader(3);
  EXPECT_EQ(reader.Feed("abcdef").FStatus, LineReader::Status::kTooLong);
  // A line feed does not end the refusal; only Reset does.
  EXPECT_EQ(reader.Feed("\n").FStatus, LineReader::Status::kTooLong);
  reader.Reset();
  const LineReader::Step step = reader.Feed("abc\nrest");
  EXPECT_EQ(step.FStatus, LineReader::Status::kLine);
  // Three letters and the line feed make 4; "rest" is left for the caller to feed again.
  EXPECT_EQ(step.FConsumed, 4u);
  EXPECT_EQ(reader.Line(), "abc");
}

TEST(LineReader, BoundOfZeroTakesOnlyEmptyLines) {
  EXPECT_EQ(LinesOf("\r\n\n", 1, LineReader(0)), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(LinesOf("x\r\n", 1, LineReader(0)), std::vector<std::string>{"<too long>"});
}

}  // namespace

// Splitting a byte stream into text lines with a bound on their length, for parsers of network
// input that are fed whatever bytes have arrived. Touches no descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendlock::platform {

// A line ends at LF; one CR right before the LF is dropped, any other CR stays in the line.
// A line longer than the bound (not counting its CR LF) is refused, so a peer that never sends
// LF cannot grow the buffer. One reader per stream; the thread that owns the stream uses it.
class LineReader final {
 public:
  // The line bound of the proxy's command and header lines.
  static constexpr std::size_t kDefaultMaxLength = 16384;

  enum class Status {
    kNeedMore,  // every byte was taken in and no line has ended yet
    kLine,      // a line ended; Line() holds it
    kTooLong,   // the line passed the bound; the stream cannot be read on
  };
  struct Step {
    Status FStatus;
    // Bytes of the input taken in; with kLine the rest of the input is left to the caller.
    std::size_t FConsumed;
  };

  explicit LineReader(std::size_t max_length = kDefaultMaxLength) : FMaxLength(max_length) {}

  // Takes in bytes up to the end of the next line. After kTooLong every call returns kTooLong.
  [[nodiscard]] Step Feed(std::string_view input);

  // The line of the last kLine step, without its terminator; valid until the next Feed.
  [[nodiscard]] const std::string& Line() const { return FLine; }

  // Forgets any partial line, for a new stream.
  void Reset();

 private:
  std::size_t FMaxLength;
  std::string FLine;
  bool FLineComplete = false;
  bool FTooLong = false;
};

}  // namespace wendlock::platform

// ChunkedBodyDecoder: the chunked body state machine.
#include "proxy/chunked_body.h"

#include <algorithm>

namespace wendlock::proxy {
namespace {

// Sixteen hexadecimal digits are exactly 64 bits, so the sum in TakeSizeLine cannot overflow.
// Leading zeros count as digits too.
constexpr std::size_t kMaxSizeDigits = 16;

// Returns -1 for anything but a hexadecimal digit, which is how the digit loop in TakeSizeLine
// finds the end of the size.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// What may follow the size: nothing, or blanks and then a ";" that starts the extensions.
bool IsExtensionPart(std::string_view rest) {
  // After the digits, "" and " ;x=1" pass, while " 5" fails because its first non-blank is not a
  // semicolon.
  const std::size_t start = rest.find_first_not_of(" \t");
  return start == std::string_view::npos || rest[start] == ';';
}

}  // namespace

ChunkedBodyDecoder::Step ChunkedBodyDecoder::Feed(std::string_view input) {
  std::size_t consumed = 0;
  // Each pass handles one state on the input still left, so one call can cross several chunks. The
  // end states return from the top of the next pass without touching the input.
  while (true) {
    const std::string_view rest = input.substr(consumed);
    switch (FState) {
      case State::kDone:
        return {Status::kDone, consumed};
      case State::kFailed:
        return {Status::kFault, consumed};
      case State::kSizeLine: {
        const platform::LineReader::Step step = FLines.Feed(rest);
        consumed += step.FConsumed;
        if (step.FStatus == platform::LineReader::Status::kNeedMore) {
          return {Status::kNeedMore, consumed};
        }
        if (step.FStatus == platform::LineReader::Status::kTooLong) {
          return Fail(HttpFault::kBadChunk, consumed);
        }
        if (!TakeSizeLine(FLines.Line())) {
          return Fail(FFault, consumed);
        }
        break;
      }
      case State::kData: {
        // Without this return an empty rest would take 0 bytes and loop forever.
        if (rest.empty()) {
          return {Status::kNeedMore, consumed};
        }
        // The minimum is taken in 64 bits because a chunk may be longer than this input; the
        // result never exceeds rest.size(), so the cast loses nothing.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, rest.size()));
        FBody.append(rest.substr(0, take));
        FRemaining -= take;
        consumed += take;
        if (FRemaining == 0) {
          FState = State::kDataEnd;
        }
        break;
      }
      case State::kDataEnd: {
        const platform::LineReader::Step step = FDataEnd.Feed(rest);
        consumed += step.FConsumed;
        if (step.FStatus == platform::LineReader::Status::kNeedMore) {
          return {Status::kNeedMore, consumed};
        }
        if (step.FStatus == platform::LineReader::Status::kTooLong) {
          return Fail(HttpFault::kBadChunk, consumed);
        }
        FState = State::kSizeLine;
        break;
      }
      case State::kTrailer: {
        // FLines is shared with the size lines; the "0" line is complete by now, so the trailer
        // starts on a fresh line. FTrailers persists between calls, so its bounds cover the whole
        // block.
        const HeadStep step = FeedHeaderLines(rest, FLines, FTrailers);
        consumed += step.FConsumed;
        if (step.FStatus == HeadStep::Status::kNeedMore) {
          return {Status::kNeedMore, consumed};
        }
        if (step.FStatus == HeadStep::Status::kFault) {
          return Fail(HttpFault::kBadChunk, consumed);
        }
        FTrailers.Clear();
        FState = State::kDone;
        break;
      }
    }
  }
}

bool ChunkedBodyDecoder::TakeSizeLine(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < line.size() && HexValue(line[digits]) >= 0) {
    // Tested before the digit is added, so a 17th digit is refused while size still holds only 16.
    if (digits == kMaxSizeDigits) {
      FFault = HttpFault::kBadChunk;
      return false;
    }
    size = size * 16 + static_cast<std::uint64_t>(HexValue(line[digits]));
    ++digits;
  }
  if (digits == 0 || !IsExtensionPart(line.substr(digits))) {
    FFault = HttpFault::kBadChunk;
    return false;
  }
  // Subtracting avoids the wrap that adding a huge size could cause. FBody never outgrows
  // FMaxBody, since each chunk had to pass this test. With a bound of 100 and 90 bytes decoded,
  // "a" (10) fits and "b" (11) is refused.
  if (size > FMaxBody - FBody.size()) {
    FFault = HttpFault::kBodyTooLarge;
    return false;
  }
  FRemaining = size;
  // Size 0 skips kData, so that state is always entered with bytes still to take.
  FState = size == 0 ? State::kTrailer : State::kData;
  return true;
}

ChunkedBodyDecoder::Step ChunkedBodyDecoder::Fail(HttpFault fault, std::size_t consumed) {
  FFault = fault;
  FState = State::kFailed;
  return {Status::kFault, consumed};
}

}  // namespace wendlock::proxy

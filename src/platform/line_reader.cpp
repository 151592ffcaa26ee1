// LineReader: bounded splitting of a byte stream at LF.
#include "platform/line_reader.h"

namespace wendlock::platform {

LineReader::Step LineReader::Feed(std::string_view input) {
  if (FTooLong) {
    return {Status::kTooLong, 0};
  }
  if (FLineComplete) {
    FLine.clear();
    FLineComplete = false;
  }
  const std::size_t end = input.find('\n');
  const std::string_view part = input.substr(0, end);
  // While the line is open one byte more may come, a CR that the LF will drop.
  const std::size_t open_bound = FMaxLength + 1;
  if (FLine.size() + part.size() > open_bound) {
    FTooLong = true;
    return {Status::kTooLong, part.size()};
  }
  FLine.append(part);
  if (end == std::string_view::npos) {
    return {Status::kNeedMore, input.size()};
  }
  if (!FLine.empty() && FLine.back() == '\r') {
    FLine.pop_back();
  }
  if (FLine.size() > FMaxLength) {
    FTooLong = true;
    return {Status::kTooLong, end + 1};
  }
  FLineComplete = true;
  return {Status::kLine, end + 1};
}

void LineReader::Reset() {
  FLine.clear();
  FLineComplete = false;
  FTooLong = false;
}

}  // namespace wendlock::platform

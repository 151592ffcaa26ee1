// The header block reader and the Content-Length rule.
#include "proxy/http_head.h"

#include "platform/decimal.h"

namespace wendlock::proxy {
namespace {

// Keeps the reason a header line was refused, so the caller can report it; kNone means the line
// was stored.
HttpFault FaultOf(platform::HeaderList::AddResult result) {
  switch (result) {
    case platform::HeaderList::AddResult::kAdded:
      return HttpFault::kNone;
    case platform::HeaderList::AddResult::kMalformed:
      return HttpFault::kMalformedHeader;
    case platform::HeaderList::AddResult::kTooManyLines:
      return HttpFault::kTooManyHeaderLines;
    case platform::HeaderList::AddResult::kTooLarge:
      return HttpFault::kHeaderBlockTooLarge;
  }
  return HttpFault::kMalformedHeader;
}

// A Content-Length value: digits only, within the signed 64-bit range.
std::optional<std::int64_t> ReadLength(std::string_view text) {
  return platform::ParseDecimal<std::int64_t>(text);
}

}  // namespace

bool HasControlCharacter(std::string_view line, bool tab_allowed) {
  for (const char c : line) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < ' ' && !(tab_allowed && c == '\t')) || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

// A line cut off by the end of the input stays in `lines`, and finished ones in `headers`. After
// kNeedMore the caller must therefore pass the same two objects again, with only the bytes that
// follow.
HeadStep FeedHeaderLines(std::string_view input, platform::LineReader& lines,
                         platform::HeaderList& headers, bool refuse_controls) {
  std::size_t consumed = 0;
  while (true) {
    const platform::LineReader::Step step = lines.Feed(input.substr(consumed));
    consumed += step.FConsumed;
    switch (step.FStatus) {
      case platform::LineReader::Status::kNeedMore:
        return {HeadStep::Status::kNeedMore, consumed};
      case platform::LineReader::Status::kTooLong:
        return {HeadStep::Status::kFault, consumed, HttpFault::kLineTooLong};
      case platform::LineReader::Status::kLine:
        break;
    }
    // Tested before AddLine, so the empty line that ends the block is never stored as a header.
    if (lines.Line().empty()) {
      return {HeadStep::Status::kDone, consumed};
    }
    // On a fault the offending line already counts as consumed, and the lines before it remain in
    // `headers`.
    if (refuse_controls && HasControlCharacter(lines.Line(), true)) {
      return {HeadStep::Status::kFault, consumed, HttpFault::kControlCharacter};
    }
    const HttpFault fault = FaultOf(headers.AddLine(lines.Line()));
    if (fault != HttpFault::kNone) {
      return {HeadStep::Status::kFault, consumed, fault};
    }
  }
}

// Absent, present but unusable, and valid are kept apart: FValue means something only when FValid
// is set, and every early return leaves it false.
ContentLength ReadContentLength(const platform::HeaderList& headers) {
  ContentLength length;
  const auto values = headers.Values("Content-Length");
  if (values.empty()) {
    return length;
  }
  length.FPresent = true;
  const std::optional<std::int64_t> first = ReadLength(values.front());
  if (!first) {
    return length;
  }
  // Values are compared as parsed numbers. Lines of 10 and 10 give a valid 10; 10 and 12 do not,
  // nor do 10 and "abc", because a failed parse never equals `first`, which holds a number here.
  for (const std::string_view value : values) {
    if (ReadLength(value) != first) {
      return length;
    }
  }
  length.FValid = true;
  length.FValue = static_cast<std::uint64_t>(*first);
  return length;
}

}  // namespace wendlock::proxy

// Decoding a chunked request body (RFC 9112, section 7.1) into its plain bytes, so that it can
// be forwarded as HTTP/1.0 with a Content-Length. Pure; bounded in every part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/header_list.h"
#include "platform/line_reader.h"
#include "proxy/http_head.h"
#include "proxy/http_replies.h"

namespace wendlock::proxy {

// Takes the bytes of a chunked body as they arrive and keeps the decoded data.
//
// Each chunk is a size line (hexadecimal digits, then optionally blanks and ";" extensions,
// which are ignored), the data and a line end; a size of 0 ends the data, and trailer lines
// follow up to an empty line. They are read and dropped: a forwarded HTTP/1.0 request has no
// place for them. Line ends are CR LF or LF alone. The faults: kBadChunk for a break of the
// syntax, a size of more than 16 digits, or a line or trailer block beyond the bounds of
// RequestHeadParser; kBodyTooLarge as soon as a size announces more data than the bound.
//
// Not thread-safe: one decoder per body, on the connection's thread.
class ChunkedBodyDecoder final {
 public:
  enum class Status { kNeedMore, kDone, kFault };
  struct Step {
    Status FStatus;
    // Bytes of the input taken in; after kDone the rest is the client's next request.
    std::size_t FConsumed;
  };

  explicit ChunkedBodyDecoder(std::size_t max_body = kMaxBufferedBody) : FMaxBody(max_body) {}

  // Takes in bytes up to the end of the body. After kDone or kFault every call returns the
  // same status and takes in nothing.
  [[nodiscard]] Step Feed(std::string_view input);

  // The data decoded so far; all of it after kDone.
  [[nodiscard]] const std::string& Body() const { return FBody; }
  [[nodiscard]] std::string TakeBody() { return std::move(FBody); }
  [[nodiscard]] HttpFault Fault() const { return FFault; }

 private:
  enum class State { kSizeLine, kData, kDataEnd, kTrailer, kDone, kFailed };

  // Reads one size line into FRemaining and picks the next state; false on a fault.
  [[nodiscard]] bool TakeSizeLine(std::string_view line);
  [[nodiscard]] Step Fail(HttpFault fault, std::size_t consumed);

  std::size_t FMaxBody;
  State FState = State::kSizeLine;
  platform::LineReader FLines;
  // The line end after a chunk's data must be empty: a bound of zero refuses anything else.
  platform::LineReader FDataEnd{0};
  platform::HeaderList FTrailers;
  std::uint64_t FRemaining = 0;
  std::string FBody;
  HttpFault FFault = HttpFault::kNone;
};

}  // namespace wendlock::proxy

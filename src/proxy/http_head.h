// Pieces shared by the HTTP proxy's request and response parsers: the header block reader,
// the Content-Length rule and the description of how a body is framed. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/header_list.h"
#include "platform/line_reader.h"
#include "proxy/http_replies.h"

namespace wendlock::proxy {

// The most body bytes the proxy holds in memory for one message. A request or response with
// a longer Content-Length is streamed on after its headers; a chunked request body is
// de-chunked only up to this size.
inline constexpr std::size_t kMaxBufferedBody = std::size_t{1} << 20;

struct HeadStep {
  enum class Status {
    kNeedMore,  // every byte was taken in; the block goes on
    kDone,      // the empty line that ends the block was taken in
    kFault,     // FFault says why the block cannot be read
  };
  Status FStatus;
  // Bytes of the input taken in; after kDone the rest belongs to the body or the next message.
  std::size_t FConsumed;
  HttpFault FFault = HttpFault::kNone;
};

// True when `line` holds a byte below 32 or the byte 127, HTAB aside when `tab_allowed`.
[[nodiscard]] bool HasControlCharacter(std::string_view line, bool tab_allowed);

// Feeds header lines from `input` into `headers` up to and including the empty line. The
// faults: kLineTooLong, kMalformedHeader, kTooManyHeaderLines, kHeaderBlockTooLarge, and with
// `refuse_controls` kControlCharacter for a line with a control character other than HTAB.
[[nodiscard]] HeadStep FeedHeaderLines(std::string_view input, platform::LineReader& lines,
                                       platform::HeaderList& headers,
                                       bool refuse_controls = false);

// The message's Content-Length: whether it has one, and whether every Content-Length line
// holds the same decimal number (digits only, within the signed 64-bit range).
struct ContentLength {
  bool FPresent = false;
  bool FValid = false;
  std::uint64_t FValue = 0;
};
[[nodiscard]] ContentLength ReadContentLength(const platform::HeaderList& headers);

// How the body of a message ends.
struct BodyFraming {
  enum class Kind {
    kNone,        // no body
    kLength,      // exactly FLength bytes
    kChunked,     // a chunked body to decode (requests only)
    kUntilClose,  // everything until the sender closes (responses only)
  };
  Kind FKind = Kind::kNone;
  std::uint64_t FLength = 0;
  // Not kNone: the message cannot be relayed, and FKind means nothing.
  HttpFault FFault = HttpFault::kNone;
};

}  // namespace wendlock::proxy

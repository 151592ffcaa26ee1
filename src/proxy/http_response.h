// The HTTP proxy's reading of a target's response: its head, the framing of its body and
// the head relayed to the client. Pure: no descriptor is touched.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/header_list.h"
#include "platform/line_reader.h"
#include "proxy/http_head.h"
#include "proxy/http_request.h"

namespace wendlock::proxy {

struct ResponseHead {
  // The first line as received ("HTTP/1.1 200 OK").
  std::string FStatusLine;
  platform::HeaderList FHeaders;
};

// Reads the status line and header block of one response. The status line must begin with
// "HTTP/"; lines and the header block have the bounds of RequestHeadParser. Every fault is
// kBadResponseHead. One parser per response, on the connection's thread.
class ResponseHeadParser final {
 public:
  enum class Status { kNeedMore, kDone, kFault };
  struct Step {
    Status FStatus;
    // Bytes of the input taken in; after kDone the rest is the start of the body.
    std::size_t FConsumed;
  };

  // Takes in bytes up to the end of the head. After kDone or kFault every call returns the
  // same status and takes in nothing.
  [[nodiscard]] Step Feed(std::string_view input);

  // Valid after kDone; the caller may move from it.
  [[nodiscard]] ResponseHead& Response() { return FResponse; }
  [[nodiscard]] HttpFault Fault() const { return FFault; }

 private:
  enum class State { kStatusLine, kHeaderLines, kDone, kFailed };

  platform::LineReader FLines;
  State FState = State::kStatusLine;
  ResponseHead FResponse;
  HttpFault FFault = HttpFault::kNone;
};

// How the response's body is framed. A response to HEAD has none. Otherwise a
// Transfer-Encoding (which a target should never send to an HTTP/1.0 request) makes the body
// run until the target closes, whatever Content-Length says; a Content-Length must be a
// decimal number, the same in every line (kBadResponseContentLength), and gives kLength, 0
// included; without either the body runs until the target closes. After a kUntilClose body
// the client cannot tell where the body ended, so its connection must close.
[[nodiscard]] BodyFraming DecideResponseBody(const ResponseHead& response, HttpCommand command);

// The head the client receives: the status line and header lines as received, with
// Proxy-Connection set to "close" when `disconnect`, else "keep-alive", and an empty line.
// When the response has a Transfer-Encoding its Content-Length lines go, so the client cannot
// frame the body differently from the target.
[[nodiscard]] std::string RenderRelayedResponseHead(const ResponseHead& response, bool disconnect);

}  // namespace wendlock::proxy

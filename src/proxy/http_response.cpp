// The response side of the HTTP proxy: response head, body framing and the relayed head.
#include "proxy/http_response.h"

namespace wendlock::proxy {

// Reads a target's response head, decides how its body ends and writes the head for the client.
// Feed falls from one state to the next within a call, so a whole head can finish at once, and
// each failure drops through to the single fault return at the end. DecideResponseBody and
// RenderRelayedResponseHead then work on the finished head and must agree about Transfer-Encoding.
ResponseHeadParser::Step ResponseHeadParser::Feed(std::string_view input) {
  std::size_t consumed = 0;
  if (FState == State::kStatusLine) {
    const platform::LineReader::Step step = FLines.Feed(input);
    consumed = step.FConsumed;
    switch (step.FStatus) {
      case platform::LineReader::Status::kNeedMore:
        return {Status::kNeedMore, consumed};
      case platform::LineReader::Status::kTooLong:
        FState = State::kFailed;
        break;
      case platform::LineReader::Status::kLine:
        FState = FLines.Line().starts_with("HTTP/") ? State::kHeaderLines : State::kFailed;
        // Copied because reading the headers reuses the LineReader's buffer.
        FResponse.FStatusLine = FLines.Line();
        break;
    }
  }
  if (FState == State::kHeaderLines) {
    const HeadStep step = FeedHeaderLines(input.substr(consumed), FLines, FResponse.FHeaders);
    consumed += step.FConsumed;
    switch (step.FStatus) {
      case HeadStep::Status::kNeedMore:
        return {Status::kNeedMore, consumed};
      case HeadStep::Status::kFault:
        FState = State::kFailed;
        break;
      case HeadStep::Status::kDone:
        FState = State::kDone;
        break;
    }
  }
  if (FState == State::kDone) {
    return {Status::kDone, consumed};
  }
  FFault = HttpFault::kBadResponseHead;
  return {Status::kFault, consumed};
}

BodyFraming DecideResponseBody(const ResponseHead& response, HttpCommand command) {
  // A HEAD response may state the length of a body that is never sent; waiting for it would stall.
  if (command == HttpCommand::kHead) {
    return {};
  }
  // Tested before the length is read, so a malformed Content-Length beside it raises no fault.
  if (response.FHeaders.Has("Transfer-Encoding")) {
    return {BodyFraming::Kind::kUntilClose};
  }
  const ContentLength length = ReadContentLength(response.FHeaders);
  if (!length.FPresent) {
    return {BodyFraming::Kind::kUntilClose};
  }
  if (!length.FValid) {
    BodyFraming framing;
    framing.FFault = HttpFault::kBadResponseContentLength;
    return framing;
  }
  // Zero stays a kLength body, which lets the client connection remain open, unlike kUntilClose.
  return {BodyFraming::Kind::kLength, length.FValue};
}

std::string RenderRelayedResponseHead(const ResponseHead& response, bool disconnect) {
  platform::HeaderList headers = response.FHeaders;
  if (headers.Has("Transfer-Encoding")) {
    headers.Remove("Content-Length");
  }
  headers.Set("Proxy-Connection", disconnect ? "close" : "keep-alive");
  std::string head = response.FStatusLine;
  head.append("\r\n").append(headers.Render()).append("\r\n");
  return head;
}

}  // namespace wendlock::proxy

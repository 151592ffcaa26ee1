// The HTTP proxy's response side: the response head fed in every split, its refusals, the
// body framing and the head relayed to the client.
#include "proxy/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace wendlock::proxy;

// Feeds `input` in two pieces cut at `cut`; the rendered head for the client, or "fault".
std::string HeadOf(std::string_view input, std::size_t cut, std::size_t& consumed) {
  ResponseHeadParser parser;
  consumed = 0;
  // A cut of zero makes the first piece empty, and the parser must then ask for more instead of
  // failing. A cut equal to the input's size puts everything in the first piece.
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    const ResponseHeadParser::Step step = parser.Feed(piece);
    // Summed over both pieces, so the total can be compared with the size of the head wherever the
    // cut falls.
    consumed += step.FConsumed;
    if (step.FStatus == ResponseHeadParser::Status::kFault) {
      EXPECT_EQ(parser.Fault(), HttpFault::kBadResponseHead);
      return "fault";
    }
    // Leaving at once means that a cut at or after the end of the head never feeds the second
    // piece: the parser is not called again once it is done.
    if (step.FStatus == ResponseHeadParser::Status::kDone) {
      return RenderRelayedResponseHead(parser.Response(), false);
    }
  }
  // Both pieces are used up and the parser still wants bytes. The word equals neither an expected
  // head nor "fault", so the caller's comparison fails.
  return "incomplete";
}

TEST(ResponseHeadParser, ReadsAHeadSplitAtEveryOffset) {
  // The Content-Type line ends in a bare LF. The parser has to accept it, and the expected text
  // has CRLF there, so line ends are written anew when the head is rendered.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\nContent-Length: 4\r\n\r\n";
  const std::string input = head + "body";
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
      "Proxy-Connection: keep-alive\r\n\r\n";
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    std::size_t consumed = 0;
    // An assertion, not an expectation: the first bad offset ends the test instead of repeating
    // the same failure for the rest.
    ASSERT_EQ(HeadOf(input, cut, consumed), expected) << "cut at " << cut;
    EXPECT_EQ(consumed, head.size()) << "the body is left to the caller";
  }
}

TEST(ResponseHeadParser, RefusesBrokenOrOversizedHeads) {
  // The overlong status line has no line end at all, so its fault has to come from a bound on size
  // and not from parsing a finished line.
  const struct {
    const char* label;
    std::string input;
  } cases[] = {
      {"no status line", "<html>hello</html>\r\n\r\n"},
      {"empty first line", "\r\nHTTP/1.1 200 OK\r\n\r\n"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n"},
      {"malformed header", "HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n"},
      {"status line too long", "HTTP/1.1 200 " + std::string(20000, 'k')},
      {"header block too large", "HTTP/1.1 200 OK\r\n" +
                                     [] {
                                       std::string lines;
                                       for (int i = 0; i < 10; ++i) {
                                         // Each line is 12 + 10000 + 2 = 10014 bytes, so ten make
                                         // 100140. No blank line follows them, so the fault cannot
                                         // wait for the end of the head.
                                         lines += "Set-Cookie: " + std::string(10000, 'c') + "\r\n";
                                       }
                                       return lines;
                                     }()},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    EXPECT_EQ(HeadOf(c.input, c.input.size(), consumed), "fault") << c.label;
  }
}

// The head must be complete in a single Feed. The parser is local and ends with this call, so the
// response is handed back by value.
ResponseHead ResponseOf(const std::string& head) {
  ResponseHeadParser parser;
  EXPECT_EQ(parser.Feed(head).FStatus, ResponseHeadParser::Status::kDone) << head;
  return std::move(parser.Response());
}

TEST(DecideResponseBody, AppliesTheFramingRules) {
  using Kind = BodyFraming::Kind;
  // A HEAD request has no body whatever the headers say, so even an unreadable length is no fault
  // there. With Transfer-Encoding present the length of 4 is ignored, and the body runs until the
  // connection closes.
  const struct {
    const char* label;
    const char* headers;
    HttpCommand command;
    Kind kind;
    std::uint64_t length;
    HttpFault fault;
  } cases[] = {
      {"length", "Content-Length: 12\r\n", HttpCommand::kGet, Kind::kLength, 12, HttpFault::kNone},
      {"length zero", "Content-Length: 0\r\n", HttpCommand::kPost, Kind::kLength, 0,
       HttpFault::kNone},
      {"no length", "", HttpCommand::kGet, Kind::kUntilClose, 0, HttpFault::kNone},
      {"HEAD with length", "Content-Length: 12\r\n", HttpCommand::kHead, Kind::kNone, 0,
       HttpFault::kNone},
      {"HEAD with a bad length", "Content-Length: x\r\n", HttpCommand::kHead, Kind::kNone, 0,
       HttpFault::kNone},
      {"negative", "Content-Length: -3\r\n", HttpCommand::kGet, Kind::kNone, 0,
       HttpFault::kBadResponseContentLength},
      {"disagreeing", "Content-Length: 3\r\nContent-Length: 4\r\n", HttpCommand::kGet, Kind::kNone,
       0, HttpFault::kBadResponseContentLength},
      {"chunked despite HTTP/1.0", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
       HttpCommand::kGet, Kind::kUntilClose, 0, HttpFault::kNone},
  };
  for (const auto& c : cases) {
    const BodyFraming framing = DecideResponseBody(
        ResponseOf(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n"), c.command);
    EXPECT_EQ(framing.FFault, c.fault) << c.label;
    // Kind and length are compared only without a fault; in the rows that expect one, those two
    // values are fillers.
    if (c.fault == HttpFault::kNone) {
      EXPECT_EQ(framing.FKind, c.kind) << c.label;
      EXPECT_EQ(framing.FLength, c.length) << c.label;
    }
  }
}

TEST(RenderRelayedResponseHead, SetsProxyConnectionInPlace) {
  // Proxy-Connection stands before Server here and must keep that place with its new value. Where
  // the head has no such field, as in the split test, it is appended as the last one.
  const ResponseHead response =
      ResponseOf("HTTP/1.0 404 Not Found\r\nProxy-Connection: keep-alive\r\nServer: s\r\n\r\n");
  EXPECT_EQ(RenderRelayedResponseHead(response, true),
            "HTTP/1.0 404 Not Found\r\nProxy-Connection: close\r\nServer: s\r\n\r\n");
}

TEST(RenderRelayedResponseHead, DropsContentLengthBesideTransferEncoding) {
  // Two framings in one head could make the client disagree about where the body ends, so only
  // Transfer-Encoding is relayed.
  const ResponseHead response =
      ResponseOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(RenderRelayedResponseHead(response, true),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nProxy-Connection: close\r\n\r\n");
}

}  // namespace

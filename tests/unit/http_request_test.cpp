// The HTTP proxy's request side: command dispatch and request heads fed in every split, the
// bounds, the keep-alive decision, targets, body framing, the forwarded head and the replies.
#include "proxy/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/http_replies.h"

namespace {

using wendlock::platform::HeaderList;
using wendlock::platform::LineReader;
using namespace wendlock::proxy;

// What a parser reports for `input` fed in the given pieces, one entry per event:
// "400 <line>" for an unknown command, "<WORD> <target> <version>\n<headers>" for a request,
// "fault <n>" for a fault (the last entry). Every piece must be taken in whole.
std::vector<std::string> Transcript(const std::vector<std::string_view>& pieces) {
  // One parser takes the whole stream, so a line, a header block or a folded header that begins in
  // one piece has to be finished from the state kept for the next.
  RequestHeadParser parser;
  std::vector<std::string> events;
  for (std::string_view piece : pieces) {
    // A piece may hold several events, so the loop feeds what is left of it until the parser asks
    // for more. After an event that ends exactly at the end of the piece, the parser is fed an
    // empty view and has to answer kNeedMore.
    while (true) {
      const RequestHeadParser::Step step = parser.Feed(piece);
      EXPECT_LE(step.FConsumed, piece.size());
      // The count is taken off before the status is looked at, because events also consume input.
      // Without this the next turn would feed the same bytes again and report the same event
      // twice.
      piece.remove_prefix(step.FConsumed);
      switch (step.FStatus) {
        case RequestHeadParser::Status::kNeedMore:
          EXPECT_TRUE(piece.empty());
          // This leaves only the switch; the break after the switch then ends the loop for this
          // piece. The event cases use continue instead, which goes back to Feed with the
          // remainder.
          break;
        case RequestHeadParser::Status::kUnknownCommand:
          events.push_back("400 " + parser.UnknownLine());
          continue;
        case RequestHeadParser::Status::kRequest: {
          const RequestHead& request = parser.Request();
          events.push_back(std::string(CommandWord(request.FCommand)) + " " + request.FTarget +
                           " " + request.FVersion.value_or("<none>") + "\n" +
                           request.FHeaders.Render());
          continue;
        }
        case RequestHeadParser::Status::kFault:
          events.push_back("fault " + std::to_string(static_cast<int>(parser.Fault())));
          // Later pieces are not fed after a fault, which makes the fault the last entry. That the
          // parser stays failed is checked separately in StaysFailedAfterAFault.
          return events;
      }
      break;
    }
  }
  return events;
}

std::vector<std::string> TranscriptWhole(std::string_view input) { return Transcript({input}); }

// Has to build the same text as the kFault case in Transcript, since the tables compare the two as
// strings.
std::string FaultEvent(HttpFault fault) {
  return "fault " + std::to_string(static_cast<int>(fault));
}

// A byte stream and the transcript expected of it, however the stream is cut. The input is an
// owning string because the split test keeps views into it while it runs.
struct StreamCase {
  const char* label;
  std::string input;
  std::vector<std::string> events;
};

std::vector<StreamCase> ValidStreams() {
  // An unknown method does not open a header block: its line and the lines after it are reported
  // one by one until a known command word starts a line. So PUT gives two 400 events, one for its
  // Host line, and the empty line after them gives none. A tab or space before GET is enough to
  // make the line unknown. In the folded case the line break and the blank after it become one
  // space, so "one\r\n two" reads "one two".
  return {
      {"plain GET",
       "GET http://h/a?b=1#frag HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n",
       {"GET http://h/a?b=1#frag HTTP/1.1\nHost: h\r\nAccept: */*\r\n"}},
      {"lower-case method, bare LF, no headers",
       "get http://h HTTP/1.0\n\n",
       {"GET http://h HTTP/1.0\n"}},
      {"runs of blanks, no version",
       "POST   http://h/x  \r\nContent-Length: 5\r\n\r\n",
       {"POST http://h/x <none>\nContent-Length: 5\r\n"}},
      {"empty lines before, two requests",
       "\r\n\r\nHEAD http://h/ HTTP/1.1\r\n\r\nCONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
       {"HEAD http://h/ HTTP/1.1\n", "CONNECT h:443 HTTP/1.1\nHost: h:443\r\n"}},
      {"unknown method and its headers",
       "PUT http://h/ HTTP/1.1\r\nHost: h\r\n\r\nGET http://h/ HTTP/1.1\r\n\r\n",
       {"400 PUT http://h/ HTTP/1.1", "400 Host: h", "GET http://h/ HTTP/1.1\n"}},
      {"command word must end at a blank",
       "GETX http://h/ HTTP/1.1\r\n\tGET x\r\n GET x\r\n",
       {"400 GETX http://h/ HTTP/1.1", "400 \tGET x", "400  GET x"}},
      {"folded header",
       "GET http://h/ HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n",
       {"GET http://h/ HTTP/1.1\nX-A: one two\r\n"}},
  };
}

TEST(RequestHeadParser, ReadsValidStreamsWhole) {
  for (const StreamCase& c : ValidStreams()) {
    EXPECT_EQ(TranscriptWhole(c.input), c.events) << c.label;
  }
}

TEST(RequestHeadParser, ReadsValidStreamsSplitAtEveryOffset) {
  for (const StreamCase& c : ValidStreams()) {
    const std::string_view input = c.input;
    // The bound is inclusive, so the first and the last cut give an empty piece at one end. In
    // between, the cut also falls inside each CR LF pair and, in the folded case, just before the
    // blank that decides whether the header goes on.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      ASSERT_EQ(Transcript({input.substr(0, cut), input.substr(cut)}), c.events)
          << c.label << ", cut at " << cut;
    }
    // Single bytes are the hardest split: no line arrives complete, and each event has to come on
    // the byte that settles it.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) {
      bytes.push_back(input.substr(i, 1));
    }
    EXPECT_EQ(Transcript(bytes), c.events) << c.label << ", byte by byte";
  }
}

TEST(RequestHeadParser, LeavesTheBytesAfterTheHeadToTheCaller) {
  RequestHeadParser parser;
  const std::string head = "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  // The input goes on with a five-byte body and the start of another request. FConsumed has to
  // stop at the empty line, because the caller needs the offset where the body begins; the parser
  // knows Content-Length but does not skip the body. The fed string is a temporary that is gone
  // after this statement, so the request read below must hold its own copy of the text.
  const RequestHeadParser::Step step = parser.Feed(head + "hello" + "GET ");
  EXPECT_EQ(step.FStatus, RequestHeadParser::Status::kRequest);
  EXPECT_EQ(step.FConsumed, head.size());
  EXPECT_EQ(parser.Request().FHeaders.Value("content-length"), "5");
}

TEST(RequestHeadParser, RefusesWhatItCannotRead) {
  // "GET " takes four bytes, so this target makes a request line of exactly kDefaultMaxLength. It
  // is accepted with CR LF behind it, which shows that the line ending does not count towards the
  // bound; one more byte is refused.
  const std::string at_bound(LineReader::kDefaultMaxLength - 4, 'a');
  // The 20000 bytes without a line feed have to fail at once, or a peer that never ends its line
  // could make the buffer grow without limit. The long header line is "X: " plus 16382 bytes,
  // 16385 in all. Both lengths are written out, so raising kDefaultMaxLength to them or beyond
  // would break these cases.
  const struct {
    const char* label;
    std::string input;
    std::vector<std::string> events;
  } cases[] = {
      {"request line at the bound",
       "GET " + at_bound + "\r\n\r\n",
       {"GET " + at_bound + " <none>\n"}},
      {"request line one byte too long",
       "GET " + at_bound + "x\r\n",
       {FaultEvent(HttpFault::kLineTooLong)}},
      {"unknown line too long, no line feed yet",
       std::string(20000, 'x'),
       {FaultEvent(HttpFault::kLineTooLong)}},
      {"header line too long",
       "GET http://h/ HTTP/1.1\r\nX: " + std::string(16382, 'v') + "\r\n",
       {FaultEvent(HttpFault::kLineTooLong)}},
      {"no target", "GET\r\nHost: h\r\n\r\n", {FaultEvent(HttpFault::kMissingTarget)}},
      {"blanks only after the word", "CONNECT   \r\n", {FaultEvent(HttpFault::kMissingTarget)}},
      {"malformed header",
       "GET http://h/ HTTP/1.1\r\nContent-Length : 5\r\n\r\n",
       {FaultEvent(HttpFault::kMalformedHeader)}},
      {"continuation first",
       "GET http://h/ HTTP/1.1\r\n folded\r\n\r\n",
       {FaultEvent(HttpFault::kMalformedHeader)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TranscriptWhole(c.input), c.events) << c.label;
  }
}

// A request line or header line with a control character would carry it to the target
// (a bare CR splits the forwarded request), so the request is refused before anything is
// connected. HTAB stays allowed in header values; lines of unknown methods keep their echo.
TEST(RequestHeadParser, RefusesControlCharactersInRequestAndHeaderLines) {
  using namespace std::string_literals;
  const std::string refused = FaultEvent(HttpFault::kControlCharacter);
  const struct {
    const char* label;
    // Inputs that contain a NUL use the s suffix. Without it the string would be built from a
    // plain character pointer and end at the NUL, and the case would test a truncated request
    // instead.
    std::string input;
    std::vector<std::string> events;
  } cases[] = {
      {"bare CR in the request line",
       "GET http://h/a\rX-Evil: injected HTTP/1.1\r\n\r\n",
       {refused}},
      {"NUL in the target", "GET http://h/\0a HTTP/1.1\r\n\r\n"s, {refused}},
      {"HTAB in the request line", "CONNECT h:443\tHTTP/1.1\r\n\r\n", {refused}},
      {"DEL in the version", "HEAD http://h/ HTTP/1.1\x7f\r\n\r\n", {refused}},
      {"bare CR in a header value",
       "GET http://h/ HTTP/1.1\r\nX-A: a\rX-Evil: b\r\n\r\n",
       {refused}},
      {"NUL in a header value", "GET http://h/ HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, {refused}},
      {"vertical tab in a header name", "GET http://h/ HTTP/1.1\r\nX\v: a\r\n\r\n", {refused}},
      {"escape in a folded line",
       "GET http://h/ HTTP/1.1\r\nX-A: a\r\n \x1b[2J\r\n\r\n",
       {refused}},
      {"HTAB in header values is allowed",
       "GET http://h/ HTTP/1.1\r\nX-A: a\tb\r\n\r\n",
       {"GET http://h/ HTTP/1.1\nX-A: a\tb\r\n"}},
      {"an unknown method is still echoed",
       "PUT http://h/\rx HTTP/1.1\r\n",
       {"400 PUT http://h/\rx HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TranscriptWhole(c.input), c.events) << c.label;
  }
}

TEST(RequestHeadParser, RefusesOversizedHeaderBlocks) {
  std::string many = "GET http://h/ HTTP/1.1\r\n";
  // The inclusive bound writes one header more than the limit. The names differ, so the fault
  // comes from the number of lines and not from a repeated name.
  for (std::size_t i = 0; i <= HeaderList::kDefaultMaxLines; ++i) {
    many += "X-" + std::to_string(i) + ": v\r\n";
  }
  EXPECT_EQ(TranscriptWhole(many + "\r\n"),
            std::vector<std::string>{FaultEvent(HttpFault::kTooManyHeaderLines)});

  std::string large = "GET http://h/ HTTP/1.1\r\n";
  // Each line is 10007 bytes without its ending, short enough to pass the line bound, and ten
  // lines are few enough to pass the count. Only their sum, about 100 kB, is left to cause the
  // fault.
  for (int i = 0; i < 10; ++i) {
    large += "X-Big: " + std::string(10000, 'v') + "\r\n";
  }
  EXPECT_EQ(TranscriptWhole(large + "\r\n"),
            std::vector<std::string>{FaultEvent(HttpFault::kHeaderBlockTooLarge)});
}

TEST(RequestHeadParser, StaysFailedAfterAFault) {
  RequestHeadParser parser;
  EXPECT_EQ(parser.Feed("GET\r\n").FStatus, RequestHeadParser::Status::kFault);
  // The second input is a valid request on purpose. After a fault the parser can't tell where the
  // next request would start, so it must not pick up again; zero consumed bytes show that it did
  // not even look at the input.
  const RequestHeadParser::Step step = parser.Feed("GET http://h/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(step.FStatus, RequestHeadParser::Status::kFault);
  EXPECT_EQ(step.FConsumed, 0u);
}

TEST(IsHTTP11OrLater, ReadsMajorAndMinorNumbers) {
  // The parts are compared as whole numbers, not as a decimal fraction: 1.10 has minor 10 and
  // counts as later than 1.1. A missing minor is no obstacle for major 2, but leaves HTTP/1 below
  // 1.1. The prefix is matched without regard to case.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1", true},  {"HTTP/2", true},     {"HTTP/2.0", true},  {"HTTP/1.10", true},
      {"http/1.1", true},  {"HTTP/1.0", false},  {"HTTP/0.9", false}, {"HTTP/1", false},
      {"HTTP/", false},    {"HTTP", false},      {"1.1", false},      {"HTTP/x.y", false},
      {"HTTP/1.x", false}, {"HTTP/ 1.1", false}, {"", false},         {"X/3/4", false},
  };
  for (const auto& [version, later] : cases) {
    EXPECT_EQ(IsHTTP11OrLater(version), later) << version;
  }
}

TEST(IsHTTP11OrLater, TakesAnyDecimalWithin32BitsHoweverManyDigits) {
  // Leading zeros are fine in any number, but the value has to fit a signed 32-bit integer:
  // 2147483647 passes and 2147483648 does not. 4294967298 is 2^32 + 2 and 4294967297 is 2^32 + 1,
  // so arithmetic that wraps would read them as 2 and 1 and wrongly answer true. Signs, blanks and
  // trailing characters make the version unreadable, which counts as not later.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/0000000001.1", true},  {"HTTP/1.0000000001", true},   {"HTTP/2147483647.0", true},
      {"HTTP/2147483648.0", false}, {"HTTP/1.99999999999", false}, {"HTTP/4294967298.0", false},
      {"HTTP/1.4294967297", false}, {"HTTP/1.007", true},          {"HTTP/+2", false},
      {"HTTP/1.+1", false},         {"HTTP/-0.1", false},          {"HTTP/1.-0", false},
      {"HTTP/1. 1", false},         {"HTTP/1.1 ", false},          {"HTTP/1.1a", false},
      {"HTTP/2x", false},
  };
  for (const auto& [version, later] : cases) {
    EXPECT_EQ(IsHTTP11OrLater(version), later) << version;
  }
}

// Parses one complete head for the tests of the later stages, so that they work on what the parser
// really produces and not on a request filled in by hand.
RequestHead RequestOf(const std::string& head) {
  RequestHeadParser parser;
  const RequestHeadParser::Step step = parser.Feed(head);
  // A failed expectation does not leave the function, so the head is printed here to show which
  // input caused the odd results that may follow.
  EXPECT_EQ(step.FStatus, RequestHeadParser::Status::kRequest) << head;
  // The parser is local to this function, so the request is moved out and returned by value.
  return std::move(parser.Request());
}

TEST(DecideKeepAlive, FollowsProxyConnectionThenConnectionByVersion) {
  // The whole header value is compared, not its list items. "close, Upgrade" therefore matches
  // neither word and the version decides: keep on 1.1, disconnect on 1.0. An empty
  // Proxy-Connection counts as absent and lets Connection speak, while "close, x" in it matches
  // nothing and leaves the 1.1 default. With Proxy-Connection: keep-alive a request needs no
  // version.
  const struct {
    const char* request_line;
    const char* headers;
    bool disconnect;
  } cases[] = {
      {"GET http://h/ HTTP/1.1", "", false},
      {"GET http://h/ HTTP/1.0", "", true},
      {"GET http://h/ HTTP/1.1", "Connection: CLOSE\r\n", true},
      {"GET http://h/ HTTP/1.0", "Connection: Keep-Alive\r\n", false},
      {"GET http://h/ HTTP/1.1", "Connection: close, Upgrade\r\n", false},
      {"GET http://h/ HTTP/1.0", "Connection: close, Upgrade\r\n", true},
      {"GET http://h/ HTTP/1.1", "Proxy-Connection: close\r\nConnection: keep-alive\r\n", true},
      {"GET http://h/ HTTP/1.0", "Proxy-Connection: keep-alive\r\n", false},
      {"GET http://h/ HTTP/1.0", "Proxy-Connection: \r\nConnection: keep-alive\r\n", false},
      {"GET http://h/ HTTP/1.1", "Proxy-Connection: close, x\r\n", false},
      {"GET http://h/", "Proxy-Connection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    // Each headers string brings its own line endings, so the last CR LF is the empty line that
    // ends the head, also when there are no headers.
    const RequestHead request =
        RequestOf(std::string(c.request_line) + "\r\n" + c.headers + "\r\n");
    const KeepAliveDecision decision = DecideKeepAlive(request);
    EXPECT_EQ(decision.FFault, HttpFault::kNone) << c.request_line << " / " << c.headers;
    EXPECT_EQ(decision.FDisconnect, c.disconnect) << c.request_line << " / " << c.headers;
  }
}

TEST(DecideKeepAlive, NeedsTheVersionWithoutProxyConnection) {
  // With neither header present only the version could decide, and it is missing, so this is a
  // fault and not a default. FDisconnect is set as well, so a caller that reads only that field
  // still closes.
  const KeepAliveDecision decision = DecideKeepAlive(RequestOf("GET http://h/\r\n\r\n"));
  EXPECT_EQ(decision.FFault, HttpFault::kMissingVersion);
  EXPECT_TRUE(decision.FDisconnect);
}

TEST(ResolvePassThroughTarget, PicksHostPortAndDocument) {
  // A port that can't be read is not a fault; the scheme's default takes its place. At most five
  // digits are read, so 00081 is 81 but 000081 falls back to 80. 65617 is 65536 + 81 and would
  // turn into 81 if it were cut to 16 bits. Port 0 is a readable number and is kept. The fragment
  // is dropped from the document, and so is a question mark with nothing after it.
  const struct {
    const char* target;
    const char* host;
    std::uint16_t port;
    const char* document;
  } cases[] = {
      {"http://h/a?b=1#frag", "h", 80, "/a?b=1"},
      {"http://h", "h", 80, "/"},
      {"https://h/", "h", 443, "/"},
      {"HTTP://h/x/y", "h", 80, "/x/y"},
      {"ftp://h:21/", "h", 21, "/"},
      {"http://h:8080/p?q", "h", 8080, "/p?q"},
      {"http://h:x/", "h", 80, "/"},
      {"http://h:70000/", "h", 80, "/"},
      {"http://h:-1/", "h", 80, "/"},
      {"https://h:0/", "h", 0, "/"},
      {"http://[::1]:81/i", "::1", 81, "/i"},
      {"http://h/a?", "h", 80, "/a"},
      {"http://h:081/", "h", 81, "/"},
      {"http://h:00081/", "h", 81, "/"},
      {"http://h:000081/", "h", 80, "/"},
      {"http://h:+81/", "h", 80, "/"},
      {"http://h:-0/", "h", 80, "/"},
      {"http://h: 81/", "h", 80, "/"},
      {"http://h:81a/", "h", 80, "/"},
      {"http://h:65535/", "h", 65535, "/"},
      {"http://h:65617/", "h", 80, "/"},
  };
  for (const auto& c : cases) {
    const PassThroughTarget target = ResolvePassThroughTarget(c.target);
    EXPECT_EQ(target.FFault, HttpFault::kNone) << c.target;
    EXPECT_EQ(target.FHost, c.host) << c.target;
    EXPECT_EQ(target.FPort, c.port) << c.target;
    EXPECT_EQ(target.FDocument, c.document) << c.target;
  }
  // The host is returned without its brackets, so the flag tells the caller which kind of address
  // it has.
  EXPECT_TRUE(ResolvePassThroughTarget("http://[::1]/").FIsIPv6);
}

TEST(ResolvePassThroughTarget, RefusesAnUnknownProtocolWithoutPort) {
  // ftp passes in the table above only because its target names port 21; without a port there is
  // no default to fall back on. "h:8080" is refused here although ParseConnectTarget takes that
  // form, so the two kinds of target can't be exchanged.
  for (const char* target : {"ftp://h/", "/x", "h:8080", "gopher://h", ""}) {
    EXPECT_EQ(ResolvePassThroughTarget(target).FFault, HttpFault::kUnknownProtocol) << target;
  }
  // The wording is fixed as well as the code, so changing the message text breaks this test.
  EXPECT_EQ(FaultMessage(HttpFault::kUnknownProtocol), "Unknown Protocol");
}

TEST(ParseConnectTarget, SplitsAtTheFirstColon) {
  // Everything after the first colon is the port text, so "h:1:2" tries to read "1:2", fails and
  // gets 443. An IPv6 address needs brackets: in a bare "::1" the first colon is at offset 0,
  // which leaves the host empty. Text after the bracket that is no port, as in "[::1]x", is
  // ignored. 4294967377 is 2^32 + 81 and must not wrap to port 81.
  const struct {
    const char* target;
    const char* host;
    std::uint16_t port;
    bool is_ipv6;
  } cases[] = {
      {"h:8443", "h", 8443, false},      {"h", "h", 443, false},
      {"h:x", "h", 443, false},          {"h:", "h", 443, false},
      {"h:1:2", "h", 443, false},        {"h:65536", "h", 443, false},
      {"[::1]:8443", "::1", 8443, true}, {"[2001:db8::1]", "2001:db8::1", 443, true},
      {"[::1]x", "::1", 443, true},      {"::1", "", 443, false},
      {"h:08443", "h", 8443, false},     {"h:008443", "h", 443, false},
      {"h:+8443", "h", 443, false},      {"h:-0", "h", 443, false},
      {"h: 8443", "h", 443, false},      {"h:8443 ", "h", 443, false},
      {"h:8443a", "h", 443, false},      {"h:65535", "h", 65535, false},
      {"h:4294967377", "h", 443, false},
  };
  for (const auto& c : cases) {
    const ConnectTarget target = ParseConnectTarget(c.target);
    EXPECT_EQ(target.FHost, c.host) << c.target;
    EXPECT_EQ(target.FPort, c.port) << c.target;
    EXPECT_EQ(target.FIsIPv6, c.is_ipv6) << c.target;
  }
}

TEST(DecideRequestBody, AppliesTheFramingRules) {
  using Kind = BodyFraming::Kind;
  // Whatever leaves the end of the body in doubt is refused, since the proxy and the target could
  // otherwise disagree on where the next request starts. Equal repeated lengths are accepted,
  // different ones are not, and chunked together with a length is a conflict. The largest length
  // is 2^63 - 1; 18446744073709551621 is 2^64 + 5 and would wrap to 5. A zero length gives kNone,
  // so there is no kLength with nothing to read. A missing version is treated like HTTP/1.0, where
  // chunked is not allowed.
  const struct {
    const char* label;
    const char* request_line;
    const char* headers;
    Kind kind;
    std::uint64_t length;
    HttpFault fault;
  } cases[] = {
      {"no header", "POST http://h/ HTTP/1.1", "", Kind::kNone, 0, HttpFault::kNone},
      {"length", "POST http://h/ HTTP/1.1", "Content-Length: 5\r\n", Kind::kLength, 5,
       HttpFault::kNone},
      {"length zero", "POST http://h/ HTTP/1.1", "Content-Length: 0\r\n", Kind::kNone, 0,
       HttpFault::kNone},
      {"same length twice", "POST http://h/ HTTP/1.1", "Content-Length: 7\r\ncontent-length: 7\r\n",
       Kind::kLength, 7, HttpFault::kNone},
      {"largest length", "POST http://h/ HTTP/1.1", "Content-Length: 9223372036854775807\r\n",
       Kind::kLength, 9223372036854775807u, HttpFault::kNone},
      {"negative", "POST http://h/ HTTP/1.1", "Content-Length: -1\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"not a number", "POST http://h/ HTTP/1.1", "Content-Length: five\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"plus sign", "POST http://h/ HTTP/1.1", "Content-Length: +5\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"list", "POST http://h/ HTTP/1.1", "Content-Length: 5, 5\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"empty", "POST http://h/ HTTP/1.1", "Content-Length:\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"overflow", "POST http://h/ HTTP/1.1", "Content-Length: 9223372036854775808\r\n",
       Kind::kNone, 0, HttpFault::kBadContentLength},
      {"past 64 bits", "POST http://h/ HTTP/1.1", "Content-Length: 18446744073709551621\r\n",
       Kind::kNone, 0, HttpFault::kBadContentLength},
      {"leading zeros", "POST http://h/ HTTP/1.1", "Content-Length: 007\r\n", Kind::kLength, 7,
       HttpFault::kNone},
      {"minus zero", "POST http://h/ HTTP/1.1", "Content-Length: -0\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"trailing letter", "POST http://h/ HTTP/1.1", "Content-Length: 5x\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"blank inside", "POST http://h/ HTTP/1.1", "Content-Length: 5 5\r\n", Kind::kNone, 0,
       HttpFault::kBadContentLength},
      {"two lengths disagree", "POST http://h/ HTTP/1.1",
       "Content-Length: 5\r\nContent-Length: 6\r\n", Kind::kNone, 0, HttpFault::kBadContentLength},
      {"chunked", "POST http://h/ HTTP/1.1", "Transfer-Encoding: Chunked \r\n", Kind::kChunked, 0,
       HttpFault::kNone},
      {"chunked and length", "POST http://h/ HTTP/1.1",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", Kind::kNone, 0,
       HttpFault::kConflictingFraming},
      {"chunked on HTTP/1.0", "POST http://h/ HTTP/1.0", "Transfer-Encoding: chunked\r\n",
       Kind::kNone, 0, HttpFault::kTransferEncodingOnHttp10},
      {"chunked without version", "POST http://h/",
       "Transfer-Encoding: chunked\r\nProxy-Connection: close\r\n", Kind::kNone, 0,
       HttpFault::kTransferEncodingOnHttp10},
      {"gzip then chunked", "POST http://h/ HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n",
       Kind::kNone, 0, HttpFault::kUnsupportedTransferCoding},
      {"chunked in two lines", "POST http://h/ HTTP/1.1",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Kind::kNone, 0,
       HttpFault::kUnsupportedTransferCoding},
      {"identity", "POST http://h/ HTTP/1.1", "Transfer-Encoding: identity\r\n", Kind::kNone, 0,
       HttpFault::kUnsupportedTransferCoding},
      {"empty coding", "POST http://h/ HTTP/1.1", "Transfer-Encoding:\r\n", Kind::kNone, 0,
       HttpFault::kUnsupportedTransferCoding},
  };
  for (const auto& c : cases) {
    const BodyFraming framing =
        DecideRequestBody(RequestOf(std::string(c.request_line) + "\r\n" + c.headers + "\r\n"));
    EXPECT_EQ(framing.FFault, c.fault) << c.label;
    // Kind and length count only when there is no fault. In the rows with a fault, kNone and 0
    // just fill the columns and are not compared.
    if (c.fault == HttpFault::kNone) {
      EXPECT_EQ(framing.FKind, c.kind) << c.label;
      EXPECT_EQ(framing.FLength, c.length) << c.label;
    }
  }
}

TEST(RenderForwardedRequestHead, RewritesTheHeadForHttp10) {
  // The proxy's own credentials must not reach the target, so both Proxy-Authorization lines go,
  // whatever their case. The Connection line keeps its place among the headers but is written anew
  // with close, in the standard spelling. The method comes out in upper case although it was sent
  // in lower case.
  const RequestHead request = RequestOf(
      "get http://h/a?b=1#f HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic dTpw\r\n"
      "connection: keep-alive\r\nProxy-Connection: keep-alive\r\n"
      "proxy-authorization: Basic eDp5\r\n\r\n");
  EXPECT_EQ(
      RenderForwardedRequestHead(request, ResolvePassThroughTarget(request.FTarget).FDocument),
      "GET /a?b=1 HTTP/1.0\r\n"
      "Host: h\r\n"
      "Connection: close\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "\r\n");
}

TEST(RenderForwardedRequestHead, AppendsConnectionCloseWhenAbsent) {
  // With no Connection header to replace, the line goes after the existing headers. No body length
  // is passed here, and no Content-Length is written.
  const RequestHead request = RequestOf("HEAD http://h HTTP/1.0\r\nHost: h\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(RenderForwardedRequestHead(request, "/"),
            "HEAD / HTTP/1.0\r\nHost: h\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(RenderForwardedRequestHead, GivesADechunkedBodyItsLength) {
  // HTTP/1.0 has no chunked coding, so the Transfer-Encoding line has to go and the size of the
  // decoded body takes its place. The length stands in the head, so the caller must have the whole
  // body decoded before it can send this.
  const RequestHead request =
      RequestOf("POST http://h/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n");
  EXPECT_EQ(RenderForwardedRequestHead(request, "/up", 11),
            "POST /up HTTP/1.0\r\nHost: h\r\nConnection: close\r\nContent-Length: 11\r\n\r\n");
}

}  // namespace

// ChunkedBodyDecoder: valid bodies fed in every split, extensions, trailers, the bytes after
// the body, and the refusals of broken or oversized bodies.
#include "proxy/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wendlock::proxy::ChunkedBodyDecoder;
using wendlock::proxy::HttpFault;
using Status = ChunkedBodyDecoder::Status;

// The body is the decoder's content when feeding stopped, and consumed is the sum over the pieces
// fed, not just the last one.
struct Outcome {
  Status status;
  std::string body;
  std::size_t consumed;
};

// Feeds the pieces in turn until the decoder finishes or fails.
Outcome Decode(const std::vector<std::string_view>& pieces,
               std::size_t max_body = wendlock::proxy::kMaxBufferedBody) {
  ChunkedBodyDecoder decoder(max_body);
  std::size_t consumed = 0;
  for (const std::string_view piece : pieces) {
    const ChunkedBodyDecoder::Step step = decoder.Feed(piece);
    consumed += step.FConsumed;
    if (step.FStatus != Status::kNeedMore) {
      return {step.FStatus, decoder.Body(), consumed};
    }
    // While the decoder asks for more it must have taken the whole piece, so a caller never has to
    // feed a remainder again.
    EXPECT_EQ(step.FConsumed, piece.size());
  }
  return {Status::kNeedMore, decoder.Body(), consumed};
}

// In the last case the size 4 makes the first CR LF CR LF plain data, so a decoder that looked for
// line ends instead of counting bytes would fail.
const struct {
  const char* label;
  std::string input;
  std::string body;
} kValidBodies[] = {
    {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
    {"hex sizes in both cases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
     "0123456789abcdefghijk"},
    {"extensions and blanks", "3 ;name=value\r\nabc\r\n0;last\r\n\r\n", "abc"},
    {"trailers", "2\r\nhi\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n", "hi"},
    {"bare line feeds", "4\nwiki\n0\n\n", "wiki"},
    {"leading zeros", "0004\r\ndata\r\n000\r\n\r\n", "data"},
    {"empty body", "0\r\n\r\n", ""},
    {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
};

TEST(ChunkedBodyDecoder, DecodesValidBodiesSplitAtEveryOffset) {
  for (const auto& c : kValidBodies) {
    const std::string_view input = c.input;
    // Both ends are included. At 0 the first piece is empty and must give kNeedMore; at the full
    // size the body is done before the empty second piece is fed.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      const Outcome outcome = Decode({input.substr(0, cut), input.substr(cut)});
      ASSERT_EQ(outcome.status, Status::kDone) << c.label << ", cut at " << cut;
      EXPECT_EQ(outcome.body, c.body) << c.label << ", cut at " << cut;
      EXPECT_EQ(outcome.consumed, input.size()) << c.label << ", cut at " << cut;
    }
  }
}

TEST(ChunkedBodyDecoder, LeavesTheNextRequestToTheCaller) {
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  // The view refers to a temporary string that lives until the end of this statement. That is long
  // enough, as the outcome holds its own copy of the body.
  const Outcome outcome = Decode({body + "GET http://h/ HTTP/1.1\r\n"});
  EXPECT_EQ(outcome.status, Status::kDone);
  EXPECT_EQ(outcome.consumed, body.size());

  ChunkedBodyDecoder decoder;
  ASSERT_EQ(decoder.Feed(body).FStatus, Status::kDone);
  EXPECT_EQ(decoder.Feed("more").FConsumed, 0u) << "a finished decoder takes nothing";
  EXPECT_EQ(decoder.TakeBody(), "abc");
}

TEST(ChunkedBodyDecoder, RefusesBrokenBodies) {
  const struct {
    const char* label;
    std::string input;
  } cases[] = {
      {"no size", "\r\nabc\r\n0\r\n\r\n"},
      {"not hexadecimal", "g\r\nabc\r\n0\r\n\r\n"},
      {"signed size", "-3\r\nabc\r\n0\r\n\r\n"},
      {"text after the size", "3 x\r\nabc\r\n0\r\n\r\n"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n"},
      {"seventeen digits", "00000000000000003\r\nabc\r\n0\r\n\r\n"},
      {"size line too long", "3;" + std::string(20000, 'e') + "\r\n"},
      {"malformed trailer", "0\r\nnot a trailer\r\n\r\n"},
  };
  // The seventeen digits have the value 3, so it is their number that is refused. In "abcd" with
  // size 3, the d stands where the line end must come.
  for (const auto& c : cases) {
    ChunkedBodyDecoder decoder;
    EXPECT_EQ(decoder.Feed(c.input).FStatus, Status::kFault) << c.label;
    EXPECT_EQ(decoder.Fault(), HttpFault::kBadChunk) << c.label;
  }
}

TEST(ChunkedBodyDecoder, RefusesABodyBeyondItsBoundBeforeReadingIt) {
  // The size line alone is enough: no data of the oversized chunk need arrive.
  ChunkedBodyDecoder decoder(10);
  // The second size brings the total to 6 + 5 = 11, one over the bound of 10, and its data is
  // never sent.
  EXPECT_EQ(decoder.Feed("6\r\nabcdef\r\n5\r\n").FStatus, Status::kFault);
  EXPECT_EQ(decoder.Fault(), HttpFault::kBodyTooLarge);

  EXPECT_EQ(Decode({"6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n"}, 10).body, "abcdefghij")
      << "exactly the bound is fine";
  ChunkedBodyDecoder huge;
  // Sixteen digits are still a well-formed size, here the largest 64-bit value, so the fault is
  // the body's size and not a bad chunk.
  EXPECT_EQ(huge.Feed("ffffffffffffffff\r\n").FStatus, Status::kFault);
  EXPECT_EQ(huge.Fault(), HttpFault::kBodyTooLarge);
}

}  // namespace

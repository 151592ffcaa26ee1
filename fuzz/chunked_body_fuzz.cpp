// libFuzzer target for the chunked request body decoder. A body must decode the same whole and
// fed in pieces, never hold more than its bound, stop where the body ends and stay put after
// its end; and a body encoded in chunks of any sizes must decode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "proxy/chunked_body.h"

namespace {

using wendlock::fuzz::FuzzInput;
using wendlock::fuzz::Require;
using wendlock::proxy::ChunkedBodyDecoder;
using wendlock::proxy::HttpFault;
using Status = ChunkedBodyDecoder::Status;

struct Outcome {
  Status FStatus = Status::kNeedMore;
  std::size_t FConsumed = 0;
  std::string FBody;
  HttpFault FFault = HttpFault::kNone;
  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in pieces of `piece` bytes until the decoder is done or has failed.
Outcome Decode(std::string_view stream, std::size_t piece, std::size_t bound) {
  ChunkedBodyDecoder decoder(bound);
  Outcome outcome;
  while (outcome.FStatus == Status::kNeedMore && outcome.FConsumed < stream.size()) {
    const std::string_view chunk = stream.substr(outcome.FConsumed, piece);
    const ChunkedBodyDecoder::Step step = decoder.Feed(chunk);
    Require(step.FConsumed <= chunk.size());
    Require(step.FStatus != Status::kNeedMore || step.FConsumed == chunk.size());
    Require(decoder.Body().size() <= bound);
    outcome.FConsumed += step.FConsumed;
    outcome.FStatus = step.FStatus;
  }
  if (outcome.FStatus != Status::kNeedMore) {
    // Done or failed is final: nothing more is taken in.
    const ChunkedBodyDecoder::Step again = decoder.Feed("0\r\n\r\n");
    Require(again.FStatus == outcome.FStatus && again.FConsumed == 0);
  }
  Require((outcome.FStatus == Status::kFault) == (decoder.Fault() != HttpFault::kNone));
  outcome.FFault = decoder.Fault();
  outcome.FBody = decoder.Body();
  if (outcome.FStatus == Status::kFault) {
    // How far into the stream a fault is noticed depends on the pieces; the connection ends
    // there, so only the fault itself must agree.
    outcome.FConsumed = 0;
  }
  return outcome;
}

// `body` as chunks whose sizes come from `sizes` (cycled), with extensions and LF-only line
// ends now and then, and a trailer.
std::string Encode(std::string_view body, std::string_view sizes) {
  std::string encoded;
  std::size_t position = 0;
  std::size_t turn = 0;
  while (position < body.size()) {
    const auto control = static_cast<std::uint8_t>(sizes.empty() ? 0 : sizes[turn % sizes.size()]);
    ++turn;
    const std::size_t length = std::min<std::size_t>(1 + control % 32, body.size() - position);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, (control & 0x80) != 0 ? "%zX ;ext=1" : "%zx",
                  length);
    const char* line_end = (control & 0x40) != 0 ? "\n" : "\r\n";
    encoded.append(size_line)
        .append(line_end)
        .append(body.substr(position, length))
        .append(line_end);
    position += length;
  }
  encoded.append("0\r\nTrailer: x\r\n\r\n");
  return encoded;
}

}  // namespace

// Input: a control byte (bit 0: a small bound, bits 1-7: the piece size), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t control = input.TakeByte();
  const std::size_t bound = (control & 1) != 0 ? 64 : wendlock::proxy::kMaxBufferedBody;
  const std::size_t piece = 1 + (control >> 1);
  const std::string_view stream = input.Rest();

  const Outcome whole = Decode(stream, stream.size() + 1, bound);
  Require(whole == Decode(stream, piece, bound));
  Require(whole == Decode(stream, 1, bound));

  // The stream's bytes as a body must come back out of their chunked form.
  const std::string_view body = stream.substr(0, 512);
  const std::string encoded = Encode(body, stream.substr(body.size() / 2));
  const Outcome round = Decode(encoded, piece, wendlock::proxy::kMaxBufferedBody);
  Require(round.FStatus == Status::kDone && round.FConsumed == encoded.size() &&
          round.FBody == body);
  return 0;
}

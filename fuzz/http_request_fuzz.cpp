// libFuzzer target for the HTTP proxy's parsers of client and target bytes: request heads,
// targets, body framing, chunked bodies, proxy credentials and response heads. Besides the
// sanitizers it checks that a stream parses the same whole and cut into pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/chunked_body.h"
#include "proxy/http_request.h"
#include "proxy/http_response.h"
#include "proxy/proxy_authorization.h"

namespace {

using namespace wendlock::proxy;

// A small bound, so that the fuzzer reaches the too-large paths too.
constexpr std::size_t kFuzzBodyBound = 4096;

void Require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// Everything a connection thread would derive from one request; appended to `log`.
void Examine(RequestHead& request, std::string& log) {
  log += CommandWord(request.FCommand);
  log += ' ';
  if (request.FCommand == HttpCommand::kConnect) {
    const ConnectTarget target = ParseConnectTarget(request.FTarget);
    log += target.FHost + ":" + std::to_string(target.FPort);
  } else {
    const PassThroughTarget target = ResolvePassThroughTarget(request.FTarget);
    log += std::string(FaultMessage(target.FFault)) + target.FHost + target.FDocument;
    const KeepAliveDecision keep_alive = DecideKeepAlive(request);
    log += keep_alive.FDisconnect ? " close" : " keep";
    log += RenderForwardedRequestHead(request, target.FDocument);
  }
  if (const auto credentials = DecodeProxyAuthorization(request.FHeaders)) {
    log += credentials->FUser;
  }
  log += '\n';
}

// Parses the stream cut into pieces of `piece` bytes, following bodies as a connection would,
// and returns a transcript of what it found.
std::string Transcript(std::string_view stream, std::size_t piece) {
  std::string log;
  RequestHeadParser parser;
  std::size_t position = 0;
  while (position < stream.size()) {
    const std::string_view chunk = stream.substr(position, piece);
    const RequestHeadParser::Step step = parser.Feed(chunk);
    Require(step.FConsumed <= chunk.size());
    position += step.FConsumed;
    switch (step.FStatus) {
      case RequestHeadParser::Status::kNeedMore:
        Require(step.FConsumed == chunk.size());
        continue;
      case RequestHeadParser::Status::kUnknownCommand:
        log += UnknownCommandReply(parser.UnknownLine());
        continue;
      case RequestHeadParser::Status::kFault:
        log += FaultMessage(parser.Fault());
        return log;
      case RequestHeadParser::Status::kRequest:
        break;
    }
    Examine(parser.Request(), log);
    const BodyFraming framing = DecideRequestBody(parser.Request());
    if (framing.FFault != HttpFault::kNone) {
      log += FaultReply(framing.FFault);
      return log;
    }
    if (framing.FKind == BodyFraming::Kind::kLength) {
      position += static_cast<std::size_t>(
          std::min<std::uint64_t>(framing.FLength, stream.size() - position));
    }
    if (framing.FKind == BodyFraming::Kind::kChunked) {
      ChunkedBodyDecoder decoder(kFuzzBodyBound);
      ChunkedBodyDecoder::Status status = ChunkedBodyDecoder::Status::kNeedMore;
      while (status == ChunkedBodyDecoder::Status::kNeedMore && position < stream.size()) {
        const std::string_view body_chunk = stream.substr(position, piece);
        const ChunkedBodyDecoder::Step body_step = decoder.Feed(body_chunk);
        Require(body_step.FConsumed <= body_chunk.size());
        Require(decoder.Body().size() <= kFuzzBodyBound);
        position += body_step.FConsumed;
        status = body_step.FStatus;
      }
      if (status != ChunkedBodyDecoder::Status::kDone) {
        return log;
      }
      log += RenderForwardedRequestHead(parser.Request(), "/", decoder.Body().size());
      log += decoder.Body();
    }
  }
  return log;
}

void ExamineResponse(std::string_view stream) {
  ResponseHeadParser parser;
  const ResponseHeadParser::Step step = parser.Feed(stream);
  Require(step.FConsumed <= stream.size());
  if (step.FStatus == ResponseHeadParser::Status::kDone) {
    static_cast<void>(DecideResponseBody(parser.Response(), HttpCommand::kGet));
    static_cast<void>(RenderRelayedResponseHead(parser.Response(), false));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the piece size; the rest is the stream.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  Require(Transcript(stream, stream.size() + 1) == Transcript(stream, piece));
  ExamineResponse(stream);
  return 0;
}

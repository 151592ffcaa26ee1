// TIdHTTPProxyServer: the command dispatch of a client connection, the forwarding of GET, POST
// and HEAD as HTTP/1.0 with the transfer of both messages, and CONNECT up to its tunnel.
#include "proxy/http_proxy_server.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>
#include <span>

#include "platform/errors.h"
#include "platform/outbound_connect.h"
#include "platform/relay.h"
#include "proxy/chunked_body.h"
#include "proxy/http_head.h"
#include "proxy/http_replies.h"
#include "proxy/http_response.h"

namespace wendlock::proxy {
namespace {

using platform::Connection;
using platform::Deadline;

// Bytes moved per read and write when a body is streamed, in a tunnel, and when input that a
// parser took in is dropped from a connection.
constexpr std::size_t kTransferChunk = 65536;

using Buffer = std::span<std::uint8_t>;

std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How long a peer may keep a message waiting without a byte, and the error it then gets.
struct IdleLimit {
  std::chrono::milliseconds FTime;
  std::string_view FMessage;
};

// Waits for input when none is pending: true when some is, false when the connection closed
// first. Throws ETimeout with the limit's message when no byte came within the limit.
[[nodiscard]] bool AwaitInput(Connection& from, const IdleLimit& limit) {
  if (from.WaitForInputCount(1, platform::DeadlineAfter(limit.FTime))) {
    return true;
  }
  if (from.HasInputEnded()) {
    return false;
  }
  throw platform::ETimeout(std::string(limit.FMessage));
}

// Writes `bytes` to a peer that must take some of them within `limit`, if there is one.
void WriteWithin(Connection& to, std::span<const std::uint8_t> bytes,
                 std::optional<std::chrono::milliseconds> limit) {
  if (limit) {
    to.SetDeadline(platform::DeadlineAfter(*limit));
  }
  to.Write(bytes);
}
void WriteWithin(Connection& to, std::string_view text,
                 std::optional<std::chrono::milliseconds> limit) {
  WriteWithin(to, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, limit);
}

// The outcome of feeding a parser until it has something to say.
template <typename Status>
struct FeedResult {
  // No value: the connection closed, or the deadline passed, before the parser's next event.
  std::optional<Status> FStatus;
  // Some input of the unfinished event was taken in before that.
  bool FTookInput = false;
};

// Feeds the input of `from` to `parser` (RequestHeadParser, ResponseHeadParser or
// ChunkedBodyDecoder) until a step other than kNeedMore, dropping what each step took in, so
// the bytes after the event stay in the connection for whoever reads next. The parsers bound
// what they keep, so a peer cannot grow memory here. `await_input` waits for more input and
// answers false when none will come (or throws).
template <typename Parser, typename AwaitInputFn>
FeedResult<typename Parser::Status> FeedUntilEvent(Connection& from, Parser& parser,
                                                   const AwaitInputFn& await_input) {
  FeedResult<typename Parser::Status> result;
  while (true) {
    const std::span<const std::uint8_t> input = from.PeekInput();
    if (!input.empty()) {
      const typename Parser::Step step = parser.Feed(AsText(input));
      from.DropInput(step.FConsumed);
      result.FTookInput = result.FTookInput || step.FConsumed > 0;
      if (step.FStatus != Parser::Status::kNeedMore) {
        result.FStatus = step.FStatus;
        return result;
      }
    }
    if (!await_input()) {
      return result;
    }
  }
}

[[noreturn]] void ThrowClosedMidMessage() { throw platform::EConnClosedGracefully(); }

// The limits of one direction of a transfer: how long the sender may pause, and how long
// the receiver may refuse to take bytes (no value: as long as it likes).
struct TransferLimits {
  IdleLimit FRead;
  std::optional<std::chrono::milliseconds> FWrite;
};

// Copies exactly `count` bytes from `from` to `to`, a buffer at a time. Throws the platform's
// close error when `from` closes first.
void CopyExact(Connection& from, Connection& to, std::uint64_t count,
               const TransferLimits& limits, Buffer buffer) {
  while (count > 0) {
    if (!AwaitInput(from, limits.FRead)) {
      ThrowClosedMidMessage();
    }
    const std::size_t room =
        count < buffer.size() ? static_cast<std::size_t>(count) : buffer.size();
    const std::size_t taken = from.ReadAvailable(buffer.first(room));
    WriteWithin(to, buffer.first(taken), limits.FWrite);
    count -= taken;
  }
}

// Appends exactly `count` bytes of `from` to `text`. Throws the platform's close error when
// `from` closes first.
void AppendExact(Connection& from, std::string& text, std::size_t count,
                 const IdleLimit& limit, Buffer buffer) {
  while (count > 0) {
    if (!AwaitInput(from, limit)) {
      ThrowClosedMidMessage();
    }
    const std::size_t taken = from.ReadAvailable(buffer.first(std::min(count, buffer.size())));
    text.append(AsText(buffer.first(taken)));
    count -= taken;
  }
}

// Copies everything `from` sends until it closes, a buffer at a time.
void CopyUntilClose(Connection& from, Connection& to, const TransferLimits& limits,
                    Buffer buffer) {
  while (AwaitInput(from, limits.FRead)) {
    const std::size_t taken = from.ReadAvailable(buffer);
    WriteWithin(to, buffer.first(taken), limits.FWrite);
  }
}

// Sends `head` and the body that `framing` describes from `from` to `to`. A body up to
// kMaxBufferedBody is read whole first and goes out with the head in one write; a longer
// one, and one that runs until `from` closes, is streamed right after the head.
// A chunked body is decoded before, and goes out as a kNone message with the body in `head`.
void TransferData(Connection& from, Connection& to, std::string&& head, const BodyFraming& framing,
                  const TransferLimits& limits, Buffer buffer) {
  switch (framing.FKind) {
    case BodyFraming::Kind::kChunked:
      assert(!"a chunked body is decoded before it is sent");
      [[fallthrough]];
    case BodyFraming::Kind::kNone:
      WriteWithin(to, head, limits.FWrite);
      return;
    case BodyFraming::Kind::kLength:
      if (framing.FLength <= kMaxBufferedBody) {
        AppendExact(from, head, static_cast<std::size_t>(framing.FLength), limits.FRead, buffer);
        WriteWithin(to, head, limits.FWrite);
        return;
      }
      WriteWithin(to, head, limits.FWrite);
      CopyExact(from, to, framing.FLength, limits, buffer);
      return;
    case BodyFraming::Kind::kUntilClose:
      WriteWithin(to, head, limits.FWrite);
      CopyUntilClose(from, to, limits, buffer);
      return;
  }
}

// Ends a request that cannot be served: a fault with a status line writes it to the client
// and closes quietly, lingering so that a client still sending its body reads the reply; one
// without throws its error for the exception event.
void EndWithFault(Connection& client, HttpFault fault) {
  const std::string_view reply = FaultReply(fault);
  if (reply.empty()) {
    throw platform::EProtocolError(std::string(FaultMessage(fault)));
  }
  client.Write(reply);
  client.LingeringClose();
}

// Feeds `from` to `parser` (a ResponseHeadParser or ChunkedBodyDecoder) up to the end of its
// message: true when it is done; false after the fault's status line went to the client. A
// close before the end is the platform's close error.
template <typename Parser>
[[nodiscard]] bool ReadToEnd(Connection& from, Connection& client, Parser& parser,
                             const IdleLimit& limit) {
  const auto fed =
      FeedUntilEvent(from, parser, [&from, &limit] { return AwaitInput(from, limit); });
  if (!fed.FStatus) {
    ThrowClosedMidMessage();
  }
  if (*fed.FStatus == Parser::Status::kFault) {
    EndWithFault(client, parser.Fault());
    return false;
  }
  return true;
}

// Closes the client connection when its processing ends, however it ends, so the client sees
// the close before the disconnect and exception events run.
class CloseOnExit final {
 public:
  explicit CloseOnExit(Connection& client) : FClient(client) {}
  ~CloseOnExit() { FClient.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Connection& FClient;
};

// The family of an outbound connect. Targets are reached over IPv4, names included; only a
// bracketed IPv6 literal, which no IPv4 connect could reach, goes over IPv6.
platform::IpVersion TargetFamily(bool is_ipv6) {
  return is_ipv6 ? platform::IpVersion::kIPv6 : platform::IpVersion::kIPv4;
}

}  // namespace

TIdHTTPProxyServer::TIdHTTPProxyServer()
    : TcpServerFacade([this](platform::ServerContext& context) { return DoExecute(context); }) {}

// The connection threads read this server's settings, so they end before the settings go.
TIdHTTPProxyServer::~TIdHTTPProxyServer() { Deactivate(); }

bool TIdHTTPProxyServer::DoExecute(platform::ServerContext& context) {
  Connection& client = context.Client();
  const CloseOnExit close_on_exit(client);
  TIdHTTPProxyServerContext http(context);
  RequestHeadParser parser;
  // Taken with the first request that needs it, so an idle client costs no transfer buffer.
  std::unique_ptr<std::uint8_t[]> storage;
  // The clock of a request head runs from the end of the previous request; answered unknown
  // lines do not restart it.
  Deadline head_deadline = platform::DeadlineAfter(FTimeouts.FRequestHead);
  while (!context.IsSocketClosed()) {
    client.SetDeadline(head_deadline);
    const auto fed = FeedUntilEvent(
        client, parser, [&] { return client.WaitForInputCount(1, head_deadline); });
    if (!fed.FStatus) {
      if (head_deadline && platform::Clock::now() >= *head_deadline) {
        throw platform::ETimeout("Request head timed out.");
      }
      if (fed.FTookInput) {
        ThrowClosedMidMessage();
      }
      return false;  // closed between requests
    }
    if (*fed.FStatus == RequestHeadParser::Status::kUnknownCommand) {
      client.Write(UnknownCommandReply(parser.UnknownLine()));
      continue;
    }
    if (*fed.FStatus == RequestHeadParser::Status::kFault) {
      EndWithFault(client, parser.Fault());
      return false;
    }
    client.SetDeadline(std::nullopt);
    http.FRequest = std::move(parser.Request());
    http.FDocument.clear();
    if (http.FRequest.FCommand == HttpCommand::kConnect) {
      CommandCONNECT(http);
      return false;
    }
    if (!storage) {
      storage = std::make_unique_for_overwrite<std::uint8_t[]>(kTransferChunk);
    }
    if (CommandPassThrough(http, Buffer(storage.get(), kTransferChunk))) {
      return false;
    }
    head_deadline = platform::DeadlineAfter(FTimeouts.FRequestHead);
  }
  return false;
}

bool TIdHTTPProxyServer::DoHTTPBeforeCommand(TIdHTTPProxyServerContext& context) const {
  if (FOnHTTPBeforeCommand) {
    FOnHTTPBeforeCommand(context);
  }
  return context.IsSocketClosed();
}

bool TIdHTTPProxyServer::CommandPassThrough(TIdHTTPProxyServerContext& context, Buffer buffer) {
  Connection& client = context.Client();
  RequestHead& request = context.FRequest;
  const IdleLimit body_limit{FTimeouts.FBodyIdle, "Request body timed out."};
  const IdleLimit target_limit{FTimeouts.FTargetIdle, "Target response timed out."};
  const PassThroughTarget target = ResolvePassThroughTarget(request.FTarget);
  if (target.FFault != HttpFault::kNone) {
    // The platform's base error: "Unknown Protocol".
    throw platform::EError(std::string(FaultMessage(target.FFault)));
  }
  context.FDocument = target.FDocument;
  if (DoHTTPBeforeCommand(context)) {
    return true;
  }
  // The proxy consumes the client's credentials; nothing after this point sees them.
  request.FHeaders.Remove("Proxy-Authorization");
  const KeepAliveDecision keep_alive = DecideKeepAlive(request);
  if (keep_alive.FFault != HttpFault::kNone) {
    EndWithFault(client, keep_alive.FFault);
    return true;
  }
  // Framing faults are answered before anything is connected, so the target never sees a
  // request that cannot be sent whole.
  const BodyFraming body = DecideRequestBody(request);
  if (body.FFault != HttpFault::kNone) {
    EndWithFault(client, body.FFault);
    return true;
  }
  // Answered here, before the body is read or anything connected: a client waiting for it
  // would otherwise wait its own time-out before it sends the body.
  if (ExpectsContinue(request, body)) {
    request.FHeaders.Remove("Expect");
    client.Write(kContinueReply);
  }
  std::optional<std::string> dechunked;
  if (body.FKind == BodyFraming::Kind::kChunked) {
    ChunkedBodyDecoder decoder;
    if (!ReadToEnd(client, client, decoder, body_limit)) {
      return true;
    }
    dechunked = decoder.TakeBody();
  }
  Connection outbound =
      platform::ConnectOutbound(target.FHost, target.FPort, TargetFamily(target.FIsIPv6),
                                FTimeouts.FConnect, context.Context().Group());
  // A target that takes no byte of the request is as silent as one that sends none back.
  const TransferLimits request_limits{body_limit, FTimeouts.FTargetIdle};
  if (dechunked) {
    std::string head = RenderForwardedRequestHead(request, context.FDocument, dechunked->size());
    head += *dechunked;
    TransferData(client, outbound, std::move(head), BodyFraming{}, request_limits, buffer);
  } else {
    TransferData(client, outbound, RenderForwardedRequestHead(request, context.FDocument), body,
                 request_limits, buffer);
  }
  ResponseHeadParser response_parser;
  if (!ReadToEnd(outbound, client, response_parser, target_limit)) {
    return true;
  }
  const ResponseHead& response = response_parser.Response();
  const BodyFraming response_body = DecideResponseBody(response, request.FCommand);
  if (response_body.FFault != HttpFault::kNone) {
    EndWithFault(client, response_body.FFault);
    return true;
  }
  // Only the target's close ends such a body, so the client can tell its end by our close.
  const bool disconnect =
      keep_alive.FDisconnect || response_body.FKind == BodyFraming::Kind::kUntilClose;
  TransferData(outbound, client, RenderRelayedResponseHead(response, disconnect), response_body,
               {target_limit, std::nullopt}, buffer);
  outbound.Close();
  return disconnect;
}

void TIdHTTPProxyServer::CommandCONNECT(TIdHTTPProxyServerContext& context) {
  const ConnectTarget target = ParseConnectTarget(context.FRequest.FTarget);
  if (DoHTTPBeforeCommand(context)) {
    return;
  }
  Connection outbound =
      platform::ConnectOutbound(target.FHost, target.FPort, TargetFamily(target.FIsIPv6),
                                FTimeouts.FConnect, context.Context().Group());
  Connection& client = context.Client();
  client.Write(kConnectEstablishedReply);
  // The bytes the client sent right behind its head are pending and go first. A side that
  // closes while the tunnel waits ends it with the graceful-close error; a close right behind
  // the last data ends it quietly. Only client bytes still pending at the end are counted.
  platform::RelayOptions options;
  options.FChunks = {kTransferChunk, kTransferChunk};
  options.FTellsEndWhileWaiting = true;
  options.FOnTailToTarget = [this](std::size_t count) {
    if (FOnInDataCount) {
      FOnInDataCount(static_cast<std::int64_t>(count));
    }
  };
  const platform::RelayResult result = platform::Relay(client, outbound, options);
  outbound.Close();
  if (result.FEndedWhileWaiting) {
    throw platform::EConnClosedGracefully();
  }
}

}  // namespace wendlock::proxy

// The HTTP proxy's reading of a client's requests: the command dispatch over request lines,
// the request head, the keep-alive decision, the targets of pass-through and CONNECT
// requests, the framing of a request body and the head forwarded to the target as HTTP/1.0.
// Pure: no descriptor is touched; the connection thread that owns the client feeds the bytes.
//
// A connection thread uses these pieces in this order for each request:
//   1. RequestHeadParser::Feed with the client's bytes until kRequest. A kUnknownCommand step
//      is answered with UnknownCommandReply and reading goes on; a kFault ends the connection
//      as HttpFault says (http_replies.h). Bytes after the head stay with the caller.
//   2. GET, POST, HEAD: ResolvePassThroughTarget(request.FTarget), whose kUnknownProtocol ends
//      the connection (raised as the platform's error "Unknown Protocol"); CONNECT:
//      ParseConnectTarget(request.FTarget). Then the item's before-command event
//      (authentication: proxy_authorization.h, and on refusal
//      kProxyAuthenticationRequiredReply).
//   3. CONNECT: connect, kConnectEstablishedReply, tunnel; the connection ends after it.
//   4. GET, POST, HEAD: DecideKeepAlive and DecideRequestBody, whose faults end the connection
//      before anything is connected; ExpectsContinue (kContinueReply); a chunked body read
//      whole through a ChunkedBodyDecoder; connect, then RenderForwardedRequestHead and the
//      body to the target: exactly FLength bytes (held up to kMaxBufferedBody, streamed
//      beyond), or the decoded body with its length.
//   5. The response (http_response.h): ResponseHeadParser, DecideResponseBody, and
//      RenderRelayedResponseHead with disconnect = the keep-alive decision, or true when the
//      body runs until the target closes; then the body to the client.
// The head of a request should arrive within a deadline of the caller's (60 s is generous),
// so that an idle client cannot hold its thread for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/header_list.h"
#include "platform/line_reader.h"
#include "proxy/http_head.h"
#include "proxy/http_replies.h"

namespace wendlock::proxy {

// The commands the proxy serves, in the order their handlers are tried.
enum class HttpCommand { kGet, kPost, kHead, kConnect };

// The word a command is registered as, which the forwarded request line carries whatever
// letter case the client used: "GET", "POST", "HEAD" or "CONNECT".
[[nodiscard]] std::string_view CommandWord(HttpCommand command);

// One request as the client sent it.
struct RequestHead {
  HttpCommand FCommand = HttpCommand::kGet;
  // The first parameter of the request line exactly as received: an absolute URI, or
  // host:port for CONNECT.
  std::string FTarget;
  // The second parameter, when the request line has one (normally "HTTP/1.1").
  std::optional<std::string> FVersion;
  // The header lines up to the empty line, in the order received.
  platform::HeaderList FHeaders;
};

// Reads one client connection's requests from its bytes, one event at a time.
//
// Lines end at LF (a CR before it is dropped) and are at most LineReader::kDefaultMaxLength
// long. Empty lines between requests are skipped. A line whose first word is GET, POST, HEAD
// or CONNECT in any letter case, followed by a blank or ending the line, starts a request:
// the rest of the line, split at blanks (runs of blanks count as one), gives the target and
// the version, and its header lines follow up to the empty line (bounded by HeaderList's
// defaults). A request line with a control character (HTAB included), or a header line with
// one other than HTAB, is the fault kControlCharacter: the forwarded head must hold only the
// lines the proxy writes. Any other line is reported as an unknown command and the parser
// goes on with the next line, so the header lines of an unknown method come back one by one
// as unknown commands too, whatever bytes they hold.
//
// Not thread-safe: one parser per connection, used by that connection's thread.
class RequestHeadParser final {
 public:
  enum class Status {
    kNeedMore,        // every byte was taken in; feed more
    kUnknownCommand,  // UnknownLine() holds a line to answer with UnknownCommandReply
    kRequest,         // Request() holds a whole request head
    kFault,           // Fault() says why; the connection ends
  };
  struct Step {
    Status FStatus;
    // Bytes of the input taken in. After kRequest the rest of the input is the request's body
    // or the next request, for the caller to handle or feed again.
    std::size_t FConsumed;
  };

  // Takes in bytes up to the end of the next event. After kFault every call returns kFault.
  [[nodiscard]] Step Feed(std::string_view input);

  // Valid after a kUnknownCommand step, until the next Feed.
  [[nodiscard]] const std::string& UnknownLine() const { return FUnknownLine; }
  // Valid after a kRequest step, until the next Feed; the caller may move from it.
  [[nodiscard]] RequestHead& Request() { return FRequest; }
  [[nodiscard]] HttpFault Fault() const { return FFault; }

 private:
  enum class State { kCommandLine, kHeaderLines };

  [[nodiscard]] Step Fail(HttpFault fault, std::size_t consumed);
  // Starts a request for a command line, or keeps it as an unknown command; false for an
  // unknown command.
  [[nodiscard]] bool StartRequest(std::string_view line);

  platform::LineReader FLines;
  State FState = State::kCommandLine;
  bool FEventDelivered = false;
  RequestHead FRequest;
  std::string FUnknownLine;
  HttpFault FFault = HttpFault::kNone;
};

// True for HTTP/1.1 and later. The text after the first "/" (nothing when there is none)
// splits at its first "." into a major and a minor number, each digits only (leading zeros
// allowed) within the signed 32-bit range, or else -1; the version is later when major > 1,
// or major = 1 and minor > 0. So "HTTP/1.1" and "HTTP/2" are, "HTTP/1.0", "HTTP/0.9" and
// texts without digits are not.
[[nodiscard]] bool IsHTTP11OrLater(std::string_view version);

struct KeepAliveDecision {
  // Close the client connection after this request's response.
  bool FDisconnect = true;
  // kMissingVersion when the decision needs the version and the request line had none.
  HttpFault FFault = HttpFault::kNone;
};

// The keep-alive decision of a pass-through request. A Proxy-Connection header with a
// non-empty value decides alone: disconnect when it is "close" (any case). Otherwise the
// Connection header (empty when absent) decides by the version: HTTP/1.1 and later
// disconnect only on "close", older versions keep the connection only on "keep-alive". A
// value listing several tokens equals neither word.
[[nodiscard]] KeepAliveDecision DecideKeepAlive(const RequestHead& request);

// Where a GET, POST or HEAD goes.
struct PassThroughTarget {
  // The URI's host; an IPv6 literal without its brackets (FIsIPv6 set).
  std::string FHost;
  std::uint16_t FPort = 0;
  bool FIsIPv6 = false;
  // What the forwarded request line names: path and document, and "?" and the query when
  // there is one; the fragment is dropped.
  std::string FDocument;
  // kUnknownProtocol: no port in the URI and a protocol other than http or https (a relative
  // target included); the other fields mean nothing then.
  HttpFault FFault = HttpFault::kNone;
};

// The target of an absolute-URI request. A port text in the URI decides the port (80 when
// it is not one to five digits from 0 to 65535) and then the protocol is not looked at;
// without one, http gives 80 and https 443 (any case). https is still reached in plain text.
[[nodiscard]] PassThroughTarget ResolvePassThroughTarget(std::string_view target);

// Where a CONNECT goes.
struct ConnectTarget {
  std::string FHost;
  std::uint16_t FPort = 443;
  bool FIsIPv6 = false;
};

// host:port of a CONNECT: the host is the target up to its first ":" (all of it when there
// is none) and the port the rest as one to five digits from 0 to 65535, else 443. A bracketed
// IPv6 literal ("[2001:db8::1]:443") is taken whole as the host, its port after "]:".
[[nodiscard]] ConnectTarget ParseConnectTarget(std::string_view target);

// How the request's body is framed, by these rules: Transfer-Encoding and Content-Length
// together are refused (kConflictingFraming); Transfer-Encoding needs HTTP/1.1 or later
// (kTransferEncodingOnHttp10) and must name exactly the one coding "chunked"
// (kUnsupportedTransferCoding), and then the body is kChunked; Content-Length must be digits
// only within the signed 64-bit range, the same in every Content-Length line
// (kBadContentLength), and a length above 0 is a kLength body; without either header, or
// with length 0, there is no body.
[[nodiscard]] BodyFraming DecideRequestBody(const RequestHead& request);

// True when the proxy itself answers the request with kContinueReply before it reads the
// body: an HTTP/1.1 or later request with a body (kLength or kChunked `body`) and an Expect
// header of "100-continue" (any case). The target hears HTTP/1.0, which has no such
// expectation, so the Expect header is not forwarded then.
[[nodiscard]] bool ExpectsContinue(const RequestHead& request, const BodyFraming& body);

// The head the target receives for a pass-through request: CommandWord + " " + `document` +
// " HTTP/1.0", the client's header lines in their order with every Proxy-Authorization line
// removed (the proxy consumes the client's credentials), Connection set to "close" (replaced
// in place, else appended), and an empty line. With `dechunked_length` (a chunked body that
// was decoded), Transfer-Encoding goes and Content-Length is set to that length.
[[nodiscard]] std::string RenderForwardedRequestHead(
    const RequestHead& request, std::string_view document,
    std::optional<std::uint64_t> dechunked_length = std::nullopt);

}  // namespace wendlock::proxy

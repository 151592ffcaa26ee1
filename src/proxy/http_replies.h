// What the HTTP proxy says to its clients: the faults that end a request, with the status
// line each one answers (if any) and the text of the error it raises, and the fixed replies.
// Pure data; any thread.
#pragma once

#include <string>
#include <string_view>

namespace wendlock::proxy {

// Why a request, or the target's response to it, cannot be relayed. Every fault ends the
// client connection: a fault with a reply (FaultReply not empty) writes it to the client and
// closes quietly, as for a bad Content-Length; a fault without one sends nothing and ends the
// connection with an error whose message is FaultMessage, which the item logs.
enum class HttpFault {
  kNone,
  // A command or header line longer than the line bound (nothing sent).
  kLineTooLong,
  // The header block has more lines, or more bytes, than its bounds (431).
  kTooManyHeaderLines,
  kHeaderBlockTooLarge,
  // A header line that is no "Name: value" line (400).
  kMalformedHeader,
  // A request line with no target, or a pass-through request whose keep-alive decision needs
  // the HTTP version that the request line lacks (nothing sent).
  kMissingTarget,
  kMissingVersion,
  // A target URI without a port whose protocol is neither http nor https (nothing sent).
  kUnknownProtocol,
  // A request Content-Length that is not a decimal number, or several that disagree (400).
  kBadContentLength,
  // A request line, or a request header line, holding a control character other than HTAB
  // in a header line: a bare CR or a NUL would reach the target as part of the forwarded
  // head (400).
  kControlCharacter,
  // A request with both Transfer-Encoding and Content-Length (400).
  kConflictingFraming,
  // Transfer-Encoding in an HTTP/1.0 request, whose framing it cannot be (400).
  kTransferEncodingOnHttp10,
  // A transfer coding other than "chunked" alone (501).
  kUnsupportedTransferCoding,
  // A chunked body that breaks the chunked syntax (400).
  kBadChunk,
  // A chunked body longer than the bound of a body held in memory (413).
  kBodyTooLarge,
  // The target's status line or header block is broken or too large (502).
  kBadResponseHead,
  // The target's Content-Length is not a decimal number, or several disagree (502).
  kBadResponseContentLength,
};

// The bytes the client receives before the connection closes: a status line and an empty
// line; empty for the faults that answer nothing.
[[nodiscard]] std::string_view FaultReply(HttpFault fault);

// The message of the error for the log, for every fault; "Unknown Protocol" for
// kUnknownProtocol.
[[nodiscard]] std::string_view FaultMessage(HttpFault fault);

// The reply to a line whose first word is no known command: "400 " + the line + CR LF. The
// connection stays open for the next line.
[[nodiscard]] std::string UnknownCommandReply(std::string_view line);

// The interim reply to a request that expects 100-continue, before its body is read.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The reply that opens a CONNECT tunnel.
inline constexpr std::string_view kConnectEstablishedReply =
    "HTTP/1.0 200 Connection established\r\n"
    "Proxy-Agent: Wendlock/0.0.5.0\r\n"
    "\r\n";

// The refusal of a request without acceptable proxy credentials. It names the scheme and
// realm so that browsers ask their user, and ends with the empty line of a complete head.
inline constexpr std::string_view kProxyAuthenticationRequiredReply =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"Wendlock\"\r\n"
    "\r\n";

}  // namespace wendlock::proxy

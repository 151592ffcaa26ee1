// The status lines and error messages of the HTTP proxy's faults.
#include "proxy/http_replies.h"

namespace wendlock::proxy {
namespace {

// Maps each HttpFault to the bytes the client gets and to the text for the log, through two
// switches that keep no state. Both hand out views of string literals, so a result stays valid for
// the whole run and needs no copy. UnknownCommandReply builds a new string instead, because it
// echoes the client's line. The fixed replies carry no body and no length: closing the connection
// ends them.
constexpr std::string_view kBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";
constexpr std::string_view kFieldsTooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n";
constexpr std::string_view kContentTooLarge = "HTTP/1.0 413 Content Too Large\r\n\r\n";
constexpr std::string_view kNotImplemented = "HTTP/1.0 501 Not Implemented\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.0 502 Bad Gateway\r\n\r\n";

}  // namespace

std::string_view FaultReply(HttpFault fault) {
  switch (fault) {
    case HttpFault::kNone:
    case HttpFault::kLineTooLong:
    case HttpFault::kMissingTarget:
    case HttpFault::kMissingVersion:
    case HttpFault::kUnknownProtocol:
      // An empty view tells the caller to send nothing; a lone "GET", which yields kMissingTarget,
      // ends here.
      return {};
    case HttpFault::kTooManyHeaderLines:
    case HttpFault::kHeaderBlockTooLarge:
      return kFieldsTooLarge;
    case HttpFault::kMalformedHeader:
    case HttpFault::kBadContentLength:
    case HttpFault::kControlCharacter:
    case HttpFault::kConflictingFraming:
    case HttpFault::kTransferEncodingOnHttp10:
    case HttpFault::kBadChunk:
      return kBadRequest;
    // "Transfer-Encoding: gzip, chunked" is well-formed but asks for a coding the proxy does not
    // decode, hence 501 and not 400.
    case HttpFault::kUnsupportedTransferCoding:
      return kNotImplemented;
    case HttpFault::kBodyTooLarge:
      return kContentTooLarge;
    // These arise from the target's answer, so the client is told of a gateway failure, not of an
    // error in its request.
    case HttpFault::kBadResponseHead:
    case HttpFault::kBadResponseContentLength:
      return kBadGateway;
  }
  // Every enumerator returns above; this covers a value outside the enumeration, where running off
  // the end would be undefined.
  return {};
}

std::string_view FaultMessage(HttpFault fault) {
  switch (fault) {
    case HttpFault::kNone:
      return {};
    case HttpFault::kLineTooLong:
      return "Line too long";
    case HttpFault::kTooManyHeaderLines:
      return "Too many header lines";
    case HttpFault::kHeaderBlockTooLarge:
      return "Header block too large";
    case HttpFault::kMalformedHeader:
      return "Malformed header line";
    case HttpFault::kMissingTarget:
      return "Request line without a target";
    case HttpFault::kMissingVersion:
      return "Request line without an HTTP version";
    case HttpFault::kUnknownProtocol:
      return "Unknown Protocol";
    case HttpFault::kBadContentLength:
      return "Invalid Content-Length";
    case HttpFault::kControlCharacter:
      return "Control character in the request head";
    case HttpFault::kConflictingFraming:
      return "Both Transfer-Encoding and Content-Length";
    case HttpFault::kTransferEncodingOnHttp10:
      return "Transfer-Encoding in an HTTP/1.0 request";
    case HttpFault::kUnsupportedTransferCoding:
      return "Unsupported transfer coding";
    case HttpFault::kBadChunk:
      return "Malformed chunked body";
    case HttpFault::kBodyTooLarge:
      return "Chunked body too large";
    case HttpFault::kBadResponseHead:
      return "Malformed response head";
    case HttpFault::kBadResponseContentLength:
      return "Invalid Content-Length in response";
  }
  return {};
}

// "FOO bar" gives "400 FOO bar" and one line end, with no HTTP version and no empty line.
std::string UnknownCommandReply(std::string_view line) {
  std::string reply = "400 ";
  reply.append(line).append("\r\n");
  return reply;
}

}  // namespace wendlock::proxy

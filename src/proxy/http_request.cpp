// The request side of the HTTP proxy: command dispatch, request head, keep-alive decision,
// targets, body framing and the forwarded head.
#include "proxy/http_request.h"

#include <array>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/decimal.h"
#include "platform/uri.h"

namespace wendlock::proxy {
namespace {

// Turns a client's bytes into request heads and settles from each head where it goes, whether the
// connection stays open, how the body is framed and what the target is sent. RequestHeadParser
// holds the only state; it cuts lines with a single LineReader, first for the command line and
// then for the headers, and returns after each event. The functions after it take the finished
// head or its target and report refusals in an FFault field, which must be read before the other
// results.
constexpr std::array kCommands = {HttpCommand::kGet, HttpCommand::kPost, HttpCommand::kHead,
                                  HttpCommand::kConnect};
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
// A port text of more digits, leading zeros included, is no port.
constexpr std::size_t kMaxPortDigits = 5;

// Strips every character of code 32 or below from both ends.
std::string_view TrimControls(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
  // stripped as if they were controls.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// Appends the pieces of `text` between `separator`s to `pieces`, each trimmed, none empty:
// runs of blanks between parameters, or empty elements of a header's list, count for nothing.
void AppendPieces(std::string_view text, char separator, std::vector<std::string_view>& pieces) {
  while (true) {
    const std::size_t end = text.find(separator);
    // When no separator is left, end is npos and substr takes the whole rest, so the last piece is
    // stored before the return.
    const std::string_view piece = TrimControls(text.substr(0, end));
    if (!piece.empty()) {
      pieces.push_back(piece);
    }
    if (end == std::string_view::npos) {
      return;
    }
    text.remove_prefix(end + 1);
  }
}

// The command a line starts with: its word in any case, followed by a blank or the line end.
std::optional<HttpCommand> MatchCommand(std::string_view line) {
  for (const HttpCommand command : kCommands) {
    const std::string_view word = CommandWord(command);
    // The prefix match guarantees that the line is at least as long as the word, and the size test
    // comes first, so the index stays in bounds. "GETX /" does not match, nor does "GET" followed
    // by a tab.
    if (platform::StartsWithCaseless(line, word) &&
        (line.size() == word.size() || line[word.size()] == ' ')) {
      return command;
    }
  }
  return std::nullopt;
}

// Digits only within the signed 32-bit range, leading zeros allowed, or -1.
std::int32_t ReadVersionNumber(std::string_view text) {
  return platform::ParseDecimal<std::int32_t>(text).value_or(-1);
}

// Digits only, from 0 to 65535, in at most kMaxPortDigits digits.
std::optional<std::uint16_t> ReadPort(std::string_view text) {
  // The length is checked on the text, not the value: "00080" is port 80, while "000080" is
  // refused.
  if (text.size() > kMaxPortDigits) {
    return std::nullopt;
  }
  return platform::ParseDecimal<std::uint16_t>(text);
}

// The codings of every Transfer-Encoding line, in order.
std::vector<std::string_view> TransferCodings(const platform::HeaderList& headers) {
  std::vector<std::string_view> codings;
  // Several header lines count as one list: "gzip" on one line and "chunked" on the next give two
  // codings, which DecideRequestBody refuses.
  for (const std::string_view value : headers.Values("Transfer-Encoding")) {
    AppendPieces(value, ',', codings);
  }
  return codings;
}

BodyFraming Refused(HttpFault fault) {
  // Only the fault is set and the kind keeps its default, so a caller that looked at FKind alone
  // would miss the refusal.
  BodyFraming framing;
  framing.FFault = fault;
  return framing;
}

}  // namespace

std::string_view CommandWord(HttpCommand command) {
  switch (command) {
    case HttpCommand::kGet:
      return "GET";
    case HttpCommand::kPost:
      return "POST";
    case HttpCommand::kHead:
      return "HEAD";
    case HttpCommand::kConnect:
      return "CONNECT";
  }
  return {};
}

RequestHeadParser::Step RequestHeadParser::Feed(std::string_view input) {
  if (FFault != HttpFault::kNone) {
    return {Status::kFault, 0};
  }
  // The last event is cleared only now, because UnknownLine() and Request() return references into
  // the parser. The fresh RequestHead also keeps an earlier request's headers or version from
  // carrying over into the next one.
  if (FEventDelivered) {
    FEventDelivered = false;
    FUnknownLine.clear();
    FRequest = RequestHead{};
  }
  std::size_t consumed = 0;
  while (FState == State::kCommandLine) {
    // The loop passes over empty lines within one call, and consumed marks where the next line
    // begins in the input.
    const platform::LineReader::Step step = FLines.Feed(input.substr(consumed));
    consumed += step.FConsumed;
    switch (step.FStatus) {
      case platform::LineReader::Status::kNeedMore:
        return {Status::kNeedMore, consumed};
      case platform::LineReader::Status::kTooLong:
        return Fail(HttpFault::kLineTooLong, consumed);
      case platform::LineReader::Status::kLine:
        break;
    }
    const std::string& line = FLines.Line();
    if (line.empty()) {
      continue;
    }
    // The state stays kCommandLine here, so the next line is again judged as a command.
    if (!StartRequest(line)) {
      FEventDelivered = true;
      return {Status::kUnknownCommand, consumed};
    }
    // StartRequest also returns true for a recognised command with a faulty line, so the fault has
    // to be tested separately.
    if (FFault != HttpFault::kNone) {
      return Fail(FFault, consumed);
    }
    FState = State::kHeaderLines;
  }
  const HeadStep step =
      FeedHeaderLines(input.substr(consumed), FLines, FRequest.FHeaders, /*refuse_controls=*/true);
  consumed += step.FConsumed;
  switch (step.FStatus) {
    case HeadStep::Status::kNeedMore:
      return {Status::kNeedMore, consumed};
    case HeadStep::Status::kFault:
      return Fail(step.FFault, consumed);
    case HeadStep::Status::kDone:
      break;
  }
  // The next Feed expects a command line, so the caller must take the body out of the stream
  // first, or its bytes would be read as commands.
  FState = State::kCommandLine;
  FEventDelivered = true;
  return {Status::kRequest, consumed};
}

RequestHeadParser::Step RequestHeadParser::Fail(HttpFault fault, std::size_t consumed) {
  // Storing the fault makes it final: later calls to Feed return at their first test and consume
  // nothing.
  FFault = fault;
  return {Status::kFault, consumed};
}

bool RequestHeadParser::StartRequest(std::string_view line) {
  const std::optional<HttpCommand> command = MatchCommand(line);
  if (!command) {
    // This must be a copy, since the line views the LineReader's buffer, which the next line
    // reuses.
    FUnknownLine = line;
    return false;
  }
  // The target and version go into the forwarded request line: a bare CR or a NUL there
  // would let the client write its own lines to the target.
  if (HasControlCharacter(line, false)) {
    FFault = HttpFault::kControlCharacter;
    return true;
  }
  std::vector<std::string_view> parameters;
  AppendPieces(line.substr(CommandWord(*command).size()), ' ', parameters);
  if (parameters.empty()) {
    FFault = HttpFault::kMissingTarget;
    return true;
  }
  FRequest.FCommand = *command;
  FRequest.FTarget = parameters[0];
  // A missing version is no fault yet; DecideKeepAlive raises one only if it needs the version.
  if (parameters.size() > 1) {
    FRequest.FVersion = std::string(parameters[1]);
  }
  return true;
}

bool IsHTTP11OrLater(std::string_view version) {
  const std::size_t slash = version.find('/');
  // Without a slash both numbers become -1 and the result is false. "HTTP/2" has no dot, so its
  // minor is -1, but major 2 decides alone; "HTTP/1" gives 1 and -1, which is false.
  version = slash == std::string_view::npos ? std::string_view() : version.substr(slash + 1);
  const std::size_t dot = version.find('.');
  const std::int32_t major = ReadVersionNumber(version.substr(0, dot));
  const std::int32_t minor = ReadVersionNumber(
      dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1));
  return major > 1 || (major == 1 && minor > 0);
}

KeepAliveDecision DecideKeepAlive(const RequestHead& request) {
  const std::optional<std::string_view> proxy_connection =
      request.FHeaders.Find("Proxy-Connection");
  // An empty value counts as absent. A non-empty one returns before the version is looked at, so a
  // request line without a version passes here.
  if (proxy_connection && !proxy_connection->empty()) {
    return {platform::EqualsCaseless(*proxy_connection, "close")};
  }
  if (!request.FVersion) {
    return {true, HttpFault::kMissingVersion};
  }
  const std::string connection = request.FHeaders.Value("Connection");
  // With no Connection header, HTTP/1.1 stays open and HTTP/1.0 disconnects, since the empty
  // string equals neither word.
  if (IsHTTP11OrLater(*request.FVersion)) {
    return {platform::EqualsCaseless(connection, "close")};
  }
  return {!platform::EqualsCaseless(connection, "keep-alive")};
}

PassThroughTarget ResolvePassThroughTarget(std::string_view target) {
  const platform::Uri uri = platform::ParseUri(target);
  PassThroughTarget result;
  result.FHost = uri.FHost;
  result.FIsIPv6 = uri.FIsIPv6;
  result.FDocument = uri.FPath + uri.FDocument;
  if (!uri.FParams.empty()) {
    result.FDocument += "?" + uri.FParams;
  }
  if (!uri.FPort.empty()) {
    result.FPort = ReadPort(uri.FPort).value_or(kHttpPort);
  } else if (platform::EqualsCaseless(uri.FProtocol, "http")) {
    result.FPort = kHttpPort;
  } else if (platform::EqualsCaseless(uri.FProtocol, "https")) {
    result.FPort = kHttpsPort;
  } else {
    result.FFault = HttpFault::kUnknownProtocol;
  }
  return result;
}

ConnectTarget ParseConnectTarget(std::string_view target) {
  ConnectTarget result;
  std::string_view port;
  // Brackets are handled first because the literal itself contains colons: "[2001:db8::1]:8443"
  // has its "]" at index 12, so the 11 characters from index 1 are the host and "8443" is the
  // port.
  const std::size_t close = target.find(']');
  if (target.starts_with('[') && close != std::string_view::npos) {
    result.FHost = target.substr(1, close - 1);
    result.FIsIPv6 = true;
    const std::string_view rest = target.substr(close + 1);
    port = rest.starts_with(':') ? rest.substr(1) : std::string_view();
  } else {
    const std::size_t colon = target.find(':');
    result.FHost = target.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : target.substr(colon + 1);
  }
  // An absent port and an unusable one end alike: "h", "h:" and "h:1:2" all give 443.
  result.FPort = ReadPort(port).value_or(kHttpsPort);
  return result;
}

BodyFraming DecideRequestBody(const RequestHead& request) {
  const ContentLength length = ReadContentLength(request.FHeaders);
  if (request.FHeaders.Has("Transfer-Encoding")) {
    // Presence alone is tested, so even an unreadable Content-Length beside Transfer-Encoding is a
    // conflict. With both headers, two readers could disagree on where the body ends.
    if (length.FPresent) {
      return Refused(HttpFault::kConflictingFraming);
    }
    // A request line without a version is treated like an older one.
    if (!request.FVersion || !IsHTTP11OrLater(*request.FVersion)) {
      return Refused(HttpFault::kTransferEncodingOnHttp10);
    }
    const std::vector<std::string_view> codings = TransferCodings(request.FHeaders);
    // An empty header value gives zero codings and "chunked, chunked" gives two; both are refused,
    // and the size test keeps front() off an empty vector.
    if (codings.size() != 1 || !platform::EqualsCaseless(codings.front(), "chunked")) {
      return Refused(HttpFault::kUnsupportedTransferCoding);
    }
    return {BodyFraming::Kind::kChunked};
  }
  if (!length.FPresent || (length.FValid && length.FValue == 0)) {
    return {};
  }
  if (!length.FValid) {
    return Refused(HttpFault::kBadContentLength);
  }
  return {BodyFraming::Kind::kLength, length.FValue};
}

bool ExpectsContinue(const RequestHead& request, const BodyFraming& body) {
  if (body.FKind != BodyFraming::Kind::kLength && body.FKind != BodyFraming::Kind::kChunked) {
    return false;
  }
  return request.FVersion && IsHTTP11OrLater(*request.FVersion) &&
         platform::EqualsCaseless(request.FHeaders.Value("Expect"), "100-continue");
}

std::string RenderForwardedRequestHead(const RequestHead& request, std::string_view document,
                                       std::optional<std::uint64_t> dechunked_length) {
  // Works on a copy, so the caller's request keeps its original headers.
  platform::HeaderList headers = request.FHeaders;
  headers.Remove("Proxy-Authorization");
  headers.Set("Connection", "close");
  if (dechunked_length) {
    // The body goes out decoded, so a target still told "chunked" would look for chunk sizes in
    // plain data. A body decoded to 1234 bytes is announced as Content-Length 1234.
    headers.Remove("Transfer-Encoding");
    headers.Set("Content-Length", std::to_string(*dechunked_length));
  }
  std::string head(CommandWord(request.FCommand));
  head.append(" ").append(document).append(" HTTP/1.0\r\n");
  head.append(headers.Render()).append("\r\n");
  return head;
}

}  // namespace wendlock::proxy

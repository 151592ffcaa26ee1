// The SOCKS 4, 4a and 5 parsers, handshake and replies: pure code over bytes.
#include "proxy/socks_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <string>
#include <type_traits>

#include "platform/errors.h"
#include "proxy/socks_errors.h"

namespace wendlock::proxy {

namespace {

// Turns the bytes of a SOCKS 4, 4a or 5 client into a request and builds the replies, without
// touching a socket. The caller feeds SocksHandshake, which takes the version byte itself and then
// passes input to one message parser at a time. A parser announces its next field with ExpectExact
// or ExpectNulTerminated and receives it complete in OnField. When a message is done, the
// handshake queues a reply and installs the next parser, pauses for Authenticate, or ends in a
// request or a refusal. A queued reply halts Feed until TakeReply collects it.
[[nodiscard]] std::uint8_t ByteAt(std::string_view field, std::size_t index) noexcept {
  return static_cast<std::uint8_t>(field[index]);
}

// A big-endian 16-bit value at `index`.
[[nodiscard]] std::uint16_t PortAt(std::string_view field, std::size_t index) noexcept {
  // The bytes 01 BB give 256 + 187 = 443.
  return static_cast<std::uint16_t>((ByteAt(field, index) << 8) | ByteAt(field, index + 1));
}

[[nodiscard]] std::string DottedDecimal(std::string_view address) {
  std::string text;
  for (std::size_t index = 0; index < kIPv4AddressLength; ++index) {
    if (index > 0) {
      text += '.';
    }
    text += std::to_string(ByteAt(address, index));
  }
  return text;
}

// `address` must hold at least 16 bytes. The text is the shortened form: fifteen zero bytes and a
// 1 become "::1".
[[nodiscard]] std::string IPv6Text(std::string_view address) {
  std::array<std::uint8_t, kIPv6AddressLength> bytes{};
  std::copy_n(address.begin(), kIPv6AddressLength, bytes.begin());
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) == nullptr) {
    return {};  // cannot happen for 16 bytes and a buffer of INET6_ADDRSTRLEN
  }
  return text.data();
}

// High byte first, as SOCKS sends ports: 8080 is 0x1F90 and goes out as 1F 90.
void AppendPort(SocksBytes& bytes, std::uint16_t port) {
  bytes.push_back(static_cast<std::uint8_t>(port >> 8));
  bytes.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

[[nodiscard]] std::uint8_t Socks5FailureCode(SocksCommandFailure failure) noexcept {
  switch (failure) {
    case SocksCommandFailure::kAccessDenied:
      return kSocks5NotAllowed;
    case SocksCommandFailure::kConnectFailed:
      return kSocks5HostUnreachable;
    case SocksCommandFailure::kBindFailed:
    case SocksCommandFailure::kAcceptFailed:
    case SocksCommandFailure::kPeerMismatch:
      return kSocks5GeneralFailure;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new failure is left unmapped.
  return kSocks5GeneralFailure;
}

// The parser a handshake holds, or null before the version byte.
template <typename Parser, typename Variant>
[[nodiscard]] Parser* ParserIn(Variant& parsers) noexcept {
  return std::visit(
      [](auto& alternative) -> Parser* {
        // The choice is made at compile time because the alternative held before the version byte
        // is no parser, and its address would not convert to Parser*.
        if constexpr (std::is_base_of_v<SocksMessageParser, std::decay_t<decltype(alternative)>>) {
          return &alternative;
        } else {
          return nullptr;
        }
      },
      parsers);
}

// The span only refers to the text, so the text must outlive it.
[[nodiscard]] std::span<const std::uint8_t> AsBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::int32_t ClampChunkSize(std::int32_t buffer_size) noexcept {
  return std::clamp(buffer_size, cMinBufSize, cMaxBufSize);
}

void ThrowRefusal(SocksRefusal refusal) {
  switch (refusal) {
    case SocksRefusal::kWrongSocksVer:
      throw EIdSocksSvrWrongSocksVer();
    case SocksRefusal::kNotSupported:
      throw EIdSocksSvrNotSupported();
    case SocksRefusal::kInvalidLogin:
      throw EIdSocksSvrInvalidLogin();
    case SocksRefusal::kWrongAtyp:
      throw EIdSocksSvrSocks5WrongATYP();
    case SocksRefusal::kWrongSocksCmd:
      throw EIdSocksSvrWrongSocksCmd();
    case SocksRefusal::kLineTooLong:
      throw platform::EProtocolError("Max line length exceeded.");
  }
  // Keeps the promise that this function never returns, even for a value outside the enumerators.
  throw EIdSocksSvrException("Unknown SOCKS refusal");
}

// --- Replies --------------------------------------------------------------------------------

SocksBytes AddressToBytes(std::string_view host, IpVersion family) {
  const bool is_ipv6 = family == IpVersion::kIPv6;
  // Zeros are the result for text that is not an address of this family, the empty text included.
  // FailureReply relies on this: it passes no address and still gets a reply of full length.
  SocksBytes bytes(is_ipv6 ? kIPv6AddressLength : kIPv4AddressLength, 0);
  // inet_pton reads a terminated text, so a NUL inside `host` would cut it short.
  if (host.find('\0') != std::string_view::npos) {
    return bytes;
  }
  const std::string text(host);
  std::array<std::uint8_t, kIPv6AddressLength> parsed{};
  if (inet_pton(is_ipv6 ? AF_INET6 : AF_INET, text.c_str(), parsed.data()) != 1) {
    return bytes;
  }
  // `parsed` has room for either family; bytes.size() limits the copy to the four bytes of an IPv4
  // address.
  std::copy_n(parsed.begin(), bytes.size(), bytes.begin());
  return bytes;
}

SocksBytes V4Response(std::uint8_t status, std::string_view ip, std::uint16_t port) {
  SocksBytes bytes{kSocks4ReplyVersion, status};
  bytes.reserve(kSocks4ReplyLength);
  // Version 4 puts the port before the address, version 5 after it. An IPv6 `ip` does not parse as
  // IPv4 and is sent as zeros.
  AppendPort(bytes, port);
  const SocksBytes address = AddressToBytes(ip, IpVersion::kIPv4);
  bytes.insert(bytes.end(), address.begin(), address.end());
  return bytes;
}

SocksBytes V5MethodResponse(std::uint8_t method) { return {kSocks5Version, method}; }

SocksBytes V5AuthResponse(std::uint8_t status) { return {kSocks5AuthReplyVersion, status}; }

SocksBytes V5Response(IpVersion family, std::uint8_t status, std::string_view ip,
                      std::uint16_t port) {
  const bool is_ipv6 = family == IpVersion::kIPv6;
  // The address type and the length of the address below both follow from `family`, so the client
  // can tell where the port starts.
  SocksBytes bytes{kSocks5Version, status, 0, is_ipv6 ? kAtypIPv6 : kAtypIPv4};
  bytes.reserve(is_ipv6 ? kSocks5IPv6ReplyLength : kSocks5IPv4ReplyLength);
  const SocksBytes address = AddressToBytes(ip, family);
  bytes.insert(bytes.end(), address.begin(), address.end());
  AppendPort(bytes, port);
  return bytes;
}

SocksBytes SuccessReply(std::uint8_t socks_version, IpVersion family, std::string_view ip,
                        std::uint16_t port) {
  // Version 4 replies have no address type, so `family` counts only for version 5.
  if (socks_version == kSocks4Version) {
    return V4Response(kSocks4Granted, ip, port);
  }
  return V5Response(family, kSocks5Succeeded, ip, port);
}

SocksBytes FailureReply(std::uint8_t socks_version, IpVersion family, SocksCommandFailure failure) {
  if (socks_version == kSocks4Version) {
    // Version 4 gets one code for every failure; only version 5 is told the reason.
    return V4Response(kSocks4Rejected, {}, 0);
  }
  return V5Response(family, Socks5FailureCode(failure), {}, 0);
}

// --- Message parsers ------------------------------------------------------------------------

std::size_t SocksMessageParser::BytesWanted() const noexcept {
  if (FStatus != ParseStatus::kNeedMore) {
    return 0;
  }
  // The end of such a field is unknown, so a caller reading just what is wanted goes byte by byte
  // and never takes data that follows the message.
  if (FUntilNul) {
    return 1;
  }
  // Never 0 here: a filled field is completed at once, and CompleteField passes over fields of
  // length 0.
  return FFieldLength - FField.size();
}

bool SocksMessageParser::IsReadingNulField() const noexcept {
  return FStatus == ParseStatus::kNeedMore && FUntilNul;
}

// Takes input until the message is done, has failed or the input runs out, and may stop short of
// the end. Given 02 00 02 05, the greeting parser reads the count 2 and the methods 00 and 02 and
// returns 3; the 05 belongs to the next message.
std::size_t SocksMessageParser::Feed(std::span<const std::uint8_t> input) {
  std::size_t used = 0;
  while (FStatus == ParseStatus::kNeedMore && used < input.size()) {
    const auto rest = input.subspan(used);
    if (!FUntilNul) {
      // A field may arrive in pieces; FField keeps what came so far between calls.
      const std::size_t take = std::min(FFieldLength - FField.size(), rest.size());
      FField.append(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      used += take;
      if (FField.size() == FFieldLength) {
        CompleteField();
      }
      continue;
    }
    const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    const auto length = static_cast<std::size_t>(nul - rest.begin());
    // Cannot wrap, because nothing longer than `room` is ever appended. A field of exactly
    // kMaxNulFieldLength bytes still passes if the NUL comes next.
    const std::size_t room = kMaxNulFieldLength - FField.size();
    if (length > room) {
      // The first byte beyond the limit is enough to know; nothing waits for the NUL.
      used += room + 1;
      Fail(SocksRefusal::kLineTooLong);
      break;
    }
    FField.append(rest.begin(), nul);
    used += length;
    // No NUL yet: the input is used up and the field goes on with the next call.
    if (nul == rest.end()) {
      break;
    }
    ++used;  // the NUL itself
    CompleteField();
  }
  return used;
}

std::size_t SocksMessageParser::Feed(std::string_view input) { return Feed(AsBytes(input)); }

// Sets up the next field only; FField must already be empty, as it is in a constructor and inside
// OnField.
void SocksMessageParser::ExpectExact(std::size_t count) noexcept {
  FUntilNul = false;
  FFieldLength = count;
}

void SocksMessageParser::ExpectNulTerminated() noexcept {
  // This flag also keeps CompleteField from taking the length 0 set below for an empty field.
  FUntilNul = true;
  FFieldLength = 0;
}

void SocksMessageParser::Fail(SocksRefusal refusal) noexcept {
  FStatus = ParseStatus::kFailed;
  FRefusal = refusal;
}

void SocksMessageParser::CompleteField() {
  std::string field;
  // Emptied before OnField, which sets up the next field, while the local string keeps the view
  // passed to it valid.
  field.swap(FField);
  OnField(field);
  // A field of length 0 (no methods, an empty user name) is complete without a byte.
  while (FStatus == ParseStatus::kNeedMore && !FUntilNul && FFieldLength == 0) {
    // Each OnField call must expect another field, finish or fail, or this loop would not end.
    // With a user name length of 0 it runs once, for the empty name, and stops at the one-byte
    // password length.
    OnField({});
  }
}

Socks4RequestParser::Socks4RequestParser(IpVersion client_family) noexcept
    : FClientFamily(client_family) {
  ExpectExact(kSocks4HeaderLength);
}

void Socks4RequestParser::OnField(std::string_view field) {
  switch (FStage) {
    case Stage::kHeader: {
      // The handshake has already taken the version byte, so the command is at 0, the port at 1
      // and the address at 3.
      FResult.FCommand = ByteAt(field, 0);
      FResult.FPort = PortAt(field, 1);
      const std::string_view address = field.substr(3, kIPv4AddressLength);
      FResult.FHost = DottedDecimal(address);
      // DSTIP 0.0.0.x with x not 0 announces a host name after the USERID.
      FResult.FIsSocks4a =
          address.substr(0, 3) == std::string_view("\0\0\0", 3) && ByteAt(address, 3) != 0;
      FStage = Stage::kUserId;
      ExpectNulTerminated();
      return;
    }
    case Stage::kUserId:
      FResult.FUserId = field;
      // A plain version 4 request ends with the user id; only 4a sends a host name after it.
      if (!FResult.FIsSocks4a) {
        Finish();
        return;
      }
      FStage = Stage::kHostName;
      ExpectNulTerminated();
      return;
    case Stage::kHostName:
      FResult.FHost = field;
      // A name carries no address family, so the client's own is used.
      FResult.FIPVersion = FClientFamily;
      Finish();
      return;
  }
}

bool Socks5Greeting::Offers(std::uint8_t method) const noexcept {
  return std::find(FMethods.begin(), FMethods.end(), method) != FMethods.end();
}

// Starts at the method count, since the handshake has taken the version byte.
Socks5GreetingParser::Socks5GreetingParser() noexcept { ExpectExact(1); }

void Socks5GreetingParser::OnField(std::string_view field) {
  switch (FStage) {
    case Stage::kCount:
      FStage = Stage::kMethods;
      // A count of 0 leads straight to an empty method list, for which Offers is false whatever
      // the method.
      ExpectExact(ByteAt(field, 0));
      return;
    case Stage::kMethods:
      FResult.FMethods.assign(field.begin(), field.end());
      Finish();
      return;
  }
}

Socks5CredentialsParser::Socks5CredentialsParser() noexcept { ExpectExact(1); }

void Socks5CredentialsParser::OnField(std::string_view field) {
  switch (FStage) {
    case Stage::kVersion:
      // This message has a version byte of its own, separate from the SOCKS version the handshake
      // read.
      FResult.FVersion = ByteAt(field, 0);
      FStage = Stage::kUserLength;
      ExpectExact(1);
      return;
    case Stage::kUserLength:
      FStage = Stage::kUser;
      // 0 to 255 bytes; with 0 the next stage gets an empty field at once.
      ExpectExact(ByteAt(field, 0));
      return;
    case Stage::kUser:
      FResult.FUsername = field;
      FStage = Stage::kPasswordLength;
      ExpectExact(1);
      return;
    case Stage::kPasswordLength:
      FStage = Stage::kPassword;
      ExpectExact(ByteAt(field, 0));
      return;
    case Stage::kPassword:
      FResult.FPassword = field;
      Finish();
      return;
  }
}

Socks5RequestParser::Socks5RequestParser(IpVersion client_family) noexcept
    : FClientFamily(client_family) {
  ExpectExact(kSocks5RequestHeaderLength);
}

void Socks5RequestParser::OnField(std::string_view field) {
  switch (FStage) {
    case Stage::kHeader:
      // The request repeats the version byte, so its fields start one further on than in version
      // 4. Byte 2 is reserved and skipped.
      FResult.FVersion = ByteAt(field, 0);
      FResult.FCommand = ByteAt(field, 1);
      FResult.FAddressType = ByteAt(field, 3);
      // The type decides how much follows: a fixed length for the two address forms, a length byte
      // first for a domain name.
      switch (FResult.FAddressType) {
        case kAtypIPv4:
          FResult.FIPVersion = IpVersion::kIPv4;
          FStage = Stage::kAddressAndPort;
          ExpectExact(kIPv4AddressLength + kPortLength);
          return;
        case kAtypDomain:
          FResult.FIPVersion = FClientFamily;
          FStage = Stage::kDomainLength;
          ExpectExact(1);
          return;
        case kAtypIPv6:
          FResult.FIPVersion = IpVersion::kIPv6;
          FStage = Stage::kAddressAndPort;
          ExpectExact(kIPv6AddressLength + kPortLength);
          return;
        default:
          // The length of an unknown address type cannot be told, so the rest of the request is
          // left unread.
          Fail(SocksRefusal::kWrongAtyp);
          return;
      }
    case Stage::kDomainLength:
      FStage = Stage::kAddressAndPort;
      // The port is read together with the name: "example.com" has length 11, so 13 bytes are
      // expected. The sum is wider than a byte, so 255 gives 257 and does not wrap.
      ExpectExact(ByteAt(field, 0) + kPortLength);
      return;
    case Stage::kAddressAndPort: {
      // The port is the last two bytes for every address type, so one stage serves all three.
      const std::string_view address = field.substr(0, field.size() - kPortLength);
      FResult.FPort = PortAt(field, address.size());
      if (FResult.FAddressType == kAtypIPv4) {
        FResult.FHost = DottedDecimal(address);
      } else if (FResult.FAddressType == kAtypIPv6) {
        FResult.FHost = IPv6Text(address);
      } else {
        FResult.FHost = address;
      }
      Finish();
      return;
    }
  }
}

// --- Handshake ------------------------------------------------------------------------------

SocksHandshake::SocksHandshake(SocksSettings settings, IpVersion client_family) noexcept
    : FSettings(settings), FClientFamily(client_family) {}

// Null until OnVersion has installed the first parser.
SocksMessageParser* SocksHandshake::ActiveParser() noexcept {
  return ParserIn<SocksMessageParser>(FParser);
}

const SocksMessageParser* SocksHandshake::ActiveParser() const noexcept {
  return ParserIn<const SocksMessageParser>(FParser);
}

// 1 stands for the version byte. A pending reply is not considered here, so take it first: Feed
// uses nothing while one waits.
std::size_t SocksHandshake::BytesWanted() const noexcept {
  if (FPhase != Phase::kReading) {
    return 0;
  }
  const SocksMessageParser* parser = ActiveParser();
  return parser == nullptr ? 1 : parser->BytesWanted();
}

bool SocksHandshake::IsReadingNulField() const noexcept {
  const SocksMessageParser* parser = ActiveParser();
  return FPhase == Phase::kReading && parser != nullptr && parser->IsReadingNulField();
}

std::size_t SocksHandshake::Feed(std::span<const std::uint8_t> input) {
  std::size_t used = 0;
  // Bytes that a client sent ahead of a reply stay unused; the caller takes the reply and feeds
  // them again from the returned position.
  while (FPhase == Phase::kReading && !HasReply() && used < input.size()) {
    SocksMessageParser* parser = ActiveParser();
    if (parser == nullptr) {
      OnVersion(input[used]);
      ++used;
      continue;
    }
    // Counted before the switch, because OnParserDone may destroy the parser that `parser` points
    // to.
    used += parser->Feed(input.subspan(used));
    switch (parser->Status()) {
      // The parser has used all the input, so the loop ends by itself.
      case ParseStatus::kNeedMore:
        break;
      case ParseStatus::kDone:
        OnParserDone();
        break;
      case ParseStatus::kFailed: {
        const SocksRefusal refusal = parser->Refusal();
        // An unknown address type is refused before the request gave a family: IPv4 form.
        Refuse(refusal, refusal == SocksRefusal::kWrongAtyp
                            ? V5Response(IpVersion::kIPv4, kSocks5AddressTypeNotSupported, {}, 0)
                            : SocksBytes{});
        break;
      }
    }
  }
  return used;
}

std::size_t SocksHandshake::Feed(std::string_view input) { return Feed(AsBytes(input)); }

SocksBytes SocksHandshake::TakeReply() noexcept {
  SocksBytes reply;
  // Leaves FReply empty, so a second call returns nothing and Feed can go on.
  reply.swap(FReply);
  return reply;
}

void SocksHandshake::OnVersion(std::uint8_t version) {
  FSocksVersion = version;
  // Recorded even for a refused version, so the caller can see what the client asked for.
  FRequest.FSocksVersion = version;
  if (version == kSocks4Version && FSettings.FAllowSocks4) {
    FParser.emplace<Socks4RequestParser>(FClientFamily);
    return;
  }
  if (version == kSocks5Version && FSettings.FAllowSocks5) {
    FParser.emplace<Socks5GreetingParser>();
    return;
  }
  // A refused version 5 leaves its method list unread; other versions get no reply at all.
  if (version == kSocks4Version) {
    Refuse(SocksRefusal::kWrongSocksVer, V4Response(kSocks4Rejected, {}, 0));
    return;
  }
  if (version == kSocks5Version) {
    Refuse(SocksRefusal::kWrongSocksVer, V5MethodResponse(kMethodNoAcceptable));
    return;
  }
  Refuse(SocksRefusal::kWrongSocksVer, {});
}

void SocksHandshake::OnParserDone() {
  // Each step copies what it needs before it may replace the parser it came from.
  if (const auto* parser = std::get_if<Socks4RequestParser>(&FParser)) {
    OnSocks4Request(parser->Result());
    return;
  }
  if (const auto* parser = std::get_if<Socks5GreetingParser>(&FParser)) {
    OnSocks5Greeting(parser->Result());
    return;
  }
  if (const auto* parser = std::get_if<Socks5CredentialsParser>(&FParser)) {
    FRequest.FUsername = parser->Result().FUsername;
    FRequest.FPassword = parser->Result().FPassword;
    // Stops Feed and BytesWanted until the caller reports its verdict through Authenticate.
    FPhase = Phase::kAuthenticating;
    return;
  }
  if (const auto* parser = std::get_if<Socks5RequestParser>(&FParser)) {
    OnSocks5Request(parser->Result());
  }
}

void SocksHandshake::OnSocks4Request(const Socks4Request& request) {
  FRequest.FHost = request.FHost;
  FRequest.FPort = request.FPort;
  FRequest.FIPVersion = request.FIPVersion;
  // Kept because the command is judged only after the login: a wrong login is refused as such even
  // if the command is unknown too.
  FSocks4Command = request.FCommand;
  if (!FSettings.FNeedsAuthentication) {
    AcceptCommand(request.FCommand);
    return;
  }
  // Version 4 has no password field, so the user id is checked with an empty password.
  FRequest.FUsername = request.FUserId;
  FRequest.FPassword.clear();
  FPhase = Phase::kAuthenticating;
}

void SocksHandshake::OnSocks5Greeting(const Socks5Greeting& greeting) {
  if (!FSettings.FNeedsAuthentication) {
    // Served without authentication whatever the client offered.
    FReply = V5MethodResponse(kMethodNoAuthentication);
    // Destroys the greeting parser and with it the object `greeting` refers to, so `greeting` must
    // not be used after this.
    FParser.emplace<Socks5RequestParser>(FClientFamily);
    return;
  }
  // With authentication required, user name and password is the only method accepted, wherever it
  // stands in the client's list.
  if (!greeting.Offers(kMethodUserPassword)) {
    Refuse(SocksRefusal::kNotSupported, V5MethodResponse(kMethodNoAcceptable));
    return;
  }
  FReply = V5MethodResponse(kMethodUserPassword);
  FParser.emplace<Socks5CredentialsParser>();
}

void SocksHandshake::OnSocks5Request(const Socks5Request& request) {
  FRequest.FHost = request.FHost;
  FRequest.FPort = request.FPort;
  // Set before AcceptCommand, which picks the form of a refusal by this family.
  FRequest.FIPVersion = request.FIPVersion;
  AcceptCommand(request.FCommand);
}

void SocksHandshake::Authenticate(bool accepted) {
  // Calling this in another phase is a programming error: debug builds stop here, and with NDEBUG
  // the call has no effect.
  assert(FPhase == Phase::kAuthenticating);
  if (FPhase != Phase::kAuthenticating) {
    return;
  }
  if (FSocksVersion == kSocks4Version) {
    if (!accepted) {
      Refuse(SocksRefusal::kInvalidLogin, V4Response(kSocks4UserRefused, {}, 0));
      return;
    }
    // Version 4 has no reply for a login alone, so acceptance goes straight on to the command.
    AcceptCommand(FSocks4Command);
    return;
  }
  if (!accepted) {
    Refuse(SocksRefusal::kInvalidLogin, V5AuthResponse(kAuthFailed));
    return;
  }
  FReply = V5AuthResponse(kAuthSucceeded);
  // Version 5 sends its request as a further message after the login, so reading resumes, once the
  // reply above has been taken.
  FPhase = Phase::kReading;
  FParser.emplace<Socks5RequestParser>(FClientFamily);
}

void SocksHandshake::AcceptCommand(std::uint8_t command) {
  if (command == kCommandConnect || command == kCommandBind) {
    // The cast comes after the check, so FCommand only ever gets one of the two served commands.
    // No reply is queued, as the outcome of the command is not known yet.
    FRequest.FCommand = static_cast<SocksCommand>(command);
    FPhase = Phase::kRequested;
    return;
  }
  // UDP ASSOCIATE is refused like any unknown command.
  Refuse(SocksRefusal::kWrongSocksCmd,
         FSocksVersion == kSocks4Version
             ? V4Response(kSocks4Rejected, {}, 0)
             : V5Response(FRequest.FIPVersion, kSocks5CommandNotSupported, {}, 0));
}

// Final: no step leaves kRefused. `reply` may be empty, and then the client is told nothing; the
// caller can still take a queued reply, since TakeReply does not depend on the phase.
void SocksHandshake::Refuse(SocksRefusal refusal, SocksBytes reply) {
  FRefusal = refusal;
  FReply = std::move(reply);
  FPhase = Phase::kRefused;
}

}  // namespace wendlock::proxy

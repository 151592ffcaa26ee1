// The SOCKS 4, 4a and 5 wire protocol (RFC 1928, RFC 1929) as pure code over bytes: the
// message parsers, the handshake state machine that strings them together, and every reply.
// Nothing here touches a descriptor; the SOCKS server reads and writes, this file decides.
//
// Threads: everything here is pure. Free functions may be called from any thread; a parser or
// handshake object belongs to one connection and is used by one thread at a time.
//
// How a server drives a connection (the whole handshake, up to the parsed request):
//
//   SocksHandshake handshake(settings, family_of_the_client_connection);
//   for (;;) {
//     switch (handshake.CurrentPhase()) {
//       case SocksHandshake::Phase::kReading:
//         if (handshake.HasReply()) {
//           client.Write(handshake.TakeReply());          // one reply, one write
//         }
//         (void)handshake.Feed(client.ReadBytes(handshake.BytesWanted()));  // exact count
//         break;
//       case SocksHandshake::Phase::kAuthenticating:
//         handshake.Authenticate(DoAuthenticate(handshake.Username(), handshake.Password()));
//         break;
//       case SocksHandshake::Phase::kRefused:
//         client.Write(handshake.TakeReply());            // may be empty; then close
//         client.Close();
//         ThrowRefusal(handshake.Refusal());
//       case SocksHandshake::Phase::kRequested:
//         if (handshake.HasReply()) {
//           client.Write(handshake.TakeReply());
//         }
//         return handshake.Request();                     // CONNECT or BIND, see SocksRequest
//     }
//   }
//
// Reading exactly BytesWanted() bytes never reads past the handshake, so bytes the client
// sends after its request stay in the connection for the relay. BytesWanted() is 1 inside a
// NUL-terminated field (the SOCKS4 USERID, the SOCKS4a host name); a caller with a buffered
// "read up to a terminator" may read such a field whole (IsReadingNulField(), at most
// kMaxNulFieldLength bytes before the NUL) and feed it with its NUL. Feed also accepts more
// bytes than wanted: it takes what belongs to the handshake, stops where a reply must go out
// or a decision is due, and returns how many it took; the caller keeps the rest.
//
// Then the command: SuccessReply / FailureReply build its replies for the request's version
// and family; the connect-failure mapping is FailureReply(..., SocksCommandFailure::...).
//
// Left to the server: the time limit on the whole handshake (the reads here have none), and
// escaping the client's user name before it goes into a log line (it is raw bytes here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendlock::proxy {

// Bytes of one reply, written to the client in one write.
using SocksBytes = std::vector<std::uint8_t>;

// Address family of a request: chooses the outbound socket's family and the address type and
// length of every SOCKS5 reply.
enum class IpVersion : std::uint8_t { kIPv4, kIPv6 };

// Version bytes.
inline constexpr std::uint8_t kSocks4Version = 4;
inline constexpr std::uint8_t kSocks5Version = 5;
// First byte of every SOCKS4 reply.
inline constexpr std::uint8_t kSocks4ReplyVersion = 0;
// First byte of the user name and password status reply (RFC 1929).
inline constexpr std::uint8_t kSocks5AuthReplyVersion = 1;

// Commands (one byte, both versions).
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kCommandBind = 2;
inline constexpr std::uint8_t kCommandUdpAssociate = 3;

// SOCKS5 address types.
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

// SOCKS5 methods.
inline constexpr std::uint8_t kMethodNoAuthentication = 0;
inline constexpr std::uint8_t kMethodUserPassword = 2;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

// SOCKS4 reply codes.
inline constexpr std::uint8_t kSocks4Granted = 90;
inline constexpr std::uint8_t kSocks4Rejected = 91;
inline constexpr std::uint8_t kSocks4UserRefused = 93;

// SOCKS5 reply codes (REP).
inline constexpr std::uint8_t kSocks5Succeeded = 0;
inline constexpr std::uint8_t kSocks5GeneralFailure = 1;
inline constexpr std::uint8_t kSocks5NotAllowed = 2;
inline constexpr std::uint8_t kSocks5HostUnreachable = 4;
inline constexpr std::uint8_t kSocks5CommandNotSupported = 7;
inline constexpr std::uint8_t kSocks5AddressTypeNotSupported = 8;

// User name and password status (RFC 1929).
inline constexpr std::uint8_t kAuthSucceeded = 0;
inline constexpr std::uint8_t kAuthFailed = 1;

// Sizes on the wire.
inline constexpr std::size_t kSocks4HeaderLength = 7;         // CD, DSTPORT, DSTIP
inline constexpr std::size_t kSocks5RequestHeaderLength = 4;  // VER, CMD, RSV, ATYP
inline constexpr std::size_t kIPv4AddressLength = 4;
inline constexpr std::size_t kIPv6AddressLength = 16;
inline constexpr std::size_t kPortLength = 2;
inline constexpr std::size_t kSocks4ReplyLength = 8;
inline constexpr std::size_t kSocks5IPv4ReplyLength = 10;
inline constexpr std::size_t kSocks5IPv6ReplyLength = 22;
// Longest USERID or SOCKS4a host name before its NUL, the connection's line limit: a client
// cannot make the server hold more for one field.
inline constexpr std::size_t kMaxNulFieldLength = 16384;

// Bounds of the relay chunk size, and the clamp each command applies to the configured size.
inline constexpr std::int32_t cMinBufSize = 4096;
inline constexpr std::int32_t cMaxBufSize = 4194304;
[[nodiscard]] std::int32_t ClampChunkSize(std::int32_t buffer_size) noexcept;

// Why a handshake ends without a request. Each maps to one error class (ThrowRefusal).
enum class SocksRefusal : std::uint8_t {
  kWrongSocksVer,  // version byte not served: EIdSocksSvrWrongSocksVer
  kNotSupported,   // authentication required, method 2 not offered: EIdSocksSvrNotSupported
  kInvalidLogin,   // the authentication decision was no: EIdSocksSvrInvalidLogin
  kWrongAtyp,      // SOCKS5 address type not 1, 3 or 4: EIdSocksSvrSocks5WrongATYP
  kWrongSocksCmd,  // command other than CONNECT or BIND: EIdSocksSvrWrongSocksCmd
  kLineTooLong,    // USERID or host name over kMaxNulFieldLength: platform::EProtocolError
};

// Throws the error class of `refusal` with its fixed message.
[[noreturn]] void ThrowRefusal(SocksRefusal refusal);

// Why a command fails after a handshake: each gives one reply code per version.
enum class SocksCommandFailure : std::uint8_t {
  kAccessDenied,   // a veto hook refused: 91 / REP 2
  kConnectFailed,  // the outbound connect failed or timed out: 91 / REP 4
  kBindFailed,     // BIND could not listen: 91 / REP 1
  kAcceptFailed,   // BIND had no peer in time, or accepting failed: 91 / REP 1
  kPeerMismatch,   // the BIND peer check refused: 91 / REP 1
};

// --- Replies --------------------------------------------------------------------------------

// `host` as `family`'s network-order bytes (4 or 16) when it is a literal address of exactly
// that family; all zero otherwise, the empty text included.
[[nodiscard]] SocksBytes AddressToBytes(std::string_view host, IpVersion family);

// SOCKS4 reply, always 8 bytes: 0, status, port, IPv4 address of `ip` (zeros for other text).
[[nodiscard]] SocksBytes V4Response(std::uint8_t status, std::string_view ip, std::uint16_t port);
// Method selection: 5, method.
[[nodiscard]] SocksBytes V5MethodResponse(std::uint8_t method);
// User name and password status: 1, status.
[[nodiscard]] SocksBytes V5AuthResponse(std::uint8_t status);
// SOCKS5 reply: 5, REP, 0, ATYP of `family`, `ip` in that family, port; 10 or 22 bytes.
[[nodiscard]] SocksBytes V5Response(IpVersion family, std::uint8_t status, std::string_view ip,
                                    std::uint16_t port);

// The success reply of a command (its bound or peer address and port) in the request's version:
// SOCKS4 90, SOCKS5 REP 0.
[[nodiscard]] SocksBytes SuccessReply(std::uint8_t socks_version, IpVersion family,
                                      std::string_view ip, std::uint16_t port);
// The failure reply of a command: an empty address and port 0 with the code of `failure`.
[[nodiscard]] SocksBytes FailureReply(std::uint8_t socks_version, IpVersion family,
                                      SocksCommandFailure failure);

// --- Message parsers ------------------------------------------------------------------------

enum class ParseStatus : std::uint8_t { kNeedMore, kDone, kFailed };

// What every incremental parser shares: it collects one field at a time, either an exact count
// of bytes or the bytes before a NUL (bounded by kMaxNulFieldLength), and hands each whole
// field to the message's own step. It never consumes a byte past its message.
class SocksMessageParser {
 public:
  virtual ~SocksMessageParser() = default;

  [[nodiscard]] ParseStatus Status() const noexcept { return FStatus; }
  // Bytes to read before the parser can move on: the rest of a fixed field, 1 inside a
  // NUL-terminated field, 0 when done or failed.
  [[nodiscard]] std::size_t BytesWanted() const noexcept;
  [[nodiscard]] bool IsReadingNulField() const noexcept;
  // Takes bytes from the front of `input` up to the end of the message or a failure; returns
  // how many it took (all of them while the message goes on).
  [[nodiscard]] std::size_t Feed(std::span<const std::uint8_t> input);
  [[nodiscard]] std::size_t Feed(std::string_view input);
  // Why it failed; meaningful only in kFailed.
  [[nodiscard]] SocksRefusal Refusal() const noexcept { return FRefusal; }

 protected:
  SocksMessageParser() = default;
  SocksMessageParser(const SocksMessageParser&) = default;
  SocksMessageParser& operator=(const SocksMessageParser&) = default;

  // Called by OnField (and the constructor) to say what comes next.
  void ExpectExact(std::size_t count) noexcept;
  void ExpectNulTerminated() noexcept;
  void Finish() noexcept { FStatus = ParseStatus::kDone; }
  void Fail(SocksRefusal refusal) noexcept;

  // One whole field (without its NUL); the step sets the next expectation or ends.
  virtual void OnField(std::string_view field) = 0;

 private:
  void CompleteField();

  std::string FField;
  std::size_t FFieldLength = 0;
  bool FUntilNul = false;
  ParseStatus FStatus = ParseStatus::kNeedMore;
  SocksRefusal FRefusal = SocksRefusal::kWrongSocksVer;
};

// SOCKS4 / 4a request after its version byte: CD, DSTPORT, DSTIP, USERID NUL, and for DSTIP
// 0.0.0.x with x not 0 the host name NUL.
struct Socks4Request {
  std::uint8_t FCommand = 0;
  std::uint16_t FPort = 0;
  // DSTIP in dotted decimal, or the SOCKS4a host name (any bytes but NUL).
  std::string FHost;
  std::string FUserId;
  bool FIsSocks4a = false;
  // IPv4, or for SOCKS4a the family of the client's own connection.
  IpVersion FIPVersion = IpVersion::kIPv4;
};

class Socks4RequestParser final : public SocksMessageParser {
 public:
  explicit Socks4RequestParser(IpVersion client_family) noexcept;
  // Meaningful in kDone; fields fill in as they arrive.
  [[nodiscard]] const Socks4Request& Result() const noexcept { return FResult; }

 private:
  enum class Stage : std::uint8_t { kHeader, kUserId, kHostName };
  void OnField(std::string_view field) override;

  IpVersion FClientFamily;
  Stage FStage = Stage::kHeader;
  Socks4Request FResult;
};

// SOCKS5 greeting after its version byte: NMETHODS, METHODS.
struct Socks5Greeting {
  std::vector<std::uint8_t> FMethods;
  [[nodiscard]] bool Offers(std::uint8_t method) const noexcept;
};

class Socks5GreetingParser final : public SocksMessageParser {
 public:
  Socks5GreetingParser() noexcept;
  [[nodiscard]] const Socks5Greeting& Result() const noexcept { return FResult; }

 private:
  enum class Stage : std::uint8_t { kCount, kMethods };
  void OnField(std::string_view field) override;

  Stage FStage = Stage::kCount;
  Socks5Greeting FResult;
};

// User name and password sub-negotiation (RFC 1929): VER, ULEN, UNAME, PLEN, PASSWD. Any
// version byte is taken; names and passwords are raw bytes, 0 to 255 of each.
struct Socks5Credentials {
  std::uint8_t FVersion = 0;
  std::string FUsername;
  std::string FPassword;
};

class Socks5CredentialsParser final : public SocksMessageParser {
 public:
  Socks5CredentialsParser() noexcept;
  [[nodiscard]] const Socks5Credentials& Result() const noexcept { return FResult; }

 private:
  enum class Stage : std::uint8_t { kVersion, kUserLength, kUser, kPasswordLength, kPassword };
  void OnField(std::string_view field) override;

  Stage FStage = Stage::kVersion;
  Socks5Credentials FResult;
};

// SOCKS5 request: VER (any), CMD, RSV (ignored), ATYP, DST.ADDR, DST.PORT. An address type
// other than 1, 3, 4 fails with kWrongAtyp right after the four header bytes.
struct Socks5Request {
  std::uint8_t FVersion = 0;
  std::uint8_t FCommand = 0;
  std::uint8_t FAddressType = 0;
  // Dotted decimal, the domain name's bytes as sent (any byte, NUL included, 0 to 255 of
  // them), or the IPv6 address in its compressed text form.
  std::string FHost;
  std::uint16_t FPort = 0;
  // IPv4 for ATYP 1, IPv6 for ATYP 4, the client connection's family for a domain name.
  IpVersion FIPVersion = IpVersion::kIPv4;
};

class Socks5RequestParser final : public SocksMessageParser {
 public:
  explicit Socks5RequestParser(IpVersion client_family) noexcept;
  [[nodiscard]] const Socks5Request& Result() const noexcept { return FResult; }

 private:
  enum class Stage : std::uint8_t { kHeader, kDomainLength, kAddressAndPort };
  void OnField(std::string_view field) override;

  IpVersion FClientFamily;
  Stage FStage = Stage::kHeader;
  Socks5Request FResult;
};

// --- Handshake ------------------------------------------------------------------------------

// The server's settings, fixed while it is active.
struct SocksSettings {
  bool FAllowSocks4 = true;
  bool FAllowSocks5 = true;
  // Clients must authenticate: SOCKS5 by method 2, SOCKS4 by its USERID (with an empty
  // password, so it never passes a real password check).
  bool FNeedsAuthentication = false;
};

enum class SocksCommand : std::uint8_t { kConnect = kCommandConnect, kBind = kCommandBind };

// A request the handshake accepted.
struct SocksRequest {
  std::uint8_t FSocksVersion = 0;  // 4 (also for 4a) or 5
  SocksCommand FCommand = SocksCommand::kConnect;
  std::string FHost;
  std::uint16_t FPort = 0;
  IpVersion FIPVersion = IpVersion::kIPv4;
  // What the client gave when authentication is required; empty otherwise.
  std::string FUsername;
  std::string FPassword;

  bool operator==(const SocksRequest&) const = default;
};

// One connection's handshake from its first byte to an accepted CONNECT or BIND request or a
// refusal, with the replies on the way. See the top of this file for the driving loop.
class SocksHandshake final {
 public:
  enum class Phase : std::uint8_t {
    kReading,         // feed client bytes (BytesWanted() of them)
    kAuthenticating,  // call Authenticate with the decision on Username() and Password()
    kRefused,         // send the reply if any, close the client, ThrowRefusal(Refusal())
    kRequested,       // Request() holds the accepted request
  };

  SocksHandshake(SocksSettings settings, IpVersion client_family) noexcept;

  [[nodiscard]] Phase CurrentPhase() const noexcept { return FPhase; }
  // Bytes to read next in kReading (never more than the handshake still needs); 0 otherwise.
  [[nodiscard]] std::size_t BytesWanted() const noexcept;
  [[nodiscard]] bool IsReadingNulField() const noexcept;

  // Takes bytes from the front of `input` (kReading only) and returns how many it took. It
  // stops early where a reply is due or the phase changes; the rest is the caller's.
  [[nodiscard]] std::size_t Feed(std::span<const std::uint8_t> input);
  [[nodiscard]] std::size_t Feed(std::string_view input);

  // A reply to write before anything else is done; TakeReply hands it over and clears it.
  [[nodiscard]] bool HasReply() const noexcept { return !FReply.empty(); }
  [[nodiscard]] SocksBytes TakeReply() noexcept;

  // The version byte, 0 until it is read.
  [[nodiscard]] std::uint8_t SocksVersion() const noexcept { return FSocksVersion; }
  // What the client gave; filled for kAuthenticating.
  [[nodiscard]] const std::string& Username() const noexcept { return FRequest.FUsername; }
  [[nodiscard]] const std::string& Password() const noexcept { return FRequest.FPassword; }
  // The decision, in kAuthenticating only: queues the reply and moves on.
  void Authenticate(bool accepted);

  // Meaningful in kRefused.
  [[nodiscard]] SocksRefusal Refusal() const noexcept { return FRefusal; }
  // Meaningful in kRequested.
  [[nodiscard]] const SocksRequest& Request() const noexcept { return FRequest; }

 private:
  void OnVersion(std::uint8_t version);
  void OnParserDone();
  void OnSocks4Request(const Socks4Request& request);
  void OnSocks5Greeting(const Socks5Greeting& greeting);
  void OnSocks5Request(const Socks5Request& request);
  void AcceptCommand(std::uint8_t command);
  void Refuse(SocksRefusal refusal, SocksBytes reply);
  [[nodiscard]] SocksMessageParser* ActiveParser() noexcept;
  [[nodiscard]] const SocksMessageParser* ActiveParser() const noexcept;

  SocksSettings FSettings;
  IpVersion FClientFamily;
  Phase FPhase = Phase::kReading;
  std::uint8_t FSocksVersion = 0;
  std::variant<std::monostate, Socks4RequestParser, Socks5GreetingParser, Socks5CredentialsParser,
               Socks5RequestParser>
      FParser;
  // The command the SOCKS4 request named, kept across its authentication.
  std::uint8_t FSocks4Command = 0;
  SocksBytes FReply;
  SocksRefusal FRefusal = SocksRefusal::kWrongSocksVer;
  SocksRequest FRequest;
};

}  // namespace wendlock::proxy

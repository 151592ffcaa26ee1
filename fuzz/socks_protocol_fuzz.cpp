// libFuzzer target for the SOCKS protocol layer: the handshake under every setting and the
// message parsers, each fed whole and one byte at a time, with their invariants checked.
//
// Input: one control byte, then the client's bytes. Control bits: 0 AllowSocks4, 1 AllowSocks5,
// 2 NeedsAuthentication, 3 client over IPv6, 4 authentication decision, 5-7 which parser
// besides the handshake sees the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proxy/socks_protocol.h"

namespace {

using wendlock::proxy::IpVersion;
using wendlock::proxy::kMaxNulFieldLength;
using wendlock::proxy::SocksBytes;
using wendlock::proxy::SocksHandshake;
using wendlock::proxy::SocksMessageParser;
using wendlock::proxy::SocksSettings;

// Decodes settings from the control byte, replays the same client bytes through several handshakes
// that differ only in how the bytes are cut up, and demands equal outcomes, so a result that
// depends on packet boundaries stops the run. The bytes then go to one message parser, which gets
// the same whole-against-bytewise comparison, or to the reply builders. Each pass builds its own
// handshake or parser, so nothing carries over from one input to the next. A failed condition
// aborts the process, which works with NDEBUG too, unlike assert.
void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Two runs count as equal only if they end in the same phase, give the same replies in the same
// order and consume the same number of bytes.
struct Outcome {
  SocksHandshake::Phase FPhase = SocksHandshake::Phase::kReading;
  std::vector<SocksBytes> FReplies;
  std::size_t FConsumed = 0;
  bool operator==(const Outcome&) const = default;
};

// Runs one handshake over `input` in pieces of `piece` bytes (0: all at once).
Outcome RunHandshake(const SocksSettings& settings, IpVersion family, bool decision,
                     std::span<const std::uint8_t> input, std::size_t piece) {
  SocksHandshake handshake(settings, family);
  Outcome outcome;
  std::size_t position = 0;
  for (;;) {
    // Taken before the phase is examined, so a last reply queued together with the move to an end
    // phase is still recorded before the loop breaks.
    if (handshake.HasReply()) {
      outcome.FReplies.push_back(handshake.TakeReply());
    }
    const SocksHandshake::Phase phase = handshake.CurrentPhase();
    if (phase == SocksHandshake::Phase::kAuthenticating) {
      Check(handshake.Username().size() <= kMaxNulFieldLength);
      handshake.Authenticate(decision);
      continue;
    }
    // Running out of input while still reading is a normal end: a truncated handshake must stop in
    // the same state for each piece size.
    if (phase != SocksHandshake::Phase::kReading || position == input.size()) {
      outcome.FPhase = phase;
      break;
    }
    Check(handshake.BytesWanted() > 0);
    const std::size_t rest = input.size() - position;
    // With 10 bytes left, piece 3 offers 3; with 2 left it offers 2; piece 0 offers all 10.
    const std::size_t offered = piece == 0 || piece > rest ? rest : piece;
    const std::size_t used = handshake.Feed(input.subspan(position, offered));
    Check(used <= offered);
    // Taking nothing is allowed only if a reply appeared or the phase changed. Otherwise the next
    // pass would offer the same bytes again and the loop would not end.
    Check(used > 0 || handshake.HasReply() ||
          handshake.CurrentPhase() != SocksHandshake::Phase::kReading);
    position += used;
  }
  if (outcome.FPhase == SocksHandshake::Phase::kRequested) {
    const auto& request = handshake.Request();
    Check(request.FSocksVersion == 4 || request.FSocksVersion == 5);
    Check(request.FHost.size() <= kMaxNulFieldLength);
    // Every reply the command could send must be buildable from what was parsed.
    Check(!wendlock::proxy::SuccessReply(request.FSocksVersion, request.FIPVersion, request.FHost,
                                         request.FPort)
               .empty());
  }
  // Counts the bytes Feed took, not those offered, so data after the end of the handshake is left
  // out.
  outcome.FConsumed = position;
  return outcome;
}

template <typename Parser, typename... Args>
void RunParser(std::span<const std::uint8_t> input, Args... args) {
  Parser whole(args...);
  const std::size_t used = whole.Feed(input);
  Check(used <= input.size());
  Parser bytewise(args...);
  std::size_t bytewise_used = 0;
  for (std::size_t index = 0; index < input.size(); ++index) {
    // Feeding stops once the parser has finished or failed; the whole-input parser must leave the
    // same trailing bytes untaken.
    if (bytewise.Status() != wendlock::proxy::ParseStatus::kNeedMore) {
      break;
    }
    bytewise_used += bytewise.Feed(input.subspan(index, 1));
  }
  Check(whole.Status() == bytewise.Status());
  Check(used == bytewise_used);
  // Holds in both directions: a parser that needs more must ask for at least one byte, and one
  // that is done or failed must ask for none.
  Check((whole.Status() == wendlock::proxy::ParseStatus::kNeedMore) == (whole.BytesWanted() > 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a control byte there is nothing to decode, and size - 1 below would wrap around.
  if (size == 0) {
    return 0;
  }
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  // Example: control 0x2B has bits 0, 1, 3 and 5 set, so both versions are allowed, no
  // authentication is needed, the client is on IPv6, the decision is false, and control >> 5 is 1,
  // the greeting parser.
  const SocksSettings settings{.FAllowSocks4 = (control & 1) != 0,
                               .FAllowSocks5 = (control & 2) != 0,
                               .FNeedsAuthentication = (control & 4) != 0};
  const IpVersion family = (control & 8) != 0 ? IpVersion::kIPv6 : IpVersion::kIPv4;
  const bool decision = (control & 16) != 0;

  const Outcome whole = RunHandshake(settings, family, decision, input, 0);
  Check(whole == RunHandshake(settings, family, decision, input, 1));
  // Pieces of 3 can stop inside a field or carry the end of one message and the start of the next.
  Check(whole == RunHandshake(settings, family, decision, input, 3));
  for (const SocksBytes& reply : whole.FReplies) {
    // 2 bytes are a SOCKS5 method or authentication answer, 8 a SOCKS4 reply, and 10 or 22 a
    // SOCKS5 reply with an IPv4 or IPv6 address (4 + 4 + 2 or 4 + 16 + 2).
    Check(reply.size() == 2 || reply.size() == 8 || reply.size() == 10 || reply.size() == 22);
  }

  // The shift leaves 0 to 7; 4 to 7 share the default branch.
  switch (control >> 5) {
    case 0:
      RunParser<wendlock::proxy::Socks4RequestParser>(input, family);
      break;
    case 1:
      RunParser<wendlock::proxy::Socks5GreetingParser>(input);
      break;
    case 2:
      RunParser<wendlock::proxy::Socks5CredentialsParser>(input);
      break;
    case 3:
      RunParser<wendlock::proxy::Socks5RequestParser>(input, family);
      break;
    default: {
      // The bytes as an address text for the reply builders.
      const std::string text(input.begin(), input.end());
      // The text may be empty, contain NUL bytes or be no address at all, yet the reply length
      // must stay fixed.
      Check(wendlock::proxy::V4Response(90, text, 1).size() == 8);
      Check(wendlock::proxy::V5Response(family, 0, text, 1).size() ==
            (family == IpVersion::kIPv6 ? 22u : 10u));
      break;
    }
  }
  return 0;
}

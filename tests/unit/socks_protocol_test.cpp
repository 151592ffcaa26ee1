// The SOCKS 4/4a/5 protocol layer: every handshake fed whole, split at every offset, one byte
// at a time and by exact reads; refusals with their exact bytes; limits; reply layouts.
#include "proxy/socks_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "proxy/socks_errors.h"
#include "socks_test_bytes.h"

namespace wendlock::proxy {
namespace {

using test::Bytes;
using test::SocksCredentials;

using Phase = SocksHandshake::Phase;

// The input as it arrives when every byte comes in a read of its own.
std::vector<std::string> OneByteChunks(std::string_view input) {
  std::vector<std::string> chunks;
  for (const char byte : input) {
    // The count-and-character form keeps a zero byte as a chunk of length one. An empty input
    // gives no chunks at all.
    chunks.emplace_back(1, byte);
  }
  return chunks;
}

// Copies by iterator range, so zero bytes inside a reply are kept and do not end the string.
std::string AsString(const SocksBytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string Hex(std::string_view bytes) {
  std::ostringstream out;
  out << std::hex;
  for (const char byte : bytes) {
    // The step through uint8_t stops a signed char from printing 0xFF as ffffffff, and the int
    // makes the stream write a number instead of a character. Values are not padded: 5 prints as
    // "5".
    out << ' ' << static_cast<int>(static_cast<std::uint8_t>(byte));
  }
  return out.str();
}

// What a server would see of one handshake: the replies it writes, the authentication
// questions it answers, where it ends and how many client bytes it took.
struct Transcript {
  Phase FPhase = Phase::kReading;
  std::vector<std::string> FReplies;
  std::vector<std::string> FAsked;  // "user:password" per authentication question
  // Set just when the handshake ends in kRefused, as FRequest is just for kRequested. A truncated
  // input leaves both empty.
  std::optional<SocksRefusal> FRefusal;
  std::optional<SocksRequest> FRequest;
  // Counts the bytes the handshake took, not those that arrived, so bytes sent after its end show
  // up as a difference.
  std::size_t FConsumed = 0;

  // Memberwise comparison lets a single EXPECT_EQ check phase, replies, questions, outcome and
  // consumed bytes together. A field added here is compared without further work, but Describe
  // must be extended by hand to print it.
  bool operator==(const Transcript&) const = default;
};

std::string Describe(const Transcript& transcript) {
  std::ostringstream out;
  out << "phase " << static_cast<int>(transcript.FPhase) << ", consumed " << transcript.FConsumed;
  for (const std::string& reply : transcript.FReplies) {
    out << ", reply" << Hex(reply);
  }
  for (const std::string& asked : transcript.FAsked) {
    out << ", asked " << asked;
  }
  if (transcript.FRefusal) {
    out << ", refusal " << static_cast<int>(*transcript.FRefusal);
  }
  if (const auto& request = transcript.FRequest) {
    // FSocksVersion is a uint8_t, which a stream would write as a character. The int braces make
    // it print as 4 or 5.
    out << ", request v" << int{request->FSocksVersion} << " cmd "
        << static_cast<int>(request->FCommand) << " host '" << request->FHost << "' port "
        << request->FPort << " family " << static_cast<int>(request->FIPVersion) << " user '"
        << request->FUsername << "' pass '" << request->FPassword << "'";
  }
  return out.str();
}

// Handles whatever the handshake asks for, other than bytes; false when it wants bytes.
bool Serve(SocksHandshake& handshake, bool decision, Transcript& transcript) {
  // The reply is collected before the phase is examined, because Feed takes nothing while a reply
  // waits and a refusal can carry one too. After a SOCKS5 greeting, for example, the phase is
  // kReading again but {5, 0} has to go out first.
  if (handshake.HasReply()) {
    transcript.FReplies.push_back(AsString(handshake.TakeReply()));
  }
  transcript.FPhase = handshake.CurrentPhase();
  switch (handshake.CurrentPhase()) {
    case Phase::kReading:
      return false;
    case Phase::kAuthenticating:
      transcript.FAsked.push_back(handshake.Username() + ":" + handshake.Password());
      // The decision can queue a reply and move the phase on, so true sends the caller round
      // again. With accepted SOCKS5 credentials the next call picks up {1, 0} and finds the
      // handshake reading.
      handshake.Authenticate(decision);
      return true;
    case Phase::kRefused:
      transcript.FRefusal = handshake.Refusal();
      return false;
    case Phase::kRequested:
      transcript.FRequest = handshake.Request();
      return false;
  }
  return false;
}

// Feeds the chunks as they would arrive, keeping what the handshake leaves for later.
Transcript Drive(const SocksSettings& settings, IpVersion family,
                 const std::vector<std::string>& chunks, bool decision) {
  // The handshake under test is fed from pending, which holds bytes that arrived but were not
  // taken yet. A new chunk is fetched once pending is empty, so bytes keep their order across
  // chunk borders.
  SocksHandshake handshake(settings, family);
  Transcript transcript;
  std::string pending;
  std::size_t next_chunk = 0;
  std::size_t arrived = 0;
  for (;;) {
    // Runs until the handshake needs bytes or has ended. The work is done in the condition, hence
    // the empty body.
    while (Serve(handshake, decision, transcript)) {
    }
    if (transcript.FPhase != Phase::kReading) {
      break;
    }
    if (pending.empty()) {
      // Chunks running out in the reading phase is a normal end here: the transcript keeps
      // kReading, which the truncation test relies on.
      if (next_chunk == chunks.size()) {
        break;
      }
      pending = chunks[next_chunk++];
      arrived += pending.size();
      // Going round again instead of feeding at once means an empty chunk, as a cut at length 0
      // produces, is skipped and never reaches Feed.
      continue;
    }
    const std::size_t used = handshake.Feed(pending);
    // Without this check a handshake that takes nothing, queues no reply and still claims to be
    // reading would keep the loop running forever. Taking nothing is legitimate when a reply or a
    // change of phase explains it.
    if (used == 0 && !handshake.HasReply() && handshake.CurrentPhase() == Phase::kReading) {
      ADD_FAILURE() << "Feed took nothing and asked for nothing";
      break;
    }
    pending.erase(0, used);
  }
  // What is left in pending was offered but refused. The "socks4 connect" row has 12 bytes and 19
  // follow it: fed whole, 31 arrive, 19 stay pending and 12 count as consumed.
  transcript.FConsumed = arrived - pending.size();
  return transcript;
}

// Reads the way a server on a buffered connection does: exactly BytesWanted() bytes, or with
// `whole_nul_fields` a NUL-terminated field up to its NUL in one read.
Transcript DriveByReads(const SocksSettings& settings, IpVersion family, const std::string& input,
                        bool decision, bool whole_nul_fields) {
  SocksHandshake handshake(settings, family);
  Transcript transcript;
  std::size_t position = 0;
  for (;;) {
    while (Serve(handshake, decision, transcript)) {
    }
    if (transcript.FPhase != Phase::kReading) {
      break;
    }
    std::size_t count = handshake.BytesWanted();
    // In the reading phase a count of zero would ask for an empty read and make no progress, so it
    // is reported and ends the loop.
    if (count == 0) {
      ADD_FAILURE() << "reading, yet no byte wanted";
      break;
    }
    if (whole_nul_fields && handshake.IsReadingNulField()) {
      const std::size_t nul = input.find('\0', position);
      // The count includes the NUL itself. If "bob" starts at position 8, its NUL is at 11 and the
      // read is 11 - 8 + 1 = 4 bytes.
      count = nul == std::string::npos ? input.size() - position : nul - position + 1;
    }
    if (position + count > input.size()) {
      break;  // the client sent no more
    }
    const std::size_t used = handshake.Feed(std::string_view(input).substr(position, count));
    // There is no pending buffer in this driver. The position moves on by the full count, so a
    // partly taken read would lose bytes.
    EXPECT_EQ(used, count) << "a read of what was wanted must be taken whole";
    position += count;
  }
  // A server cannot put back what it has read, so the position itself is the consumed count. One
  // byte too many would eat into the data after the handshake and show up here.
  transcript.FConsumed = position;
  return transcript;
}

// User and password default to empty, which is what a request holds when no authentication took
// place. The version is an int so that the tables can pass plain literals, narrowed below.
SocksRequest Request(int version, SocksCommand command, std::string host, std::uint16_t port,
                     IpVersion family, std::string user = {}, std::string password = {}) {
  SocksRequest request;
  request.FSocksVersion = static_cast<std::uint8_t>(version);
  request.FCommand = command;
  request.FHost = std::move(host);
  request.FPort = port;
  request.FIPVersion = family;
  request.FUsername = std::move(user);
  request.FPassword = std::move(password);
  return request;
}

// The default settings serve both versions and ask no authentication question, as the rows that
// use them show.
constexpr SocksSettings kOpen{};
constexpr SocksSettings kAuth{
    .FAllowSocks4 = true, .FAllowSocks5 = true, .FNeedsAuthentication = true};
// With one version switched off, the first byte of the other already decides the outcome, so the
// refusal rows for this setting and the next are one byte long.
constexpr SocksSettings kOnly5{
    .FAllowSocks4 = false, .FAllowSocks5 = true, .FNeedsAuthentication = false};
constexpr SocksSettings kOnly4{
    .FAllowSocks4 = true, .FAllowSocks5 = false, .FNeedsAuthentication = false};

// A greeting is the version, the number of methods and then the methods themselves: here one
// method, 0, which means no authentication.
const std::string kNoAuthGreeting = Bytes({5, 1, 0});
// Offers two methods, 0 and 2. With kAuth the server must choose 2, and with kOpen it answers 0
// whatever is offered.
const std::string kUserPassGreeting = Bytes({5, 2, 0, 2});
const std::string kMethodNone = Bytes({5, 0});
const std::string kMethodUserPass = Bytes({5, 2});
const std::string kAuthOk = Bytes({1, 0});
// A SOCKS4 reply is always eight bytes: a zero, the code, two port bytes and four address bytes.
// Refusals leave port and address at zero.
const std::string kV4Rejected = Bytes({0, 91, 0, 0, 0, 0, 0, 0});

// A handshake's bytes up to where it ends, what the server answers, and how it ends.
struct HandshakeCase {
  std::string FName;
  SocksSettings FSettings;
  // Decides the family of a request that names a host, since a name has none of its own. Requests
  // with a literal address take the family of that address.
  IpVersion FClientFamily;
  // Must stop exactly at the byte that settles the outcome. Expected counts all of it as consumed,
  // and the truncation test demands that every shorter prefix still waits for more.
  std::string FInput;
  // The answer given to an authentication question. Rows that ask none set it too, but there it
  // has no effect.
  bool FDecision;
  std::vector<std::string> FReplies;
  // A row fills either this or FRefusal. Expected derives the final phase from this field alone,
  // so a row with neither would be expected to end as refused without a reason.
  std::optional<SocksRequest> FRequest;
  std::optional<SocksRefusal> FRefusal;
  std::vector<std::string> FAsked;
};

Transcript Expected(const HandshakeCase& test) {
  Transcript transcript;
  transcript.FPhase = test.FRequest ? Phase::kRequested : Phase::kRefused;
  transcript.FReplies = test.FReplies;
  transcript.FAsked = test.FAsked;
  transcript.FRefusal = test.FRefusal;
  transcript.FRequest = test.FRequest;
  // The tests that compare against this append kAfterHandshake to the input. The count is that of
  // FInput alone, so a handshake that swallows a trailing byte fails.
  transcript.FConsumed = test.FInput.size();
  return transcript;
}

// Ports are sent high byte first: 0x1F, 0x90 is 31 * 256 + 144 = 8080, and 1, 187 is 256 + 187 =
// 443. With authentication off, a SOCKS4 user id is read past but left out of the request. With it
// on, the id becomes the user name with an empty password, so "alice" is asked as "alice:".
std::vector<HandshakeCase> ValidHandshakes() {
  const auto v4 = IpVersion::kIPv4;
  const auto v6 = IpVersion::kIPv6;
  const auto connect = SocksCommand::kConnect;
  const auto bind = SocksCommand::kBind;
  return {
      {"socks4 connect",
       kOpen,
       v4,
       Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "bob" + Bytes({0}),
       true,
       {},
       Request(4, connect, "1.2.3.4", 80, v4),
       {},
       {}},
      {"socks4 bind, empty user id",
       kOpen,
       v6,
       Bytes({4, 2, 0x1F, 0x90, 10, 0, 0, 9, 0}),
       true,
       {},
       Request(4, bind, "10.0.0.9", 8080, v4),
       {},
       {}},
      {"socks4 to 0.0.0.0 reads no host name",
       kOpen,
       v4,
       Bytes({4, 1, 0, 1, 0, 0, 0, 0, 0}),
       true,
       {},
       Request(4, connect, "0.0.0.0", 1, v4),
       {},
       {}},
      {"socks4a host name on an IPv4 client",
       kOpen,
       v4,
       Bytes({4, 1, 1, 187, 0, 0, 0, 1}) + "u" + Bytes({0}) + "example.test" + Bytes({0}),
       true,
       {},
       Request(4, connect, "example.test", 443, v4),
       {},
       {}},
      {"socks4a host name on an IPv6 client",
       kOpen,
       v6,
       Bytes({4, 1, 0, 80, 0, 0, 0, 255, 0}) + "host.test" + Bytes({0}),
       true,
       {},
       Request(4, connect, "host.test", 80, v6),
       {},
       {}},
      {"socks4 user id becomes the user name when authentication is required",
       kAuth,
       v4,
       Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "alice" + Bytes({0}),
       true,
       {},
       Request(4, connect, "127.0.0.1", 80, v4, "alice", ""),
       {},
       {"alice:"}},
      {"socks5 connect to IPv4",
       kOpen,
       v4,
       kNoAuthGreeting + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       true,
       {kMethodNone},
       Request(5, connect, "10.1.2.3", 443, v4),
       {},
       {}},
      {"socks5 offering only method 2 is served without authentication",
       kOpen,
       v4,
       Bytes({5, 1, 2}) + Bytes({5, 1, 0, 1, 1, 1, 1, 1, 0, 80}),
       true,
       {kMethodNone},
       Request(5, connect, "1.1.1.1", 80, v4),
       {},
       {}},
      {"socks5 with no methods at all",
       kOpen,
       v4,
       Bytes({5, 0}) + Bytes({5, 1, 0, 1, 1, 1, 1, 1, 0, 80}),
       true,
       {kMethodNone},
       Request(5, connect, "1.1.1.1", 80, v4),
       {},
       {}},
      {"socks5 domain name takes the client's family",
       kOpen,
       v6,
       kNoAuthGreeting + Bytes({5, 1, 0, 3, 8}) + "a.b.test" + Bytes({0x01, 0xBB}),
       true,
       {kMethodNone},
       Request(5, connect, "a.b.test", 443, v6),
       {},
       {}},
      {"socks5 empty domain name",
       kOpen,
       v4,
       kNoAuthGreeting + Bytes({5, 1, 0, 3, 0, 0, 80}),
       true,
       {kMethodNone},
       Request(5, connect, "", 80, v4),
       {},
       {}},
      {"socks5 IPv6 address",
       kOpen,
       v4,
       kNoAuthGreeting +
           Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}),
       true,
       {kMethodNone},
       Request(5, connect, "2001:db8::1", 22, v6),
       {},
       {}},
      {"socks5 request header with another VER and a RSV",
       kOpen,
       v4,
       kNoAuthGreeting + Bytes({9, 2, 0x7F, 1, 192, 168, 0, 1, 0xFF, 0xFF}),
       true,
       {kMethodNone},
       Request(5, bind, "192.168.0.1", 65535, v4),
       {},
       {}},
      {"socks5 user name and password accepted",
       kAuth,
       v4,
       kUserPassGreeting + SocksCredentials(1, "alice", "s3cret") +
           Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
       true,
       {kMethodUserPass, kAuthOk},
       Request(5, connect, "1.2.3.4", 80, v4, "alice", "s3cret"),
       {},
       {"alice:s3cret"}},
      {"socks5 sub-negotiation version other than 1 is accepted",
       kAuth,
       v6,
       kUserPassGreeting + SocksCredentials(7, "u", "p") + Bytes({5, 1, 0, 3, 1, 'h', 0, 80}),
       true,
       {kMethodUserPass, kAuthOk},
       Request(5, connect, "h", 80, v6, "u", "p"),
       {},
       {"u:p"}},
      {"socks5 empty user name and password",
       kAuth,
       v4,
       Bytes({5, 1, 2}) + SocksCredentials(1, "", "") + Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
       true,
       {kMethodUserPass, kAuthOk},
       Request(5, connect, "1.2.3.4", 80, v4),
       {},
       {":"}},
  };
}

// Refusals come at different depths. A version that is not served is refused on its first byte,
// and an unknown SOCKS5 address type right after the type byte, since the length of what follows
// is unknown. A wrong command waits until the whole request is read, and in SOCKS4 until after the
// login, which is why that row still records the question ":".
std::vector<HandshakeCase> Refusals() {
  const auto v4 = IpVersion::kIPv4;
  const auto v6 = IpVersion::kIPv6;
  // Completes a SOCKS5 failure reply after version and code: a reserved zero, address type 1, four
  // address bytes and two port bytes. With the two bytes before it the reply has 2 + 8 = 10 bytes.
  const std::string ipv4_failure_tail = Bytes({0, 1, 0, 0, 0, 0, 0, 0});
  // The IPv6 form has type 4 and 18 zeros, 16 for the address and 2 for the port, so 4 + 18 = 22
  // bytes. A wrong command is answered in the family of the request, or of the client when a name
  // was sent. An unknown address type gives no family and gets the IPv4 form.
  return {
      {"socks4 not served, refused before the request is read",
       kOnly5,
       v4,
       Bytes({4}),
       true,
       {kV4Rejected},
       {},
       SocksRefusal::kWrongSocksVer,
       {}},
      {"socks5 not served, the method list stays unread",
       kOnly4,
       v4,
       Bytes({5}),
       true,
       {Bytes({5, 0xFF})},
       {},
       SocksRefusal::kWrongSocksVer,
       {}},
      {"unknown version gets no reply",
       kOpen,
       v4,
       Bytes({6}),
       true,
       {},
       {},
       SocksRefusal::kWrongSocksVer,
       {}},
      {"a TLS record on a plain port gets no reply",
       kOpen,
       v4,
       Bytes({0x16}),
       true,
       {},
       {},
       SocksRefusal::kWrongSocksVer,
       {}},
      {"socks4 login refused",
       kAuth,
       v4,
       Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "mallory" + Bytes({0}),
       false,
       {Bytes({0, 93, 0, 0, 0, 0, 0, 0})},
       {},
       SocksRefusal::kInvalidLogin,
       {"mallory:"}},
      {"socks4 unknown command, after the login",
       kAuth,
       v4,
       Bytes({4, 3, 0, 80, 1, 2, 3, 4, 0}),
       true,
       {kV4Rejected},
       {},
       SocksRefusal::kWrongSocksCmd,
       {":"}},
      {"socks4 UDP ASSOCIATE",
       kOpen,
       v4,
       Bytes({4, 3, 0, 80, 1, 2, 3, 4, 0}),
       true,
       {kV4Rejected},
       {},
       SocksRefusal::kWrongSocksCmd,
       {}},
      {"socks5 without method 2 where authentication is required",
       kAuth,
       v4,
       Bytes({5, 2, 0, 1}),
       true,
       {Bytes({5, 0xFF})},
       {},
       SocksRefusal::kNotSupported,
       {}},
      {"socks5 credentials refused",
       kAuth,
       v4,
       kUserPassGreeting + SocksCredentials(1, "bob", "nope"),
       false,
       {kMethodUserPass, Bytes({1, 1})},
       {},
       SocksRefusal::kInvalidLogin,
       {"bob:nope"}},
      {"socks5 unknown address type, IPv4 form even on an IPv6 client",
       kOpen,
       v6,
       kNoAuthGreeting + Bytes({5, 1, 0, 2}),
       true,
       {kMethodNone, Bytes({5, 8}) + ipv4_failure_tail},
       {},
       SocksRefusal::kWrongAtyp,
       {}},
      {"socks5 unknown address type after a login",
       kAuth,
       v4,
       kUserPassGreeting + SocksCredentials(1, "a", "b") + Bytes({5, 1, 0, 0}),
       true,
       {kMethodUserPass, kAuthOk, Bytes({5, 8}) + ipv4_failure_tail},
       {},
       SocksRefusal::kWrongAtyp,
       {"a:b"}},
      {"socks5 unknown command over IPv4",
       kOpen,
       v4,
       kNoAuthGreeting + Bytes({5, 9, 0, 1, 1, 2, 3, 4, 0, 80}),
       true,
       {kMethodNone, Bytes({5, 7}) + ipv4_failure_tail},
       {},
       SocksRefusal::kWrongSocksCmd,
       {}},
      {"socks5 UDP ASSOCIATE over IPv6 gets the 22-byte reply",
       kOpen,
       v4,
       kNoAuthGreeting + Bytes({5, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),
       true,
       {kMethodNone, Bytes({5, 7, 0, 4}) + std::string(18, '\0')},
       {},
       SocksRefusal::kWrongSocksCmd,
       {}},
      {"socks5 UDP ASSOCIATE by name on an IPv6 client",
       kOpen,
       v6,
       kNoAuthGreeting + Bytes({5, 3, 0, 3, 1, 'x', 0, 53}),
       true,
       {kMethodNone, Bytes({5, 7, 0, 4}) + std::string(18, '\0')},
       {},
       SocksRefusal::kWrongSocksCmd,
       {}},
  };
}

std::vector<HandshakeCase> AllHandshakes() {
  std::vector<HandshakeCase> cases = ValidHandshakes();
  // The loop keeps the returned vector alive until it ends, so its elements can be bound by
  // reference and moved out.
  for (HandshakeCase& refusal : Refusals()) {
    cases.push_back(std::move(refusal));
  }
  return cases;
}

// What a client might send after its handshake: it must stay unread.
const std::string kAfterHandshake = Bytes({5, 1, 0}) + "GET / HTTP/1.0\r\n";

TEST(SocksHandshake, EndsWithTheExpectedRepliesAndRequestWhenFedWhole) {
  for (const HandshakeCase& test : AllHandshakes()) {
    // Handshake and later data arrive in one chunk. This is the case where a greedy parser would
    // swallow bytes that belong to the relayed connection.
    const Transcript got =
        Drive(test.FSettings, test.FClientFamily, {test.FInput + kAfterHandshake}, test.FDecision);
    EXPECT_EQ(got, Expected(test))
        << test.FName << "\n  got:  " << Describe(got) << "\n  want: " << Describe(Expected(test));
  }
}

TEST(SocksHandshake, GivesTheSameResultForEverySplitOfItsInput) {
  for (const HandshakeCase& test : AllHandshakes()) {
    const std::string input = test.FInput + kAfterHandshake;
    const Transcript want = Expected(test);
    // Runs from 1 to size - 1, so both parts hold at least one byte. The cuts also fall exactly at
    // the end of the handshake and inside the data after it, where the result must be the same.
    for (std::size_t split = 1; split < input.size(); ++split) {
      const Transcript got = Drive(test.FSettings, test.FClientFamily,
                                   {input.substr(0, split), input.substr(split)}, test.FDecision);
      EXPECT_EQ(got, want) << test.FName << " split at " << split << "\n  got:  " << Describe(got);
    }
  }
}

TEST(SocksHandshake, GivesTheSameResultFedOneByteAtATime) {
  for (const HandshakeCase& test : AllHandshakes()) {
    // Each field, length byte and NUL now crosses a Feed call, so any state that was kept just for
    // the length of one call would be lost.
    const Transcript got = Drive(test.FSettings, test.FClientFamily,
                                 OneByteChunks(test.FInput + kAfterHandshake), test.FDecision);
    EXPECT_EQ(got, Expected(test)) << test.FName << "\n  got:  " << Describe(got);
  }
}

TEST(SocksHandshake, NeverAsksAServerToReadPastItsEnd) {
  for (const HandshakeCase& test : AllHandshakes()) {
    // The first mode reads NUL-terminated fields in the small steps BytesWanted() gives, the
    // second in one read up to the NUL. Both must stop at the same byte.
    for (const bool whole_nul_fields : {false, true}) {
      const Transcript got =
          DriveByReads(test.FSettings, test.FClientFamily, test.FInput + kAfterHandshake,
                       test.FDecision, whole_nul_fields);
      EXPECT_EQ(got, Expected(test)) << test.FName << (whole_nul_fields ? " (line reads)" : "")
                                     << "\n  got:  " << Describe(got);
    }
  }
}

TEST(SocksHandshake, WaitsForMoreOnEveryTruncatedInput) {
  for (const HandshakeCase& test : AllHandshakes()) {
    // Covers the empty input and every proper prefix. Replies are not checked, because a prefix
    // that contains a whole greeting has rightly been answered already.
    for (std::size_t length = 0; length < test.FInput.size(); ++length) {
      const Transcript got = Drive(test.FSettings, test.FClientFamily,
                                   {test.FInput.substr(0, length)}, test.FDecision);
      EXPECT_EQ(got.FPhase, Phase::kReading) << test.FName << " cut at " << length;
      // The handshake has to hold a partial message itself. Bytes left with the caller would make
      // a server offer the same ones again.
      EXPECT_EQ(got.FConsumed, length) << test.FName << " cut at " << length;
      EXPECT_FALSE(got.FRequest.has_value()) << test.FName << " cut at " << length;
    }
  }
}

TEST(SocksHandshake, TakesNothingWhileAReplyWaitsToBeSent) {
  SocksHandshake handshake(kOpen, IpVersion::kIPv4);
  const std::string input = kNoAuthGreeting + Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80});
  // The complete request is already in the input, yet Feed returns 3: it stops where the method
  // reply has to be sent.
  EXPECT_EQ(handshake.Feed(input), kNoAuthGreeting.size());
  ASSERT_TRUE(handshake.HasReply());
  // A return of 0 means the bytes still belong to the caller, who must offer them again. The same
  // tail is taken in full, 10 bytes, once TakeReply has emptied the reply.
  EXPECT_EQ(handshake.Feed(std::string_view(input).substr(kNoAuthGreeting.size())), 0u);
  EXPECT_EQ(AsString(handshake.TakeReply()), kMethodNone);
  EXPECT_FALSE(handshake.HasReply());
  EXPECT_EQ(handshake.Feed(std::string_view(input).substr(kNoAuthGreeting.size())), 10u);
  EXPECT_EQ(handshake.CurrentPhase(), Phase::kRequested);
  // Zero tells a server to stop reading. What follows the request is not the handshake's to take.
  EXPECT_EQ(handshake.BytesWanted(), 0u);
}

TEST(SocksHandshake, TakesNothingWhileWaitingForTheAuthenticationDecision) {
  SocksHandshake handshake(kAuth, IpVersion::kIPv4);
  const std::string input = Bytes({4, 1, 0, 80, 1, 2, 3, 4, 'u', 0, 9, 9});
  // Eight bytes from version to address, then 'u' and its NUL make 10. The two nines stay with the
  // caller.
  EXPECT_EQ(handshake.Feed(input), 10u);
  ASSERT_EQ(handshake.CurrentPhase(), Phase::kAuthenticating);
  EXPECT_EQ(handshake.Username(), "u");
  EXPECT_EQ(handshake.Password(), "");
  EXPECT_EQ(handshake.Feed(Bytes({9, 9})), 0u);
  // Nothing is wanted while the decision is open, so a server that reads by this count cannot
  // block on the client before it has answered.
  EXPECT_EQ(handshake.BytesWanted(), 0u);
}

TEST(SocksHandshake, KeepsUserNamesAndPasswordsEmptyWhenNoneIsRequired) {
  const Transcript got = Drive(kOpen, IpVersion::kIPv4,
                               {Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "someone" + Bytes({0})}, true);
  // An ASSERT, because the checks below read through the optional.
  ASSERT_TRUE(got.FRequest.has_value());
  EXPECT_TRUE(got.FAsked.empty());
  // "someone" was sent and had to be read to find the end of the message, but an unchecked name
  // must not appear in the request as if it had been verified.
  EXPECT_EQ(got.FRequest->FUsername, "");
  EXPECT_EQ(got.FRequest->FPassword, "");
}

// The USERID and the SOCKS4a host name are bounded like a line: a client cannot make the
// server hold more than kMaxNulFieldLength bytes of either.
TEST(SocksHandshake, AcceptsNulFieldsUpToTheLimitAndRefusesLongerOnes) {
  const std::string header4 = Bytes({4, 1, 0, 80, 1, 2, 3, 4});
  // The last address byte is 7 and the three before it are zero, so a host name follows the user
  // id.
  const std::string header4a = Bytes({4, 1, 0, 80, 0, 0, 0, 7});
  // The limit counts the characters without the closing NUL: exactly kMaxNulFieldLength of them
  // pass, and one more is refused.
  const std::string longest(kMaxNulFieldLength, 'x');
  const std::string too_long(kMaxNulFieldLength + 1, 'x');
  const std::string nul = Bytes({0});
  struct Case {
    const char* FName;
    std::string FInput;
    bool FAccepted;
  };
  const std::vector<Case> cases = {
      {"user id at the limit", header4 + longest + nul, true},
      {"user id over the limit", header4 + too_long + nul, false},
      {"socks4a host name at the limit", header4a + nul + longest + nul, true},
      {"socks4a host name over the limit", header4a + nul + too_long + nul, false},
      {"user id over the limit, its NUL never sent", header4 + too_long + too_long, false},
  };
  for (const Case& test : cases) {
    // The length has to be counted across Feed calls. A limit tested against one piece at a time
    // would let a client that sends single bytes go on without end.
    for (const auto& chunks : {std::vector<std::string>{test.FInput}, OneByteChunks(test.FInput)}) {
      const Transcript got = Drive(kOpen, IpVersion::kIPv4, chunks, true);
      if (test.FAccepted) {
        EXPECT_EQ(got.FPhase, Phase::kRequested) << test.FName;
        EXPECT_EQ(got.FConsumed, test.FInput.size()) << test.FName;
        continue;
      }
      EXPECT_EQ(got.FPhase, Phase::kRefused) << test.FName;
      EXPECT_EQ(got.FRefusal, SocksRefusal::kLineTooLong) << test.FName;
      // Unlike the other SOCKS4 refusals, which answer with code 91 or 93, this one queues no
      // bytes.
      EXPECT_TRUE(got.FReplies.empty()) << test.FName << ": an over-long field gets no reply";
      // The largest allowed take is the header, the NUL of an empty user id and the first
      // kMaxNulFieldLength + 1 characters of the name. In the row whose NUL never comes twice as
      // many are sent, so the refusal must not wait for the terminator or drain the rest.
      EXPECT_LE(got.FConsumed, header4a.size() + 1 + too_long.size()) << test.FName;
    }
  }
}

TEST(SocksHandshake, StaysBoundedOnRandomInput) {
  // The fixed seed gives the same inputs on each run of a build, so a failure can be repeated. The
  // hex dump in the message shows the input itself.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  // Both ends are included, so empty inputs occur as well.
  std::uniform_int_distribution<std::size_t> length(0, 48);
  const std::vector<SocksSettings> settings = {kOpen, kAuth, kOnly4, kOnly5};
  for (int round = 0; round < 3000; ++round) {
    std::string input(length(random), '\0');
    for (char& value : input) {
      value = static_cast<char>(byte(random));
    }
    // Most inputs start with a served version so that the deeper states are reached.
    if (!input.empty() && round % 3 != 0) {
      // Two rounds in three get here. Even rounds start with 4 and odd ones with 5, and the
      // remaining third keep their random first byte.
      input[0] = static_cast<char>(round % 2 == 0 ? 4 : 5);
    }
    // Settings repeat after 4 rounds, the family after 5 and the decision after 7. These numbers
    // share no factor, so all combinations of the three occur within 4 * 5 * 7 = 140 rounds.
    const SocksSettings& chosen = settings[static_cast<std::size_t>(round) % settings.size()];
    const IpVersion family = round % 5 == 0 ? IpVersion::kIPv6 : IpVersion::kIPv4;
    const bool decision = round % 7 != 0;
    const Transcript whole = Drive(chosen, family, {input}, decision);
    // There is no table to compare with here, so the two ways of feeding check each other: how the
    // bytes are cut must not change the outcome even for nonsense.
    EXPECT_EQ(Drive(chosen, family, OneByteChunks(input), decision), whole) << Hex(input);
    EXPECT_LE(whole.FConsumed, input.size());
    for (const std::string& reply : whole.FReplies) {
      const std::size_t size = reply.size();
      // Two bytes is the size of a method choice or an authentication result. Any other size would
      // mean a cut reply or two replies run together.
      EXPECT_TRUE(size == 2 || size == kSocks4ReplyLength || size == kSocks5IPv4ReplyLength ||
                  size == kSocks5IPv6ReplyLength)
          << Hex(input);
    }
  }
}

TEST(SocksParsers, TakeOnlyTheirOwnMessage) {
  const std::string after = "tail";
  {
    Socks5GreetingParser parser;
    // This parser starts after the version byte, so the first byte is the method count: 3, then 0,
    // 1 and 2, which makes 4 bytes taken and leaves the tail.
    EXPECT_EQ(parser.Feed(Bytes({3, 0, 1, 2}) + after), 4u);
    ASSERT_EQ(parser.Status(), ParseStatus::kDone);
    EXPECT_EQ(parser.Result().FMethods, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_TRUE(parser.Result().Offers(2));
    EXPECT_FALSE(parser.Result().Offers(3));
  }
  {
    Socks5CredentialsParser parser;
    // One version byte, a length and four letters, again a length and four letters: 1 + 5 + 5 =
    // 11.
    EXPECT_EQ(parser.Feed(SocksCredentials(1, "user", "pass") + after), 11u);
    ASSERT_EQ(parser.Status(), ParseStatus::kDone);
    EXPECT_EQ(parser.Result().FUsername, "user");
    EXPECT_EQ(parser.Result().FPassword, "pass");
  }
  {
    Socks4RequestParser parser(IpVersion::kIPv6);
    EXPECT_EQ(parser.Feed(Bytes({1, 0, 80, 0, 0, 0, 1, 'u', 0, 'h', 0}) + after), 11u);
    ASSERT_EQ(parser.Status(), ParseStatus::kDone);
    EXPECT_TRUE(parser.Result().FIsSocks4a);
    EXPECT_EQ(parser.Result().FUserId, "u");
    EXPECT_EQ(parser.Result().FHost, "h");
  }
  {
    Socks5RequestParser parser(IpVersion::kIPv4);
    // Here the version byte belongs to the message. Four header bytes, the length 2, two name
    // bytes and two port bytes make 9. The length marks the end of the name, so the zero in it is
    // data, not a terminator.
    EXPECT_EQ(parser.Feed(Bytes({5, 1, 0, 3, 2, 'a', 0, 0, 80}) + after), 9u);
    ASSERT_EQ(parser.Status(), ParseStatus::kDone);
    EXPECT_EQ(parser.Result().FHost, std::string("a\0", 2)) << "domain bytes are kept as sent";
    EXPECT_EQ(parser.Result().FPort, 80);
  }
}

TEST(SocksParsers, SayWhatTheyWantNext) {
  Socks4RequestParser parser(IpVersion::kIPv4);
  EXPECT_EQ(parser.BytesWanted(), kSocks4HeaderLength);
  EXPECT_EQ(parser.Feed(Bytes({1, 0, 80})), 3u);
  // The count is what is still missing, not the size of the whole header: 3 of the 7 bytes have
  // been fed.
  EXPECT_EQ(parser.BytesWanted(), 4u);
  EXPECT_FALSE(parser.IsReadingNulField());
  EXPECT_EQ(parser.Feed(Bytes({1, 2, 3, 4})), 4u);
  EXPECT_TRUE(parser.IsReadingNulField());
  // The end of a NUL field is unknown until it arrives, so one byte is all a server can be told to
  // read without running past it. Feed still takes longer pieces, as "ab" shows.
  EXPECT_EQ(parser.BytesWanted(), 1u);
  EXPECT_EQ(parser.Feed("ab"), 2u);
  EXPECT_EQ(parser.Status(), ParseStatus::kNeedMore);
  EXPECT_EQ(parser.Feed(Bytes({0})), 1u);
  EXPECT_EQ(parser.Status(), ParseStatus::kDone);
  EXPECT_EQ(parser.BytesWanted(), 0u);
  // A finished parser takes nothing more, so repeated calls cannot disturb the result.
  EXPECT_EQ(parser.Feed("more"), 0u);
}

TEST(SocksReplies, HaveTheExactBytesForIPv4AndIPv6) {
  struct Case {
    const char* FName;
    SocksBytes FGot;
    std::string FWant;
  };
  // Ports go out high byte first: 1080 is 4 * 256 + 56, so 0x04, 0x38. An address that does not
  // parse in the family of the reply becomes zeros while the port is kept, so the reply never
  // changes its length. The text with a NUL is built with an explicit length of 8, since a plain
  // literal would end before it. SuccessReply for version 4 ignores the family it is given and
  // stays at eight bytes.
  const std::vector<Case> cases = {
      {"socks4 granted", V4Response(kSocks4Granted, "127.0.0.1", 1080),
       Bytes({0, 90, 0x04, 0x38, 127, 0, 0, 1})},
      {"socks4 with an IPv6 address gives zeros", V4Response(kSocks4Granted, "::1", 1080),
       Bytes({0, 90, 0x04, 0x38, 0, 0, 0, 0})},
      {"socks4 refusal", V4Response(kSocks4Rejected, "", 0), Bytes({0, 91, 0, 0, 0, 0, 0, 0})},
      {"method selection", V5MethodResponse(kMethodUserPassword), Bytes({5, 2})},
      {"auth failure", V5AuthResponse(kAuthFailed), Bytes({1, 1})},
      {"socks5 IPv4", V5Response(IpVersion::kIPv4, kSocks5Succeeded, "10.1.2.3", 443),
       Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x01, 0xBB})},
      {"socks5 IPv6", V5Response(IpVersion::kIPv6, kSocks5Succeeded, "2001:db8::7", 0x1234),
       Bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x12, 0x34})},
      {"socks5 IPv6 family with IPv4 text gives zeros",
       V5Response(IpVersion::kIPv6, kSocks5Succeeded, "10.1.2.3", 1),
       Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 1})},
      {"socks5 IPv4-mapped IPv6", V5Response(IpVersion::kIPv6, 0, "::ffff:1.2.3.4", 0),
       Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 0, 0})},
      {"socks5 host unreachable", V5Response(IpVersion::kIPv4, kSocks5HostUnreachable, "", 0),
       Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"malformed IPv4 text gives zeros", AddressToBytes("1.2.3", IpVersion::kIPv4),
       Bytes({0, 0, 0, 0})},
      {"address text with a NUL gives zeros",
       AddressToBytes(std::string("1.2.3.4\0", 8), IpVersion::kIPv4), Bytes({0, 0, 0, 0})},
      {"socks4 success reply", SuccessReply(4, IpVersion::kIPv6, "192.0.2.1", 80),
       Bytes({0, 90, 0, 80, 192, 0, 2, 1})},
      {"socks5 success reply", SuccessReply(5, IpVersion::kIPv4, "192.0.2.1", 80),
       Bytes({5, 0, 0, 1, 192, 0, 2, 1, 0, 80})},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(AsString(test.FGot), test.FWant)
        << test.FName << ": got" << Hex(AsString(test.FGot)) << ", want" << Hex(test.FWant);
  }
}

TEST(SocksReplies, MapCommandFailuresToTheirCodes) {
  struct Case {
    SocksCommandFailure FFailure;
    int FSocks5Code;
  };
  // SOCKS5 has its own codes for a denied request, 2, and a failed connection, 4. The bind, accept
  // and peer failures share the general code 1.
  const std::vector<Case> cases = {
      {SocksCommandFailure::kAccessDenied, 2}, {SocksCommandFailure::kConnectFailed, 4},
      {SocksCommandFailure::kBindFailed, 1},   {SocksCommandFailure::kAcceptFailed, 1},
      {SocksCommandFailure::kPeerMismatch, 1},
  };
  for (const Case& test : cases) {
    // A scoped enum cannot be streamed, so the failure messages print its number.
    const int failure = static_cast<int>(test.FFailure);
    // SOCKS4 answers all of these failures with code 91. The IPv6 argument is deliberate: it must
    // not alter the layout.
    EXPECT_EQ(AsString(FailureReply(4, IpVersion::kIPv6, test.FFailure)), kV4Rejected) << failure;
    EXPECT_EQ(AsString(FailureReply(5, IpVersion::kIPv4, test.FFailure)),
              Bytes({5, test.FSocks5Code, 0, 1, 0, 0, 0, 0, 0, 0}))
        << failure;
    EXPECT_EQ(AsString(FailureReply(5, IpVersion::kIPv6, test.FFailure)),
              Bytes({5, test.FSocks5Code, 0, 4}) + std::string(18, '\0'))
        << failure;
  }
}

TEST(SocksReplies, ClampTheChunkSize) {
  // Covers both bounds from either side: zero, negative values and 4095 are raised to 4096, 65536
  // and the upper bound itself pass unchanged, and 8388608 is cut to 4194304.
  EXPECT_EQ(ClampChunkSize(0), 4096);
  EXPECT_EQ(ClampChunkSize(-1), 4096);
  EXPECT_EQ(ClampChunkSize(4095), 4096);
  EXPECT_EQ(ClampChunkSize(65536), 65536);
  EXPECT_EQ(ClampChunkSize(4194304), 4194304);
  EXPECT_EQ(ClampChunkSize(8388608), 4194304);
}

TEST(SocksRefusals, ThrowTheirClassWithItsFixedMessage) {
  struct Case {
    SocksRefusal FRefusal;
    const char* FKind;
    const char* FMessage;
  };
  // The last row stands apart: an over-long field raises a general protocol error and not one of
  // the SOCKS server errors.
  const std::vector<Case> cases = {
      {SocksRefusal::kWrongSocksVer, "EIdSocksSvrWrongSocksVer", "Wrong SOCKS-version"},
      {SocksRefusal::kNotSupported, "EIdSocksSvrNotSupported", "Not supported"},
      {SocksRefusal::kInvalidLogin, "EIdSocksSvrInvalidLogin", "Invalid Login"},
      {SocksRefusal::kWrongAtyp, "EIdSocksSvrSocks5WrongATYP", "Wrong SOCKS5-ATYP"},
      {SocksRefusal::kWrongSocksCmd, "EIdSocksSvrWrongSocksCmd", "Wrong SOCKS-Command"},
      {SocksRefusal::kLineTooLong, "EProtocolError", "Max line length exceeded."},
  };
  for (const Case& test : cases) {
    try {
      ThrowRefusal(test.FRefusal);
      // Records the failure and goes on to the next row, where FAIL() would leave the test at
      // once.
      ADD_FAILURE() << test.FKind << " not thrown";
    } catch (const platform::EError& error) {
      EXPECT_STREQ(error.Kind(), test.FKind);
      EXPECT_STREQ(error.what(), test.FMessage);
      // Casting the pointer gives null for a class outside the SOCKS family, where a reference
      // cast would throw from inside the handler.
      const bool is_socks_error = dynamic_cast<const EIdSocksSvrException*>(&error) != nullptr;
      // Code that catches EIdSocksSvrException therefore sees all the refusals in the table but
      // the over-long line, which needs a handler of its own.
      EXPECT_EQ(is_socks_error, test.FRefusal != SocksRefusal::kLineTooLong) << test.FKind;
    }
  }
  // These three have no row in the table above, so their messages are checked on objects built
  // directly.
  EXPECT_STREQ(EIdSocksSvrAccessDenied().what(), "Access Denied");
  EXPECT_STREQ(EIdSocksSvrPeerMismatch().what(), "Peer IP mismatch");
  EXPECT_STREQ(EIdSocksSvrUnexpectedClose().what(), "Unexpected Close");
}

}  // namespace
}  // namespace wendlock::proxy

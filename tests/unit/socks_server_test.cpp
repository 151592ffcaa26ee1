// TIdSocksServer over IPv4 and IPv6 loopback: the handshakes and their refusals on the wire,
// CONNECT and BIND with the relay, the time limits, and what a stop and a burst of faulty
// clients leave behind. Every suite runs server threads, hence the Threaded names.
#include "proxy/socks_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net_test_support.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "platform/tcp_server.h"
#include "socks_test_bytes.h"
#include "test_target.h"

namespace wendlock::proxy {
namespace {

using test::Bytes;
using test::SocksCredentials;

using namespace std::chrono_literals;
using platform::Connection;
using platform::ServerContext;
using platform::SocketAddress;
using test::Echo;
using test::EventRecorder;
using test::Loopback;
using test::RawClient;
using test::Target;

// Entry 0 has to be the IPv4 loopback: the SOCKS4 tests take a target from here and put its
// address in a four-byte field, whatever family the test itself runs in.
const Loopback& IPv4Loopback() { return test::kLoopbacks[0]; }

// Built from a count, because a literal such as "\0\0" would end at its first NUL and give an
// empty string.
std::string Zeros(std::size_t count) { return std::string(count, '\0'); }

// High byte first, as the protocol sends it: port 8080 is 0x1F90 and becomes the bytes 31, 144.
std::string PortBytes(std::uint16_t port) { return Bytes({port >> 8, port & 0xFF}); }

// The network-order bytes of an address (4 or 16).
std::string AddressBytes(const SocketAddress& address) {
  if (address.Family() == platform::IpVersion::kIPv4) {
    const auto* raw = reinterpret_cast<const sockaddr_in*>(address.Raw());
    return {reinterpret_cast<const char*>(&raw->sin_addr), 4};
  }
  const auto* raw = reinterpret_cast<const sockaddr_in6*>(address.Raw());
  return {reinterpret_cast<const char*>(&raw->sin6_addr), 16};
}

// ATYP of a literal address. The third type, 3 for a domain name, is written directly by
// Socks5NameRequest.
int Atyp(platform::IpVersion family) { return family == platform::IpVersion::kIPv4 ? 1 : 4; }

// SOCKS5 request naming `address` by its literal type.
std::string Socks5Request(int command, const SocketAddress& address) {
  return Bytes({5, command, 0, Atyp(address.Family())}) + AddressBytes(address) +
         PortBytes(address.Port());
}

// SOCKS5 request naming `host` as a domain name (ATYP 3).
std::string Socks5NameRequest(int command, const std::string& host, std::uint16_t port) {
  // The name's length travels in one byte, so `host` can have at most 255 bytes. It has no
  // terminator: "localhost" is sent as 9 and its nine letters.
  return Bytes({5, command, 0, 3, static_cast<int>(host.size())}) + host + PortBytes(port);
}

std::string Socks4Request(int command, const SocketAddress& address, const std::string& user) {
  // SOCKS4 puts the port before the address and ends the user with a NUL. `address` must be IPv4,
  // since 16 bytes would run over into the user field.
  return Bytes({4, command}) + PortBytes(address.Port()) + AddressBytes(address) + user + Zeros(1);
}

std::string Socks4aRequest(int command, const std::string& host, std::uint16_t port,
                           const std::string& user) {
  return Bytes({4, command}) + PortBytes(port) + Bytes({0, 0, 0, 1}) + user + Zeros(1) + host +
         Zeros(1);
}

// A SOCKS5 reply with `address`, in its family's form.
std::string Socks5Reply(int status, const SocketAddress& address) {
  // Laid out like a request with the status in place of the command, so it also has 10 bytes for
  // IPv4 and 22 for IPv6.
  return Bytes({5, status, 0, Atyp(address.Family())}) + AddressBytes(address) +
         PortBytes(address.Port());
}

std::string Socks4Reply(int status, const SocketAddress& address) {
  // A SOCKS4 reply has room for four address bytes only, so an IPv6 address is expected as zeros,
  // while its port is still given.
  const std::string ip =
      address.Family() == platform::IpVersion::kIPv4 ? AddressBytes(address) : Zeros(4);
  // A SOCKS4 reply starts with 0, not with the version 4. Status 90 means granted, and 91 and
  // above are refusals.
  return Bytes({0, status}) + PortBytes(address.Port()) + ip;
}

const std::string kSocks5IPv4Failure = Bytes({5, 4, 0, 1}) + Zeros(6);
// Eight bytes like every SOCKS4 reply: the port and the address stay zero when nothing was
// connected.
const std::string kSocks4Failure = Bytes({0, 91}) + Zeros(6);

// A client with TCP_NODELAY on the platform's own Connection, for the tests where the
// client's writes must leave at once.
Connection NoDelayClient(const SocketAddress& server) {
  platform::Socket socket = platform::Socket::Open(server.Family(), SOCK_STREAM);
  static_cast<void>(::connect(socket.Descriptor(), server.Raw(), server.Length()));
  Connection connection(std::move(socket));
  // A server that stops answering then fails the test instead of blocking it for good.
  connection.SetDeadline(platform::DeadlineAfter(test::kTestTimeout));
  return connection;
}

// A SOCKS server on one loopback address with recorders for its events.
class SocksHarness final {
 public:
  explicit SocksHarness(
      const Loopback& loopback,
      const std::function<void(TIdSocksServer&)>& configure = [](TIdSocksServer&) {}) {
    // Port 0 lets the system pick a free port, so tests can run side by side. Address() gives the
    // port that was chosen.
    FServer.AddBinding({loopback.FIp, 0, loopback.FFamily});
    // WaitUntilIdle compares the counts of these two events. A test that installs its own
    // OnConnect records no "connect", so it can't rely on WaitUntilIdle.
    FServer.SetOnConnect([this](ServerContext&) { FEvents.Add("connect"); });
    FServer.SetOnDisconnect([this](ServerContext&) { FEvents.Add("disconnect"); });
    FServer.SetOnException(
        [this](ServerContext&, const std::exception& failure) { FExceptions.Add(failure.what()); });
    // The pair is recorded before it is judged, so refused logins show up in FCredentials too. The
    // comparison is exact, including upper and lower case.
    FServer.SetOnAuthenticate(
        [this](ServerContext&, const std::string& user, const std::string& password) {
          FCredentials.Add(user + ":" + password);
          return user == "alice" && password == "s3cret";
        });
    // Runs after the default handlers are set and before the server starts, so a test can replace
    // a handler or clear it, and no connection meets a half-configured server.
    configure(FServer);
    FServer.Activate();
  }
  [[nodiscard]] SocketAddress Address() const { return FServer.BoundAddress(0); }
  [[nodiscard]] std::unique_ptr<RawClient> Connect() const {
    return std::make_unique<RawClient>(Address());
  }
  // Waits until every connection has ended.
  [[nodiscard]] bool WaitUntilIdle() {
    // The number of connects is read once, at the call. Call this after the client has had a
    // reply, so that its own "connect" is already in the count; connections that come later are
    // not waited for.
    return FEvents.WaitForCountOf("disconnect", FEvents.CountOf("connect"));
  }
  [[nodiscard]] std::vector<std::string> Exceptions() const { return FExceptions.Events(); }

  EventRecorder FEvents;
  EventRecorder FExceptions;
  EventRecorder FCredentials;
  TIdSocksServer FServer;  // last: its threads use the recorders
};

// Holds no state: each TEST_P builds its own server and target, and runs once for each entry of
// kLoopbacks.
class SocksServerTest : public testing::TestWithParam<Loopback> {};

// ---- Refusals of the handshake: each reply, then the close, then its error.

struct RefusalCase {
  const char* FName;
  bool FAllowSocks4;
  bool FAllowSocks5;
  bool FNeedsAuthentication;
  std::string FSent;
  // Everything the server may send before it closes. Empty means that it must close without a
  // single byte.
  std::string FReply;
  const char* FError;
};

TEST_P(SocksServerTest, RefusesWithTheReplyThenClosesAndRaises) {
  // One byte over the limit and with no NUL behind it, so the server has to give up on the length
  // alone instead of waiting for the terminator.
  const std::string long_user(kMaxNulFieldLength + 1, 'u');
  // Where SOCKS5 gets as far as a request, the reply holds two answers in a row: 5, 0 accepts the
  // method, then 5, 8 refuses the address type or 5, 7 the command. A method answer of 5, 255
  // means that none of the offered methods is acceptable. In the refused login, 5, 2 picks the
  // password method and 1, 1 rejects the password.
  const std::vector<RefusalCase> cases = {
      {"unknown version", true, true, false, Bytes({6, 1, 0}), "", "Wrong SOCKS-version"},
      {"SOCKS4 not served", false, true, false, Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}),
       kSocks4Failure, "Wrong SOCKS-version"},
      {"SOCKS5 not served", true, false, false, Bytes({5, 1, 0}), Bytes({5, 0xFF}),
       "Wrong SOCKS-version"},
      {"method 2 not offered", true, true, true, Bytes({5, 1, 0}), Bytes({5, 0xFF}),
       "Not supported"},
      {"SOCKS5 login refused", true, true, true,
       Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "no"), Bytes({5, 2, 1, 1}), "Invalid Login"},
      {"SOCKS4 always refused with authentication", true, true, true,
       Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "alice" + Zeros(1), Bytes({0, 93}) + Zeros(6),
       "Invalid Login"},
      {"unknown address type", true, true, false, Bytes({5, 1, 0, 5, 1, 0, 5}),
       Bytes({5, 0, 5, 8, 0, 1}) + Zeros(6), "Wrong SOCKS5-ATYP"},
      {"UDP ASSOCIATE, IPv4 form", true, true, false, Bytes({5, 1, 0, 5, 3, 0, 1}) + Zeros(6),
       Bytes({5, 0, 5, 7, 0, 1}) + Zeros(6), "Wrong SOCKS-Command"},
      {"UDP ASSOCIATE, IPv6 form", true, true, false, Bytes({5, 1, 0, 5, 3, 0, 4}) + Zeros(18),
       Bytes({5, 0, 5, 7, 0, 4}) + Zeros(18), "Wrong SOCKS-Command"},
      {"SOCKS4 command 3", true, true, false, Bytes({4, 3, 0, 80, 127, 0, 0, 1, 0}), kSocks4Failure,
       "Wrong SOCKS-Command"},
      {"USERID over the field limit", true, true, false,
       Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + long_user, "", "Max line length exceeded."},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.FName);
    // A new server for each case, so the exception list checked below holds only what this case
    // raised.
    SocksHarness harness(GetParam(), [&](TIdSocksServer& server) {
      server.SetAllowSocks4(refusal.FAllowSocks4);
      server.SetAllowSocks5(refusal.FAllowSocks5);
      server.SetNeedsAuthentication(refusal.FNeedsAuthentication);
    });
    const auto client = harness.Connect();
    client->Send(refusal.FSent);
    // Asks for one byte more than expected: a surplus byte would show up as a difference, and
    // otherwise the close ends the wait.
    EXPECT_EQ(client->Receive(refusal.FReply.size() + 1), refusal.FReply);
    EXPECT_TRUE(client->SeesClose());
    // The exception is recorded on a server thread and may come later than the close the client
    // sees, hence the wait before the comparison.
    ASSERT_TRUE(harness.FExceptions.WaitForCount(1));
    EXPECT_EQ(harness.Exceptions(), std::vector<std::string>{refusal.FError});
  }
}

TEST_P(SocksServerTest, RefusesEveryLoginWithoutAnAuthenticateEvent) {
  SocksHarness harness(GetParam(), [](TIdSocksServer& server) {
    server.SetNeedsAuthentication(true);
    // Removes the harness's handler. The credentials sent below are the ones it would have
    // accepted, so the refusal can only come from the missing event.
    server.SetOnAuthenticate(nullptr);
  });
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "s3cret"));
  EXPECT_EQ(client->Receive(5), Bytes({5, 2, 1, 1}));
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.FExceptions.WaitForCount(1));
  EXPECT_EQ(harness.Exceptions(), std::vector<std::string>{"Invalid Login"});
}

TEST_P(SocksServerTest, HandsTheGivenCredentialsUnchangedToTheAuthenticateEvent) {
  Target target(GetParam(), Echo);
  struct LoginCase {
    std::string FUser;
    std::string FPassword;
    bool FAccepted;
  };
  // The last case differs from the first only in its capital A, so it fails if the server changes
  // the case of a name on the way.
  const std::vector<LoginCase> cases = {
      {"alice", "s3cret", true}, {"alice", "wrong", false}, {"Alice", "s3cret", false}};
  for (const LoginCase& login : cases) {
    SCOPED_TRACE(login.FUser + ":" + login.FPassword);
    SocksHarness harness(GetParam(),
                         [](TIdSocksServer& server) { server.SetNeedsAuthentication(true); });
    const auto client = harness.Connect();
    // Offers both no authentication (0) and password (2). The server has to pick 2 although 0
    // comes first in the list.
    client->Send(Bytes({5, 2, 0, 2}) + SocksCredentials(1, login.FUser, login.FPassword));
    EXPECT_EQ(client->Receive(4), Bytes({5, 2, 1, login.FAccepted ? 0 : 1}));
    // No wait is needed here: the login answer just received depends on the handler's result, so
    // the handler has already recorded the pair.
    EXPECT_EQ(harness.FCredentials.Events(),
              std::vector<std::string>{login.FUser + ":" + login.FPassword});
    if (!login.FAccepted) {
      EXPECT_TRUE(client->SeesClose());
      continue;
    }
    // "hello" goes out directly behind the request, before the reply. Bytes the server reads along
    // with the handshake must still be relayed to the target.
    client->Send(Socks5Request(1, target.Address()) + "hello");
    // The reply built here serves only for its length. Its address is the target's, while the
    // server reports its own outbound one, so just the last five bytes are compared.
    const std::string reply = client->Receive(Socks5Reply(0, target.Address()).size() + 5);
    EXPECT_EQ(reply.substr(reply.size() - 5), "hello");
  }
}

TEST_P(SocksServerTest, AsksForNoMethodWhenNoneIsRequiredWhateverIsOffered) {
  Target target(GetParam(), Echo);
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  // Offers only the password method. A server that needs no login answers 0 all the same, and the
  // next bytes are read as the request, not as credentials.
  client->Send(Bytes({5, 1, 2}));
  EXPECT_EQ(client->Receive(2), Bytes({5, 0}));
  client->Send(Socks5Request(1, target.Address()));
  EXPECT_EQ(client->Receive(2).substr(0, 2), Bytes({5, 0}));
  EXPECT_TRUE(harness.FCredentials.Events().empty());
}

// ---- CONNECT.

std::uint16_t PortAt(const std::string& bytes, std::size_t offset) {
  // Each byte goes through an unsigned type first: where char is signed, 144 would turn negative
  // and its sign bits would overwrite the high byte. The bytes 31, 144 give 31 * 256 + 144 = 8080.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes.at(offset)) << 8) |
                                    static_cast<std::uint8_t>(bytes.at(offset + 1)));
}

// The source port of the first connection the target accepted: the proxy's outbound socket.
std::string OutboundPort(const Target& target) {
  // The target records the accept on its own thread, so it may come after the client's reply.
  // "none" equals no port number, which makes the caller's comparison fail with a readable value.
  if (!target.FAccepted.WaitForCount(1)) {
    return "none";
  }
  const std::string outbound = target.FAccepted.Events()[0];
  // Searches from the end, because the text of an IPv6 address has colons of its own.
  return outbound.substr(outbound.rfind(':') + 1);
}

TEST_P(SocksServerTest, Socks5ConnectRepliesWithTheOutboundAddressAndRelays) {
  Target target(GetParam(), Echo);
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
  // Four header bytes, the address and two port bytes: 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22
  // for IPv6. The same sum is used in the tests below.
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  // The two bytes dropped at the front are the answer to the method offer. From there on, offsets
  // count within the reply itself.
  const std::string reply = client->Receive(2 + reply_length).substr(2);
  ASSERT_EQ(reply.size(), reply_length);
  const SocketAddress loopback = SocketAddress::FromText(GetParam().FIp, 0, GetParam().FFamily);
  EXPECT_EQ(reply.substr(0, reply_length - 2),
            Bytes({5, 0, 0, Atyp(GetParam().FFamily)}) + AddressBytes(loopback));
  // The port can't be known beforehand, so it is checked against the source port the target saw.
  // That proves the reply describes the proxy's outbound socket and not its listener.
  EXPECT_EQ(std::to_string(PortAt(reply, reply_length - 2)), OutboundPort(target));
  client->Send("ping");
  EXPECT_EQ(client->Receive(4), "ping");
  client->Close();
  // Without this wait an empty exception list could merely mean that the relay was still running.
  ASSERT_TRUE(harness.WaitUntilIdle());
  EXPECT_TRUE(target.FEnded.WaitForCount(1));
  // A relay that ends because a side closed raises nothing.
  EXPECT_TRUE(harness.Exceptions().empty());
}

// A client that ends its sending side after its request (as nc -N does) still gets the whole
// reply, and the relay ends quietly once the target has closed too.
TEST_P(SocksServerTest, AClientThatEndsItsStreamAfterItsRequestGetsTheReply) {
  // ReadUntilClose comes back only at the end of the stream. The target therefore answers only if
  // the server passes on the client's half close and keeps the other direction open.
  Target target(GetParam(), [](Connection& connection) {
    connection.SetDeadline(platform::DeadlineAfter(test::kTestTimeout));
    connection.Write("reply to " + connection.ReadUntilClose(1024));
  });
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  ASSERT_EQ(client->Receive(2 + reply_length).size(), 2 + reply_length);
  client->Send("request");
  client->ShutdownWrite();
  // "reply to " has 9 characters and "request" has 7, so 16 bytes are the whole answer.
  EXPECT_EQ(client->Receive(16), "reply to request");
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.WaitUntilIdle());
  EXPECT_TRUE(harness.Exceptions().empty());
}

TEST_P(SocksServerTest, Socks4ConnectsToAnIPv4TargetFromEitherFamily) {
  // IPv4 in both runs, because a SOCKS4 request can't carry an IPv6 address. In the IPv6 run the
  // client comes in over IPv6 and the proxy goes out over IPv4.
  Target target(IPv4Loopback(), Echo);
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  client->Send(Socks4Request(1, target.Address(), "anyone") + "ping");
  const std::string reply = client->Receive(8 + 4);
  ASSERT_EQ(reply.size(), 12U);
  EXPECT_EQ(reply.substr(0, 2), Bytes({0, 90}));
  // In a SOCKS4 reply the port sits at offset 2 and the address at offset 4, the reverse of the
  // SOCKS5 order.
  EXPECT_EQ(std::to_string(PortAt(reply, 2)), OutboundPort(target));
  EXPECT_EQ(reply.substr(4, 4), Bytes({127, 0, 0, 1}));
  EXPECT_EQ(reply.substr(8), "ping");
}

// Names the tests resolve never leave the machine: "localhost" is in /etc/hosts for IPv4
// only, and over IPv6 the name is the literal "::1", which the resolver answers itself.
std::string LocalName(const Loopback& loopback) {
  return loopback.FFamily == platform::IpVersion::kIPv4 ? "localhost" : "::1";
}

TEST_P(SocksServerTest, ResolvesHostNamesInTheClientsFamily) {
  Target target(GetParam(), Echo);
  SocksHarness harness(GetParam());
  const std::string name = LocalName(GetParam());
  {
    SCOPED_TRACE("SOCKS4a");
    const auto client = harness.Connect();
    client->Send(Socks4aRequest(1, name, target.Address().Port(), "") + "4a");
    const std::string reply = client->Receive(8 + 2);
    ASSERT_EQ(reply.size(), 10U);
    EXPECT_EQ(reply.substr(0, 2), Bytes({0, 90}));
    // The four address bytes carry an IPv4 outbound address, or zeros for IPv6.
    const std::string expected_ip =
        GetParam().FFamily == platform::IpVersion::kIPv4 ? Bytes({127, 0, 0, 1}) : Zeros(4);
    EXPECT_EQ(reply.substr(4, 4), expected_ip);
    EXPECT_EQ(reply.substr(8), "4a");
  }
  {
    SCOPED_TRACE("SOCKS5 domain name");
    const auto client = harness.Connect();
    client->Send(Bytes({5, 1, 0}) + Socks5NameRequest(1, name, target.Address().Port()) + "d");
    const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
    const std::string reply = client->Receive(2 + reply_length + 1);
    ASSERT_EQ(reply.size(), 2 + reply_length + 1);
    // The address type is that of the outbound address (1 or 4), not the 3 of the request: the
    // reply never repeats the name.
    EXPECT_EQ(reply.substr(2, 4), Bytes({5, 0, 0, Atyp(GetParam().FFamily)}));
    EXPECT_EQ(reply.back(), 'd');
  }
  // One connection for each block above, so both names led to the target.
  EXPECT_TRUE(target.FAccepted.WaitForCount(2));
}

TEST_P(SocksServerTest, RefusesANameWithANulByteWithoutLookingItUp) {
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  // The explicit 18 counts "localhost", the NUL and ".example" (9 + 1 + 8). Without it the string
  // would end at the NUL and become the valid name "localhost", which is also what a lookup taking
  // a C string would see.
  client->Send(Bytes({5, 1, 0}) + Socks5NameRequest(1, std::string("localhost\0.example", 18), 80));
  // A name has no address family, so the failure takes the form of the client's connection: six
  // zeros for IPv4, or 18 for IPv6, where the address takes 16 bytes.
  const std::string expected_failure =
      Bytes({5, 4, 0, Atyp(GetParam().FFamily)}) +
      Zeros(GetParam().FFamily == platform::IpVersion::kIPv4 ? 6 : 18);
  EXPECT_EQ(client->Receive(2 + expected_failure.size() + 1), Bytes({5, 0}) + expected_failure);
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.FExceptions.WaitForCount(1));
}

TEST_P(SocksServerTest, AnswersARefusedTargetWithHostUnreachableAndRaisesTheConnectError) {
  // Kept alive for the whole test, so that its address goes on refusing while both protocols try
  // it.
  const test::RefusingPort refusing(GetParam());
  const SocketAddress nowhere = refusing.Address();
  SocksHarness harness(GetParam());
  {
    SCOPED_TRACE("SOCKS5");
    const auto client = harness.Connect();
    client->Send(Bytes({5, 1, 0}) + Socks5Request(1, nowhere));
    const std::string failure = Bytes({5, 4, 0, Atyp(GetParam().FFamily)}) +
                                Zeros(GetParam().FFamily == platform::IpVersion::kIPv4 ? 6 : 18);
    EXPECT_EQ(client->Receive(2 + failure.size() + 1), Bytes({5, 0}) + failure);
    EXPECT_TRUE(client->SeesClose());
  }
  // Only the IPv4 run has an address that fits into a SOCKS4 request.
  if (GetParam().FFamily == platform::IpVersion::kIPv4) {
    SCOPED_TRACE("SOCKS4");
    const auto client = harness.Connect();
    client->Send(Socks4Request(1, nowhere, ""));
    EXPECT_EQ(client->Receive(9), kSocks4Failure);
    EXPECT_TRUE(client->SeesClose());
  }
  // One exception for each client: two in the IPv4 run, one in the IPv6 run, where the SOCKS4
  // block is skipped.
  const std::size_t expected = GetParam().FFamily == platform::IpVersion::kIPv4 ? 2 : 1;
  ASSERT_TRUE(harness.FExceptions.WaitForCount(expected));
  for (const std::string& message : harness.Exceptions()) {
    EXPECT_EQ(message, "Connection refused");
  }
}

TEST_P(SocksServerTest, DataTheTargetSendsJustBeforeClosingReachesTheClient) {
  // Declared before the target, whose thread uses it by reference, so it outlives that thread. At
  // 300000 bytes it is unlikely to pass in one read, so the target's close can come while data is
  // still on its way.
  const std::string blob(300000, 'b');
  Target target(GetParam(), [&](Connection& connection) {
    connection.Write(blob);
    connection.Close();
  });
  SocksHarness harness(GetParam(), [](TIdSocksServer& server) { server.SetBufferSize(0); });
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  // The extra byte makes the client read up to the end of the stream, so both lost and surplus
  // data change the size checked next.
  const std::string received = client->Receive(2 + reply_length + blob.size() + 1);
  ASSERT_EQ(received.size(), 2 + reply_length + blob.size());
  EXPECT_EQ(received.substr(2 + reply_length), blob);
  // The target's end is passed on; the relay ends once the client has closed too.
  EXPECT_TRUE(client->SeesClose());
  client->Close();
  ASSERT_TRUE(harness.WaitUntilIdle());
  EXPECT_TRUE(harness.Exceptions().empty());
}

TEST_P(SocksServerTest, ATargetThatResetsEndsTheConnectionWithItsError) {
  Target target(GetParam(), [](Connection& connection) {
    // Linger 0: the close that follows sends a reset instead of a FIN.
    const linger abort{1, 0};
    ::setsockopt(connection.Descriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // Waits for the "x" that the client sends only after it has read its reply. The reset thus
    // hits an established relay and not the handshake.
    static_cast<void>(connection.ReadByte());
  });
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  ASSERT_EQ(client->Receive(2 + reply_length).size(), 2 + reply_length);
  client->Send("x");
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.WaitUntilIdle());
  ASSERT_TRUE(harness.FExceptions.WaitForCount(1));
  // The system's text for ECONNRESET. A reset has to be reported, unlike an ordinary close, which
  // ends the relay without an exception.
  EXPECT_EQ(harness.Exceptions(), std::vector<std::string>{"Connection reset by peer"});
}

TEST_P(SocksServerTest, RelaysWhateverTheConfiguredChunkSize) {
  Target target(GetParam(), Echo);
  // The pattern repeats every 251 bytes, a prime, so it doesn't line up with the chunk sizes. A
  // block of 5000 bytes lost or repeated shifts it by 5000 - 19 * 251 = 231 places, and the
  // comparison fails.
  const std::string blob = [] {
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(i * 7 % 251);
    }
    return bytes;
  }();
  // Zero, a size far below the 200000 bytes sent, and 8 MiB, which is far above them. All three
  // must deliver the same bytes.
  for (const std::int32_t buffer_size : {0, 5000, 8388608}) {
    SCOPED_TRACE(buffer_size);
    SocksHarness harness(GetParam(),
                         [&](TIdSocksServer& server) { server.SetBufferSize(buffer_size); });
    const auto client = harness.Connect();
    client->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
    const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
    ASSERT_EQ(client->Receive(2 + reply_length).size(), 2 + reply_length);
    // Sent from a thread of its own, so the echo never waits for the client to read.
    std::thread sender([&] { client->Send(blob); });
    // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which terminates the process.
    EXPECT_EQ(client->Receive(blob.size()), blob);
    sender.join();
  }
}

// ---- The handshake, split and broken.

TEST_P(SocksServerTest, AcceptsAHandshakeThatArrivesOneByteAtATime) {
  Target target(GetParam(), Echo);
  SocksHarness harness(GetParam(), [](TIdSocksServer& server) {
    // The login adds its own fields to the handshake, and with them more places where it can be
    // split.
    server.SetNeedsAuthentication(true);
    // Every receive of the server takes in one byte, so every split point is met.
    server.SetOnConnect([](ServerContext& context) { context.Client().SetReceiveChunk(1); });
  });
  Connection client = NoDelayClient(harness.Address());
  const std::string handshake = Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "s3cret") +
                                Socks5Request(1, target.Address());
  for (const char byte : handshake) {
    client.Write(std::string_view(&byte, 1));
  }
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  // Three answers one after another: two bytes for the method, two for the login, then the reply.
  // The check below reads them as 5, 2, then 1, 0, then the start of the reply, 5, 0.
  const std::string replies = client.ReadText(2 + 2 + reply_length);
  EXPECT_EQ(replies.substr(0, 6), Bytes({5, 2, 1, 0, 5, 0}));
  client.Write("after");
  EXPECT_EQ(client.ReadText(5), "after");
}

TEST_P(SocksServerTest, AClientClosingAtAnyStepOfTheHandshakeEndsOnlyItsConnection) {
  Target target(GetParam(), Echo);
  SocksHarness harness(GetParam(),
                       [](TIdSocksServer& server) { server.SetNeedsAuthentication(true); });
  const std::vector<std::pair<const char*, std::string>> handshakes = {
      {"SOCKS5", Bytes({5, 2, 0, 2}) + SocksCredentials(1, "alice", "s3cret") +
                     Socks5NameRequest(1, LocalName(GetParam()), target.Address().Port())},
      {"SOCKS4a", Socks4aRequest(1, LocalName(GetParam()), target.Address().Port(), "alice")},
  };
  // Counts across both protocols, because all these clients share one server and its exception
  // list keeps growing.
  std::size_t closed = 0;
  for (const auto& [name, handshake] : handshakes) {
    // Stops one byte short of the full handshake, so each client is cut off in the middle. Length
    // 0 is a client that connects and says nothing.
    for (std::size_t length = 0; length < handshake.size(); ++length) {
      SCOPED_TRACE(std::string(name) + " cut after " + std::to_string(length));
      const auto client = harness.Connect();
      client->Send(handshake.substr(0, length));
      // Half closed: the replies still reach the client, the server reads the end.
      client->ShutdownWrite();
      EXPECT_TRUE(client->SeesClose());
      ++closed;
      // Waiting before the next client connects makes sure that the last entry in the list belongs
      // to this one.
      ASSERT_TRUE(harness.FExceptions.WaitForCount(closed));
      EXPECT_EQ(harness.Exceptions().back(), "Connection Closed Gracefully.");
    }
  }
  // No incomplete request may lead to an outbound connection, not even one that lacks only its
  // last byte.
  EXPECT_EQ(target.FAccepted.Events().size(), 0U);
  // The server still serves.
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "s3cret") +
               Socks5Request(1, target.Address()) + "still");
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  // Skips 4 bytes for the method and login answers and then the reply: over IPv4 "still" starts at
  // offset 14.
  EXPECT_EQ(client->Receive(4 + reply_length + 5).substr(4 + reply_length), "still");
}

TEST_P(SocksServerTest, ClosesAClientThatDoesNotFinishItsHandshakeInTime) {
  Target target(GetParam(), Echo);
  SocksHarness harness(GetParam(), [](TIdSocksServer& server) {
    TIdSocksTimeouts timeouts;
    timeouts.FHandshake = 300ms;
    server.SetTimeouts(timeouts);
  });
  const auto stalled = harness.Connect();
  // The version and a count of one method, but not the method itself: the server is left waiting
  // for a single byte.
  stalled->Send(Bytes({5, 1}));
  // An established tunnel has no limit: it is still open after the stalled client is gone.
  const auto tunnel = harness.Connect();
  tunnel->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  ASSERT_EQ(tunnel->Receive(2 + reply_length).size(), 2 + reply_length);
  EXPECT_TRUE(stalled->SeesClose());
  ASSERT_TRUE(harness.FExceptions.WaitForCount(1));
  // Exactly one entry, so the tunnel opened in the meantime has raised nothing.
  EXPECT_EQ(harness.Exceptions(), std::vector<std::string>{"Read timed out."});
  // Well past the handshake limit for the tunnel too.
  EXPECT_EQ(tunnel->Receive(1, 600ms), "");
  tunnel->Send("late");
  EXPECT_EQ(tunnel->Receive(4), "late");
}

// ---- Latency: the relay waits on both sides at once, and no side waits for a delayed ACK.

TEST_P(SocksServerTest, RoundTripsAddNoPollingDelay) {
  Target target(GetParam(), Echo);
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  ASSERT_EQ(client->Receive(2 + reply_length).size(), 2 + reply_length);
  constexpr int kRoundTrips = 200;
  const std::string message(64, 'p');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    client->Send(message);
    // Each message waits for the echo of the one before, so a delay in the relay adds up over the
    // rounds instead of being hidden by data in flight.
    ASSERT_EQ(client->Receive(message.size()), message);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A relay that polled each side for 25 ms in turn would need about kRoundTrips * 25 ms.
  EXPECT_LT(elapsed, kRoundTrips * 25ms / 4);
}

TEST_P(SocksServerTest, MessagesWrittenInTwoPartsCrossWithoutADelayedAckStall) {
  // Each side sends its second part only once its first part has come through the server, so
  // the server relays the parts in two writes: the case where Nagle holds the second part back
  // until the peer's delayed ACK.
  EventRecorder request_parts;  // first parts the target has read
  EventRecorder reply_parts;    // first parts the client has read
  Target target(GetParam(), [&](Connection& connection) {
    // The loop has no end of its own. When the client leaves, ReadText throws, and catching that
    // here is the normal way out.
    try {
      // Starts at 1 because it is also the number of first parts that WaitForCount expects by the
      // end of this exchange.
      for (std::size_t exchange = 1;; ++exchange) {
        static_cast<void>(connection.ReadText(10));
        request_parts.Add("first");
        static_cast<void>(connection.ReadText(10));
        connection.Write(std::string(10, 'r'));
        // If the client never reports the first part, the handler returns, so the target's thread
        // doesn't stay in the loop.
        if (!reply_parts.WaitForCount(exchange)) {
          return;
        }
        connection.Write(std::string(10, 's'));
      }
    } catch (const platform::EError&) {
      // The client left.
    }
  });
  SocksHarness harness(GetParam());
  Connection client = NoDelayClient(harness.Address());
  client.Write(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  static_cast<void>(client.ReadText(2 + reply_length));
  constexpr std::size_t kExchanges = 50;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t exchange = 1; exchange <= kExchanges; ++exchange) {
    client.Write(std::string(10, 'a'));
    // The second part may leave only when the target has read the first. Otherwise the server
    // could receive both together and pass them on in one write, and the case would not be tested.
    ASSERT_TRUE(request_parts.WaitForCount(exchange));
    client.Write(std::string(10, 'b'));
    ASSERT_EQ(client.ReadText(10), std::string(10, 'r'));
    // Allows the target to write its second part: the same rule for the direction back to the
    // client.
    reply_parts.Add("first");
    ASSERT_EQ(client.ReadText(10), std::string(10, 's'));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // With Nagle on either relayed side, every second part waits 40 ms or more.
  EXPECT_LT(elapsed, kExchanges * 40ms / 4);
}

// ---- BIND.

TEST_P(SocksServerTest, BindRepliesTwiceAndRelaysWithThePeer) {
  SocksHarness harness(GetParam());
  const SocketAddress loopback = SocketAddress::FromText(GetParam().FIp, 0, GetParam().FFamily);
  const SocketAddress wildcard = SocketAddress::FromText("", 0, GetParam().FFamily);
  const auto client = harness.Connect();
  // In a BIND request (command 2) the address names the peer that is expected to connect. The
  // server picks the listening port and reports it in the first reply.
  client->Send(Bytes({5, 1, 0}) + Socks5Request(2, loopback));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  const std::string first = client->Receive(2 + reply_length).substr(2);
  ASSERT_EQ(first.size(), reply_length);
  // The listener is the family's wildcard address on a port the system chose.
  EXPECT_EQ(first.substr(0, reply_length - 2),
            Bytes({5, 0, 0, Atyp(GetParam().FFamily)}) + AddressBytes(wildcard));
  const std::uint16_t port = PortAt(first, reply_length - 2);
  ASSERT_NE(port, 0);
  // Connects to the loopback address with the port from the reply, since the wildcard address in
  // that reply names no particular host.
  RawClient peer(SocketAddress::FromText(GetParam().FIp, port, GetParam().FFamily));
  const std::string second = client->Receive(reply_length);
  // The second reply tells the client who connected, so it must match the address and port of the
  // peer's own end.
  EXPECT_EQ(second, Socks5Reply(0, peer.LocalAddress()));
  peer.Send("from peer");
  EXPECT_EQ(client->Receive(9), "from peer");
  client->Send("from client");
  EXPECT_EQ(peer.Receive(11), "from client");
  peer.Close();
  // The peer's end is passed on; the relay ends once the client has closed too.
  EXPECT_TRUE(client->SeesClose());
  client->Close();
  ASSERT_TRUE(harness.WaitUntilIdle());
  EXPECT_TRUE(harness.Exceptions().empty());
}

TEST_P(SocksServerTest, Socks4BindRepliesTwice) {
  SocksHarness harness(GetParam());
  // IPv4 in both runs: the listener belongs to the family of the address in the request and not to
  // that of the client's connection.
  const SocketAddress loopback =
      SocketAddress::FromText("127.0.0.1", 0, platform::IpVersion::kIPv4);
  const auto client = harness.Connect();
  client->Send(Socks4Request(2, loopback, ""));
  const std::string first = client->Receive(8);
  ASSERT_EQ(first.size(), 8U);
  EXPECT_EQ(first.substr(0, 2), Bytes({0, 90}));
  EXPECT_EQ(first.substr(4), Zeros(4));
  const std::uint16_t port = PortAt(first, 2);
  RawClient peer(SocketAddress::FromText("127.0.0.1", port, platform::IpVersion::kIPv4));
  // The first reply described the listener with a zero address, and this one carries the peer's
  // address and port.
  EXPECT_EQ(client->Receive(8), Socks4Reply(90, peer.LocalAddress()));
  peer.Send("x");
  EXPECT_EQ(client->Receive(1), "x");
}

TEST_P(SocksServerTest, BindRefusesAPeerFromAnotherAddressThanTheRequestNamed) {
  // The peer connects from the loopback address, the request named another one.
  const std::string other = GetParam().FFamily == platform::IpVersion::kIPv4 ? "127.0.0.2" : "::2";
  SocksHarness harness(GetParam());
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 0}) +
               Socks5Request(2, SocketAddress::FromText(other, 0, GetParam().FFamily)));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  const std::string first = client->Receive(2 + reply_length).substr(2);
  ASSERT_EQ(first.size(), reply_length);
  const std::uint16_t port = PortAt(first, reply_length - 2);
  RawClient peer(SocketAddress::FromText(GetParam().FIp, port, GetParam().FFamily));
  // The system completes the peer's connection before the server can look at its address, so the
  // refusal shows as a close and not as a failed connect.
  EXPECT_TRUE(peer.SeesClose());
  // Status 1 is the general failure. It takes the place of the second reply, after a first one
  // that reported success.
  const std::string failure = Bytes({5, 1, 0, Atyp(GetParam().FFamily)}) +
                              Zeros(GetParam().FFamily == platform::IpVersion::kIPv4 ? 6 : 18);
  // The first reply has been read already, so the failure is all that is left, and the extra byte
  // asked for checks that nothing follows it.
  EXPECT_EQ(client->Receive(reply_length + 1), failure);
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.FExceptions.WaitForCount(1));
  EXPECT_EQ(harness.Exceptions(), std::vector<std::string>{"Peer IP mismatch"});
}

TEST_P(SocksServerTest, BindWithoutAPeerInTimeFailsAfterTheFirstReply) {
  SocksHarness harness(GetParam(), [](TIdSocksServer& server) {
    TIdSocksTimeouts timeouts;
    timeouts.FAccept = 200ms;
    server.SetTimeouts(timeouts);
  });
  const auto client = harness.Connect();
  client->Send(Bytes({5, 1, 0}) +
               Socks5Request(2, SocketAddress::FromText(GetParam().FIp, 0, GetParam().FFamily)));
  const std::size_t reply_length = GetParam().FFamily == platform::IpVersion::kIPv4 ? 10 : 22;
  const std::string failure = Bytes({5, 1, 0, Atyp(GetParam().FFamily)}) +
                              Zeros(GetParam().FFamily == platform::IpVersion::kIPv4 ? 6 : 18);
  // Over IPv4 this asks for 2 + 10 + 10 + 1 = 23 bytes and expects 22: the method answer, the
  // first reply and the failure, then the close.
  const std::string replies = client->Receive(2 + 2 * reply_length + 1);
  ASSERT_EQ(replies.size(), 2 + 2 * reply_length);
  EXPECT_EQ(replies.substr(2, 2), Bytes({5, 0}));
  EXPECT_EQ(replies.substr(2 + reply_length), failure);
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.FExceptions.WaitForCount(1));
  EXPECT_EQ(harness.Exceptions(), std::vector<std::string>{"Accept timed out."});
}

// Applies to the TEST_P tests above. The two lifecycle tests below are plain TESTs and run once,
// over IPv4.
INSTANTIATE_TEST_SUITE_P(SocksServerThreaded, SocksServerTest, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

// ---- What a stop and a burst leave behind.

TEST(SocksServerThreadedLifecycle, DescriptorsAndThreadsReturnAfterABurstOfFaultyClients) {
  Target target(IPv4Loopback(), Echo);
  const test::RefusingPort refusing(IPv4Loopback());
  SocksHarness harness(IPv4Loopback(), [](TIdSocksServer& server) {
    // The loop below opens 48 connections in a row before it reads from any of them, so the queue
    // has to hold them if the server falls behind in accepting.
    server.SetListenQueue(128);
    server.SetNeedsAuthentication(true);
  });
  // Taken with the target, the refusing port and the server already in place, so that their own
  // descriptors and threads belong to the starting figures.
  const int descriptors = test::CountDescriptors();
  // No more threads than at the start (see ThreadsReturnTo): fewer is fine, more is a leak.
  const int threads = test::CountThreads();
  const SocketAddress nowhere = refusing.Address();
  // In order: no data, an unknown version, no password method offered, a wrong password, UDP
  // ASSOCIATE after a good login, a target that refuses, a name announced with 200 bytes of which
  // none follow, and SOCKS4 where a login is required.
  const std::vector<std::string> faults = {
      "",
      Bytes({7, 7, 7}),
      Bytes({5, 1, 0}),
      Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "wrong"),
      Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "s3cret") + Bytes({5, 3, 0, 1}) + Zeros(6),
      Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "s3cret") + Socks5Request(1, nowhere),
      Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "s3cret") + Bytes({5, 1, 0, 3, 200}),
      Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "alice" + Zeros(1),
  };
  constexpr int kRounds = 6;
  {
    // This scope closes the clients before the count below. They live in the same process, so
    // their descriptors would be counted as well.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string& fault : faults) {
        clients.push_back(harness.Connect());
        clients.back()->Send(fault);
        // Gives the server an end of stream at once, so requests that break off don't have to wait
        // for the handshake limit.
        clients.back()->ShutdownWrite();
      }
    }
    for (const auto& client : clients) {
      EXPECT_TRUE(client->SeesClose());
    }
  }
  const std::size_t total = kRounds * faults.size();
  ASSERT_TRUE(harness.FEvents.WaitForCountOf("disconnect", total));
  // The disconnect event can come before its thread has ended, so the figures are polled until
  // they settle. Descriptors must match exactly.
  EXPECT_TRUE(test::Eventually([&] {
    return test::CountThreads() <= threads && test::CountDescriptors() == descriptors;
  })) << "threads "
      << test::CountThreads() << " of " << threads << ", descriptors " << test::CountDescriptors()
      << " of " << descriptors;
  EXPECT_EQ(target.FAccepted.Events().size(), 0U);
}

TEST(SocksServerThreadedLifecycle, DeactivateWithOpenTunnelsReturnsAfterEveryThreadEnded) {
  Target target(IPv4Loopback(), Echo);
  // Counted after the target has started but before the server exists, so by the end the server's
  // threads and those of the relayed connections must be gone.
  const int threads = test::CountThreads();
  // On the heap, so the test can destroy the server before it counts the threads at the end.
  auto harness = std::make_unique<SocksHarness>(IPv4Loopback());
  constexpr int kTunnels = 4;
  std::vector<std::unique_ptr<RawClient>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(harness->Connect());
    tunnels.back()->Send(Bytes({5, 1, 0}) + Socks5Request(1, target.Address()) + "up");
    // 2 bytes for the method, 10 for the reply and 2 for the echo. The echo proves that the tunnel
    // carries data before the stop begins.
    ASSERT_EQ(tunnels.back()->Receive(14).substr(12), "up");
  }
  // One more waits in BIND for a peer that never comes.
  const auto binding = harness->Connect();
  binding->Send(
      Bytes({5, 1, 0}) +
      Socks5Request(2, SocketAddress::FromText("127.0.0.1", 0, platform::IpVersion::kIPv4)));
  // The method answer and the first BIND reply. Once they are here, the listener is open and what
  // remains for the server is the wait for a peer.
  ASSERT_EQ(binding->Receive(12).size(), 12U);
  const auto start = std::chrono::steady_clock::now();
  harness->FServer.Deactivate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(harness->FServer.ConnectionCount(), 0U);
  // Four tunnels and the waiting BIND make five. The count is read without a wait, so each
  // disconnect event must have run before Deactivate returned.
  EXPECT_EQ(harness->FEvents.CountOf("disconnect"), kTunnels + 1U);
  for (const auto& tunnel : tunnels) {
    EXPECT_TRUE(tunnel->SeesClose());
  }
  EXPECT_TRUE(binding->SeesClose());
  // The targets see their tunnels closed as well.
  EXPECT_TRUE(target.FEnded.WaitForCount(kTunnels));
  harness.reset();
  // The target's threads for the closed tunnels may still be ending, so the count is polled
  // instead of read once.
  EXPECT_TRUE(test::Eventually([&] { return test::CountThreads() <= threads; }));
}

}  // namespace
}  // namespace wendlock::proxy

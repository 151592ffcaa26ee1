// TPortMapper over loopback: start and stop with their lines, the resolver and listen-failure
// lines, the connection lines and counters of TCP clients, the access check, UDP forwarding
// (cut, empty, refused, the target's own datagrams), TLS towards the target, and what faults,
// bursts and a stop leave behind. Every suite runs item threads.
#include "mapper/port_mapper.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_globals.h"
#include "core/certificate.h"
#include "core/globals.h"
#include "item_fixture.h"
#include "net_test_support.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "platform/tls.h"
#include "platform/udp_server.h"
#include "resolver/domain_resolver.h"
#include "test_target.h"
#include "tls_test_files.h"

namespace wendlock::mapper {
namespace {

using platform::Connection;
using platform::SocketAddress;
using test::EventRecorder;
using test::Eventually;
using test::kTestTimeout;
using test::Loopback;
using test::RawClient;
using test::Target;

const Loopback& IPv4Loopback() { return test::kLoopbacks[0]; }

// A view, not a copy: the text must outlive the use of the span.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A UDP target: records every datagram with its sender; echoes each back when asked to.
class UdpTarget final {
 public:
  UdpTarget(const Loopback& loopback, bool echo) {
    FServer.AddBinding({loopback.FIp, 0, loopback.FFamily});
    // Larger than any UDP payload, so a datagram that arrives shortened was cut by the item and
    // not by this target.
    FServer.SetBufferSize(70000);
    FServer.SetOnDatagram([this, echo](platform::UdpBinding& binding,
                                       std::span<const std::uint8_t> data,
                                       const SocketAddress& sender) {
      // The echo goes out before anything is recorded, so a test that has waited for the record
      // knows the echo was already sent.
      if (echo) {
        binding.SendTo(data, sender);
      }
      // The sender is recorded ahead of the data. A test that waits on FDatagrams can then read
      // the matching entry of FSenders at once.
      FSenders.Add(sender.Text());
      FDatagrams.Add(std::string(data.begin(), data.end()));
    });
    // Comes after the binding, the buffer size and the handler are set, since datagrams can arrive
    // from here on.
    FServer.Activate();
  }
  // The binding asked for port 0, so the real port is known only from the bound socket.
  [[nodiscard]] SocketAddress Address() const { return FServer.BindingSocket(0).LocalAddress(); }

  EventRecorder FSenders;
  EventRecorder FDatagrams;

 private:
  platform::UdpServer FServer;  // last: its thread uses the recorders
};

// A socket of the test's own that sends datagrams.
class UdpSender final {
 public:
  explicit UdpSender(const Loopback& loopback)
      : FSocket({loopback.FIp, 0, loopback.FFamily},
                platform::Socket::OpenBound({loopback.FIp, 0, loopback.FFamily}, SOCK_DGRAM)) {}
  void Send(std::string_view data, const SocketAddress& to) const {
    FSocket.SendTo(Bytes(data), to);
  }
  // The address and port the item sees as the sender, in the form its Denied line shows.
  [[nodiscard]] std::string Text() const { return FSocket.LocalAddress().Text(); }

 private:
  platform::UdpBinding FSocket;
};

// A UDP socket on a port whose TCP side was free a moment ago (other programs take ports too).
platform::Socket UdpHolderOfATcpFreePort(const Loopback& loopback) {
  while (true) {
    platform::Socket holder =
        platform::Socket::OpenBound({loopback.FIp, 0, loopback.FFamily}, SOCK_DGRAM);
    try {
      // The TCP socket is a temporary and closes at the end of this statement. It only proves that
      // the port can be bound, while the UDP holder keeps its side taken.
      static_cast<void>(platform::Socket::OpenBound(
          {loopback.FIp, holder.LocalAddress().Port(), loopback.FFamily}, SOCK_STREAM));
      return holder;
    } catch (const platform::ESocketError&) {
      // Taken for TCP: try another port.
    }
  }
}

// The item lists and the core's settings reset, a temporary application directory (for the
// certificate), every log line shown, and one item named "m" on the loopback address of the
// parameter with a port of the system's choosing, TCP and UDP.
class PortMapperThreaded : public test::ThreadedItemTest<TPortMapper>,
                           public testing::WithParamInterface<Loopback> {
 protected:
  void SetUp() override {
    ThreadedItemTest::SetUp();
    // Starting values that tests change before StartItem. FBuffer counts in KB: the UDP test below
    // sets 1 and gets datagrams of at most 1024 bytes.
    FItem.FName.Set("m");
    FItem.FOwnHost.Set(GetParam().FIp);
    FItem.FOwnPort.Set(0);
    FItem.FQueue.Set(15);
    FItem.FBuffer.Set(64);
    FItem.FIsTCP.Set(true);
    FItem.FIsUDP.Set(true);
  }

  // Sets only the target's address and port. Tests call it before the start, and the item's own
  // address stays as set up.
  void MapTo(const SocketAddress& target) {
    FItem.FMapHost.Set(target.IpText());
    FItem.FMapPort.Set(target.Port());
  }
  // A failed ASSERT leaves only this function, not the calling test, so later lines of the test
  // may fail as a consequence.
  void StartItem() { ASSERT_TRUE(FItem.DoStart()); }
  // Reads the port from the running item, because FOwnPort is 0. The connect can succeed before
  // the item has handled the connection, so tests wait for a line or a counter before they judge.
  [[nodiscard]] std::unique_ptr<RawClient> Connect() const {
    return std::make_unique<RawClient>(FItem.TcpAddress());
  }
  // The item's lines so far that begin with "[m] ".
  [[nodiscard]] std::vector<std::string> ItemLines() const {
    // The log is shared, so lines of the core or of a second item, such as "[s] ...", are taken
    // out before the exact comparisons.
    std::vector<std::string> lines = FLog.Lines();
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("[m] "); });
    return lines;
  }
  // Waits for at least the count. Surplus lines do not hang it and show up in the caller's
  // comparison instead.
  [[nodiscard]] bool WaitForLines(std::size_t count) const {
    return Eventually([&] { return ItemLines().size() >= count; });
  }
  [[nodiscard]] static std::string Text(const RawClient& client) {
    return client.LocalAddress().Text();
  }
};

// ---- Life cycle.

TEST_P(PortMapperThreaded, StartsBothSidesOnOnePortOnceAndStopsWithItsCountersReset) {
  const Target target(GetParam(), test::Echo);
  MapTo(target.Address());
  FItem.DoStop();
  EXPECT_TRUE(ItemLines().empty()) << "a stopped item's stop logs nothing";
  StartItem();
  const std::uint16_t port = FItem.TcpAddress().Port();
  EXPECT_EQ(FItem.UdpAddress().Port(), port) << "TCP and UDP share the port";
  EXPECT_TRUE(FItem.DoStart()) << "a second start answers true";
  EXPECT_EQ(FItem.TcpAddress().Port(), port) << "and binds nothing new";
  // Without values to clear, the zeros expected after the stop would prove nothing.
  GiveCountersValues();
  FItem.DoStop();
  // Exactly one pair of lines: the stop before the first start and the repeated start added none.
  EXPECT_EQ(ItemLines(), (std::vector<std::string>{"[m] Started", "[m] Stopped"}));
  const core::ItemCounters& counters = FItem.FCounters;
  for (const auto* counter : {&counters.FOnNow, &counters.FOnTot, &counters.FDropTot,
                              &counters.FTrafNow, &counters.FTrafTot}) {
    EXPECT_EQ(counter->Get(), 0);
  }
  EXPECT_TRUE(FItem.FDeny.IsEmpty());
  EXPECT_EQ(FItem.FMapHost.Get(), target.Address().IpText()) << "a fixed target is kept";
}

TEST_P(PortMapperThreaded, StartsWithNothingListeningWhenNeitherSideIsMapped) {
  FItem.FIsTCP.Set(false);
  FItem.FIsUDP.Set(false);
  // A level that would call for a certificate if there were a TCP side to use it.
  FItem.FSecure.Set(3);
  StartItem();
  EXPECT_THROW(static_cast<void>(FItem.TcpAddress()), std::exception);
  EXPECT_THROW(static_cast<void>(FItem.UdpAddress()), std::exception);
  EXPECT_FALSE(std::filesystem::exists(FDir + "/" + core::kCertFileName))
      << "no TCP side, no certificate";
  EXPECT_EQ(ItemLines(), std::vector<std::string>{"[m] Started"});
}

TEST_P(PortMapperThreaded, TakesItsTargetFromTheDomainResolverItNames) {
  ASSERT_GE(AddDomain("d.test"), 0);
  // The domain just added is the last in the list. The reference lets the test change its state
  // between starts.
  resolver::TDomainResolver& found = *app::App().FDomainList.back();
  struct Case {
    const char* FDomain;
    bool FEnable;
    const char* FHost;
    const char* FLine;
  };
  // Each case meets one obstacle: no such name, a disabled resolver that does have an address, and
  // an enabled one without an address. The second shows that the flag alone is enough to refuse.
  const Case cases[] = {
      {"other.test", true, "", "[m] Domain resolver not found: other.test"},
      {"d.test", false, "127.0.0.1", "[m] Domain resolver is disabled: d.test"},
      {"d.test", true, "", "[m] Domain resolver has failed: d.test"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.FLine);
    FItem.FDomain.Set(test.FDomain);
    found.FIsEnable.Set(test.FEnable);
    found.FHost.Set(test.FHost);
    // Lines pile up over the cases, so each one is checked for exactly one new line.
    const std::size_t before = ItemLines().size();
    EXPECT_FALSE(FItem.DoStart());
    ASSERT_EQ(ItemLines().size(), before + 1);
    EXPECT_EQ(ItemLines().back(), test.FLine);
    EXPECT_THROW(static_cast<void>(FItem.TcpAddress()), std::exception) << "nothing bound";
  }
  const Target target(GetParam(), test::Echo);
  FItem.FDomain.Set("d.test");
  found.FIsEnable.Set(true);
  found.FHost.Set(target.Address().IpText());
  // The resolver supplies only the host; the target port still comes from the item.
  FItem.FMapPort.Set(target.Port());
  StartItem();
  EXPECT_EQ(ItemLines().back(), "[m] Started using domain resolver: d.test");
  EXPECT_EQ(FItem.FMapHost.Get(), target.Address().IpText());
  auto client = Connect();
  client->Send("via resolver");
  EXPECT_EQ(client->Receive(12), "via resolver");
  FItem.DoStop();
  EXPECT_TRUE(FItem.FMapHost.IsEmpty()) << "the next start asks the resolver afresh";
}

TEST_P(PortMapperThreaded, ATakenTcpPortLeavesTheItemStoppedWithoutItsUdpSide) {
  const platform::Socket taken =
      platform::Socket::OpenBound({GetParam().FIp, 0, GetParam().FFamily}, SOCK_STREAM);
  // On Linux two sockets that both set SO_REUSEADDR may bind one port as long as neither listens,
  // so listening makes the port taken in any case.
  taken.Listen(1);
  FItem.FOwnPort.Set(taken.LocalAddress().Port());
  FItem.FMapHost.Set(GetParam().FIp);
  FItem.FMapPort.Set(9);
  EXPECT_FALSE(FItem.DoStart());
  // The TCP side reports "Listen failed" and the UDP side, in the next test, "Listening failed".
  // The wording tells which side could not bind.
  EXPECT_EQ(ItemLines(), std::vector<std::string>{"[m] Listen failed: Address already in use"});
  EXPECT_FALSE(FItem.FRunning.Get());
  // The UDP side was never tried: its port is still free.
  EXPECT_NO_THROW(static_cast<void>(platform::Socket::OpenBound(
      {GetParam().FIp, taken.LocalAddress().Port(), GetParam().FFamily}, SOCK_DGRAM)));
}

TEST_P(PortMapperThreaded, ATakenUdpPortLeavesNeitherSideListening) {
  // The port must be free for TCP, or the start would fail there and never reach the UDP side this
  // test is about.
  const platform::Socket taken = UdpHolderOfATcpFreePort(GetParam());
  const std::uint16_t port = taken.LocalAddress().Port();
  FItem.FOwnPort.Set(port);
  FItem.FMapHost.Set(GetParam().FIp);
  FItem.FMapPort.Set(9);
  EXPECT_FALSE(FItem.DoStart());
  EXPECT_EQ(ItemLines(), std::vector<std::string>{"[m] Listening failed: Address already in use"});
  EXPECT_FALSE(FItem.FRunning.Get());
  // With nothing listening the connect is refused and the client's constructor throws. A TCP
  // listener left over from the failed start would accept it.
  EXPECT_THROW(RawClient(SocketAddress::FromText(GetParam().FIp, port, GetParam().FFamily)),
               std::exception)
      << "the TCP side was rolled back";
  // Started again once the port is free, with fresh bindings.
  FItem.FOwnPort.Set(0);
  StartItem();
}

// ---- TCP connections: lines and counters.

TEST_P(PortMapperThreaded, LogsAndCountsATcpConnectionAndOnlyTheClientsBytes) {
  const std::string upload(1'000'000, 'u');
  EventRecorder received;
  // Takes the whole upload before it answers, so each direction carries a known number of bytes.
  // The client sends nothing afterwards, and the final Echo adds none.
  Target target(GetParam(), [&](Connection& connection) {
    connection.SetDeadline(platform::DeadlineAfter(kTestTimeout));
    received.Add(std::to_string(connection.ReadBytes(upload.size()).size()));
    connection.Write(std::string(300'000, 'd'));
    test::Echo(connection);
  });
  MapTo(target.Address());
  StartItem();
  auto client = Connect();
  const std::string text = Text(*client);
  // The connection is served on another thread; the line shows that it got far enough for FOnNow
  // to be read.
  ASSERT_TRUE(FLog.WaitFor("[m] Connected: " + text));
  EXPECT_EQ(FItem.FCounters.FOnNow.Get(), 1);
  client->Send(upload);
  ASSERT_TRUE(received.WaitForCount(1));
  EXPECT_EQ(client->Receive(300'000).size(), 300'000U);
  client->Close();
  ASSERT_TRUE(WaitUntilIdle());
  // Being idle does not by itself promise that all lines are in the log, so the expected number is
  // awaited as well.
  ASSERT_TRUE(WaitForLines(4));
  EXPECT_EQ(ItemLines(), (std::vector<std::string>{
                             "[m] Started", "[m] Connected: " + text, "[m] Disconnected: " + text,
                             "[m] Exception: Connection Closed Gracefully."}));
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 1);
  // 1,000,000 bytes went up and 300,000 came down; counting both directions would give 1,300,000.
  EXPECT_EQ(FItem.FCounters.FTrafTot.Get(), 1'000'000)
      << "bytes towards the client are not counted";
  EXPECT_EQ(FItem.FCounters.FTrafNow.Get(), 1'000'000);
  EXPECT_EQ(FItem.FCounters.FDropTot.Get(), 0);
}

TEST_P(PortMapperThreaded, LogsARefusingTargetTwiceAroundTheDisconnect) {
  const test::RefusingPort refusing(GetParam());
  MapTo(refusing.Address());
  StartItem();
  auto client = Connect();
  const std::string text = Text(*client);
  // The item accepts the client before it knows whether the target answers, so a refusal reaches
  // the client as a close.
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(WaitUntilIdle());
  ASSERT_TRUE(WaitForLines(5));
  EXPECT_EQ(ItemLines(),
            (std::vector<std::string>{
                "[m] Started", "[m] Connected: " + text, "[m] Exception: Connection refused",
                "[m] Disconnected: " + text, "[m] Exception: Connection refused"}));
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 1);
  EXPECT_EQ(FItem.FCounters.FOnNow.Get(), 0);
}

TEST_P(PortMapperThreaded, ShowsConnectionLinesWhateverTheHttpsSetting) {
  core::Core().FConfHTTPS = false;
  // With this setting off, the closing "Connection Closed Gracefully." line of the earlier test
  // must be absent too, as it is an exception line.
  core::Core().FConfError = false;
  const Target target(GetParam(), test::Echo);
  MapTo(target.Address());
  StartItem();
  auto client = Connect();
  const std::string text = Text(*client);
  client->Close();
  ASSERT_TRUE(WaitUntilIdle());
  ASSERT_TRUE(WaitForLines(3));
  EXPECT_EQ(ItemLines(), (std::vector<std::string>{"[m] Started", "[m] Connected: " + text,
                                                   "[m] Disconnected: " + text}))
      << "exception lines only with the error setting";
}

// ---- The access check (IPv4: clients come from 127.0.0.1, the item is on 127.0.0.2).

class PortMapperAccess : public PortMapperThreaded {};

TEST_P(PortMapperAccess, RefusesADeniedClientWithoutTouchingTheTarget) {
  ASSERT_GE(AddAccess("deny", "0.0.0.0", "0", "0.0.0.0", "0", "0"), 0);
  FItem.FOwnHost.Set("127.0.0.2");
  Target target(IPv4Loopback(), test::Echo);
  MapTo(target.Address());
  StartItem();
  // The two clients run strictly one after the other. Overlapping, their lines could mix and
  // FDeny, which holds one address, could name the wrong client.
  auto first = Connect();
  EXPECT_TRUE(first->SeesClose());
  ASSERT_TRUE(WaitUntilIdle());
  auto second = Connect();
  EXPECT_TRUE(second->SeesClose());
  ASSERT_TRUE(WaitUntilIdle());
  ASSERT_TRUE(WaitForLines(5));
  const std::string one = Text(*first);
  const std::string two = Text(*second);
  // Each refused connection ended while FDeny still named it: no Disconnected or Exception
  // line.
  EXPECT_EQ(ItemLines(),
            (std::vector<std::string>{"[m] Started", "[m] Denied: " + one, "[m] Connected: " + one,
                                      "[m] Denied: " + two, "[m] Connected: " + two}));
  // Refused connections count in the total as well as in the drops.
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 2);
  EXPECT_EQ(FItem.FCounters.FDropTot.Get(), 2);
  EXPECT_EQ(FItem.FCounters.FOnNow.Get(), 0);
  // The check comes before any connect to the target, so it never saw a connection.
  EXPECT_TRUE(target.FAccepted.Events().empty());

  // A refused datagram: its Denied line and count each.
  const UdpSender sender(IPv4Loopback());
  sender.Send("x", FItem.UdpAddress());
  sender.Send("y", FItem.UdpAddress());
  EXPECT_TRUE(FLog.WaitFor("[m] Denied: " + sender.Text()));
  // Two refused connections and two refused datagrams make 4.
  EXPECT_TRUE(Eventually([&] { return FItem.FCounters.FDropTot.Get() == 4; }));
  EXPECT_EQ(FItem.FDeny.Get(), two) << "a datagram does not touch FDeny";
}

// A suite of its own, run for IPv4 only because its addresses have no IPv6 counterpart here.
INSTANTIATE_TEST_SUITE_P(IPv4, PortMapperAccess, testing::Values(test::kLoopbacks[0]),
                         test::LoopbackName);

// ---- UDP.

TEST_P(PortMapperThreaded, ForwardsDatagramsFromTheListeningSocketAndCountsThem) {
  UdpTarget sink(GetParam(), false);
  MapTo(sink.Address());
  FItem.FBuffer.Set(1);
  StartItem();
  const UdpSender sender(GetParam());
  // The sizes surround the 1024-byte limit: below it, empty, exactly at it and one byte over.
  sender.Send(std::string(100, 'a'), FItem.UdpAddress());
  sender.Send("", FItem.UdpAddress());
  sender.Send(std::string(1024, 'b'), FItem.UdpAddress());
  sender.Send(std::string(1025, 'c'), FItem.UdpAddress());
  ASSERT_TRUE(sink.FDatagrams.WaitForCount(4));
  EXPECT_EQ(sink.FDatagrams.Events(),
            (std::vector<std::string>{std::string(100, 'a'), "", std::string(1024, 'b'),
                                      std::string(1024, 'c')}))
      << "a 1 KB buffer keeps 1024 bytes, cuts the rest, and forwards an empty datagram";
  EXPECT_EQ(sink.FSenders.Events().front(), FItem.UdpAddress().Text())
      << "sent from the listening address and port";
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 4);
  // Counts what was forwarded, 2148 bytes: the byte cut from the last datagram is missing from the
  // sum.
  EXPECT_EQ(FItem.FCounters.FTrafTot.Get(), 100 + 0 + 1024 + 1024);
  EXPECT_EQ(FItem.FCounters.FTrafNow.Get(), 100 + 0 + 1024 + 1024);
}

TEST_P(PortMapperThreaded, ABufferOfZeroReceivesDatagramsOf4096Bytes) {
  UdpTarget sink(GetParam(), false);
  MapTo(sink.Address());
  FItem.FBuffer.Set(0);
  // Runs the UDP side alone, which also shows that it does not depend on the TCP side.
  FItem.FIsTCP.Set(false);
  StartItem();
  const UdpSender sender(GetParam());
  // Of the 5000 bytes 4096 arrive and 904 are lost. Zero thus selects a default size, neither an
  // empty buffer nor an unlimited one.
  sender.Send(std::string(5000, 'z'), FItem.UdpAddress());
  ASSERT_TRUE(sink.FDatagrams.WaitForCount(1));
  EXPECT_EQ(sink.FDatagrams.Events().front(), std::string(4096, 'z'));
}

TEST_P(PortMapperThreaded, DropsTheTargetsOwnDatagramsSoAnEchoingTargetCannotLoop) {
  UdpTarget echo(GetParam(), true);
  MapTo(echo.Address());
  StartItem();
  const UdpSender sender(GetParam());
  sender.Send("ping", FItem.UdpAddress());
  // The echo is queued at the item before the marker: the target answers before it records.
  ASSERT_TRUE(echo.FDatagrams.WaitForCount(1));
  // Had the item forwarded the echoed "ping", the target would have recorded it a second time
  // ahead of the marker, and each echo would have set off the next.
  sender.Send("marker", FItem.UdpAddress());
  ASSERT_TRUE(echo.FDatagrams.WaitForCount(2));
  EXPECT_EQ(echo.FDatagrams.Events(), (std::vector<std::string>{"ping", "marker"}));
  // The target's own datagram is left out of the count as well.
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 2);
}

// ---- TLS towards the target.

// A TLS target that echoes, with a server context the test can adjust.
class TlsEchoTarget final {
 public:
  TlsEchoTarget(const Loopback& loopback, int maximum_version, bool demand_certificate)
      : FContext(FFiles.CertificateFile(), FFiles.KeyFile(), 1),
        FTarget(loopback, [this](Connection& connection) {
          connection.StartTls(FContext, platform::DeadlineAfter(kTestTimeout));
          // Reached only once the handshake is complete, so an entry here proves that TLS was
          // really spoken.
          FProtocols.Add(connection.TlsProtocol());
          test::Echo(connection);
        }) {
    // Zero leaves the library's maximum alone. The target already listens at this point, but no
    // client can learn its address before the constructor returns.
    if (maximum_version != 0) {
      SSL_CTX_set_max_proto_version(FContext.Raw(), maximum_version);
    }
    if (demand_certificate) {
      // Demands a certificate but, like a mapper towards its target, trusts any.
      SSL_CTX_set_verify(FContext.Raw(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         [](int, X509_STORE_CTX*) { return 1; });
    }
  }
  [[nodiscard]] SocketAddress Address() const { return FTarget.Address(); }

  // Declared ahead of FTarget, whose threads write to it, so it is destroyed only after they are
  // gone.
  EventRecorder FProtocols;

 private:
  test::TlsTestFiles FFiles;
  platform::TlsServerContext FContext;
  Target FTarget;  // last: its threads use the context
};

TEST_P(PortMapperThreaded, TalksTlsToTheTargetWithTheMinimumOfItsLevel) {
  struct Case {
    int FSecure;
    int FTargetMaximum;
    bool FDemandCertificate;
    bool FRelays;
  };
  // The item's minimum is tested from the target's side by capping its version: TLS 1.1 is too old
  // for both levels, and TLS 1.2 is enough for level 5.
  const Case cases[] = {
      {3, TLS1_1_VERSION, false, false},  // below the minimum: refused
      {3, 0, false, true},                // a self-signed target is accepted
      {3, 0, true, true},                 // the process's certificate is offered
      {5, TLS1_1_VERSION, false, false},  // above 4: TLS 1.2 minimum
      {5, TLS1_2_VERSION, false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.FSecure) + " " + std::to_string(test.FTargetMaximum) +
                 (test.FDemandCertificate ? " demands a certificate" : ""));
    TlsEchoTarget target(GetParam(), test.FTargetMaximum, test.FDemandCertificate);
    MapTo(target.Address());
    FItem.FSecure.Set(test.FSecure);
    StartItem();
    auto client = Connect();
    // The client speaks plain TCP throughout; only the item's connection to the target is
    // encrypted.
    client->Send("secret");
    if (test.FRelays) {
      EXPECT_EQ(client->Receive(6), "secret");
      ASSERT_TRUE(target.FProtocols.WaitForCount(1));
    } else {
      EXPECT_TRUE(client->SeesClose());
      ASSERT_TRUE(WaitUntilIdle());
      const std::vector<std::string> lines = ItemLines();
      ASSERT_GE(lines.size(), 4U);
      // Lines of earlier rounds are still in the log, so positions count from the end: exception,
      // disconnect, the same exception again.
      EXPECT_TRUE(lines[lines.size() - 3].starts_with("[m] Exception: "));
      EXPECT_EQ(lines[lines.size() - 3], lines.back()) << "the same failure twice";
    }
    // The item has to be stopped before the next round changes its target and level, and before
    // this round's target is destroyed.
    FItem.DoStop();
  }
}

TEST_P(PortMapperThreaded, WithoutACertificateTheTargetSideStaysPlain) {
  // A certificate without its key: MakeCert keeps the certificate and reports the pair
  // missing.
  ASSERT_TRUE(core::MakeCert());
  // Half a pair cannot be used, and the item must not replace it with a new one; it falls back to
  // plain connections.
  std::filesystem::remove(FDir + "/" + core::kKeyFileName);
  const Target target(GetParam(), test::Echo);
  MapTo(target.Address());
  FItem.FSecure.Set(3);
  StartItem();
  // The warning comes before "Started": a missing certificate is reported but does not stop the
  // start.
  EXPECT_EQ(ItemLines(),
            (std::vector<std::string>{
                "[m] Outbound connection encryption disabled due to missing certificate",
                "[m] Started"}));
  auto client = Connect();
  client->Send("plain");
  EXPECT_EQ(client->Receive(5), "plain");
}

TEST_P(PortMapperThreaded, RelaysWhatTlsHoldsDecryptedBeforeItWaits) {
  // The target's records are up to 16 KB and the chunk from the target is 1 KB: the rest of a
  // record sits decrypted in TLS, where no socket wait would see it.
  const test::TlsTestFiles files;
  const platform::TlsServerContext context(files.CertificateFile(), files.KeyFile(), 1);
  // About seven full records. At 1 KB a read, one record of 16 KB takes 16 reads, and only the
  // first can be announced by the socket.
  const std::string payload(100'000, 'r');
  const Target target(GetParam(), [&](Connection& connection) {
    connection.StartTls(context, platform::DeadlineAfter(kTestTimeout));
    connection.Write(payload);
    // Stays open and silent, so only the TLS-held bytes can finish the transfer.
    static_cast<void>(connection.WaitForData(kTestTimeout));
  });
  MapTo(target.Address());
  FItem.FSecure.Set(3);
  FItem.FBuffer.Set(1);
  StartItem();
  auto client = Connect();
  // All bytes must arrive while the target is still open, since no close comes to flush out a
  // remainder.
  EXPECT_EQ(client->Receive(payload.size(), std::chrono::seconds(5)).size(), payload.size());
}

TEST_P(PortMapperThreaded, ANegativeLevelIsPlainAndMakesNoCertificate) {
  const Target target(GetParam(), test::Echo);
  MapTo(target.Address());
  // A negative level acts as no encryption at all, unlike level 3 without a certificate, which
  // first logs a warning.
  FItem.FSecure.Set(-1);
  StartItem();
  auto client = Connect();
  client->Send("plain");
  EXPECT_EQ(client->Receive(5), "plain");
  EXPECT_FALSE(std::filesystem::exists(FDir + "/" + core::kCertFileName));
}

// ---- Faults and stops.

TEST_P(PortMapperThreaded, EndsOnlyTheFaultyConnectionsAndGivesBackEveryThread) {
  EventRecorder half_sent;
  Target target(GetParam(), [&half_sent](Connection& connection) {
    // Mid-stream close: a part of an answer, then the end.
    connection.Write(std::string(10'000, 'h'));
    half_sent.Add("sent");
  });
  MapTo(target.Address());
  // A long listen queue, so the quick burst of 1000 connects below is not held up by a full one.
  FItem.FQueue.Set(1024);
  // Counted with the target already running but the item not yet started, so the comparison at the
  // end covers what the item adds.
  const int threads = test::CountThreads();
  const int descriptors = test::CountDescriptors();
  StartItem();
  {
    auto closes_mid_stream = Connect();
    // Asks for more than is sent, so the call ends with the target's close and returns the 10,000
    // bytes that came before it.
    EXPECT_EQ(closes_mid_stream->Receive(20'000).size(), 10'000U);
    auto closes_at_once = Connect();
    closes_at_once->Close();
    auto resets = Connect();
    resets->Reset();
  }
  ASSERT_TRUE(WaitUntilIdle());
  // The item serves on.
  for (int i = 0; i < 1000; ++i) {
    // Destroyed at the end of each round, so clients come and go at once, often before the item
    // has dealt with them.
    RawClient burst(FItem.TcpAddress());
  }
  // Three faulty clients and 1000 from the burst; every one must be accepted and counted.
  ASSERT_TRUE(Eventually([&] { return FItem.FCounters.FOnTot.Get() == 1003; }));
  ASSERT_TRUE(WaitUntilIdle());
  auto last = Connect();
  EXPECT_EQ(last->Receive(10'000).size(), 10'000U);
  last->Close();
  ASSERT_TRUE(WaitUntilIdle());
  FItem.DoStop();
  EXPECT_TRUE(test::ThreadsReturnTo(threads));
  // Fewer descriptors than at the start are fine, as the target may have closed some of its own
  // meanwhile.
  EXPECT_TRUE(Eventually([&] { return test::CountDescriptors() <= descriptors; }));
}

TEST_P(PortMapperThreaded, StopEndsConnectsAndRelaysWithoutTheirLines) {
  // A target whose listen queue is full never answers a connect; one that accepts but never
  // speaks stalls a TLS handshake; a streaming client keeps its relay busy.
  const platform::Socket full =
      platform::Socket::OpenBound({GetParam().FIp, 0, GetParam().FFamily}, SOCK_STREAM);
  // On Linux a backlog of 0 still admits one connection. The filler takes that place, and the
  // item's connect then waits without an answer.
  full.Listen(0);
  RawClient filler(full.LocalAddress());
  MapTo(full.LocalAddress());
  StartItem();
  auto never_answered = Connect();
  // The item logs this line before its connect to the target ends, so from here on the stop meets
  // a pending connect.
  ASSERT_TRUE(FLog.WaitFor("[m] Connected: " + Text(*never_answered)));

  // A second item, because the first is tied up in its connect. Its name "s" keeps its lines out
  // of ItemLines.
  TPortMapper silent_tls;
  const Target silent(GetParam(), [](Connection& connection) {
    static_cast<void>(connection.WaitForData(kTestTimeout));
  });
  silent_tls.FName.Set("s");
  silent_tls.FOwnHost.Set(GetParam().FIp);
  silent_tls.FIsTCP.Set(true);
  silent_tls.FQueue.Set(15);
  silent_tls.FSecure.Set(3);
  silent_tls.FBuffer.Set(64);
  silent_tls.FMapHost.Set(silent.Address().IpText());
  silent_tls.FMapPort.Set(silent.Port());
  ASSERT_TRUE(silent_tls.DoStart());
  RawClient stalled(silent_tls.TcpAddress());
  // Once the target has accepted, the item's connect is over and the silent peer holds it in the
  // TLS handshake.
  ASSERT_TRUE(silent.FAccepted.WaitForCount(1));

  const auto started = std::chrono::steady_clock::now();
  FItem.DoStop();
  silent_tls.DoStop();
  // Covers both stops together: they must break off the waiting connect and handshake and not sit
  // out their time limits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kTestTimeout);
  const std::vector<std::string> lines = ItemLines();
  EXPECT_EQ(lines.back(), "[m] Stopped") << "no line of the closed connections";
  EXPECT_TRUE(never_answered->SeesClose());
  EXPECT_TRUE(stalled.SeesClose());
}

TEST_P(PortMapperThreaded, StopWhileClientsStreamLeavesNoLineAndResetsTheCounters) {
  EventRecorder reading;
  Target target(GetParam(), [&reading](Connection& connection) {
    reading.Add("reading");
    std::array<std::uint8_t, 65536> buffer{};
    // Only drains the data, so the relay never stalls on a full socket towards the target.
    while (connection.WaitForData(kTestTimeout)) {
      static_cast<void>(connection.ReadAvailable(buffer));
    }
  });
  MapTo(target.Address());
  StartItem();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Connect());
    clients.back()->Send(std::string(200'000, 's'));
  }
  // All four relays have reached the target, so the stop meets four live connections.
  ASSERT_TRUE(reading.WaitForCount(4));
  // Waits until all 800,000 bytes are counted, so the zero after the stop is a reset and not a
  // count that never rose.
  ASSERT_TRUE(Eventually([&] { return FItem.FCounters.FTrafTot.Get() >= 4 * 200'000; }));
  FItem.DoStop();
  EXPECT_EQ(FItem.ConnectionCount(), 0U) << "the stop waited for every connection thread";
  EXPECT_EQ(FItem.FCounters.FOnNow.Get(), 0);
  EXPECT_EQ(FItem.FCounters.FTrafTot.Get(), 0);
  EXPECT_EQ(ItemLines().back(), "[m] Stopped");
  for (const auto& client : clients) {
    EXPECT_TRUE(client->SeesClose());
  }
  // The stop must close the target's side too, or these four handlers would go on waiting for
  // data.
  EXPECT_TRUE(target.FEnded.WaitForCount(4));
}

// Runs every test of the suite once for each loopback address, with the address in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Loopback, PortMapperThreaded, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

}  // namespace
}  // namespace wendlock::mapper

// ConnectTcp over IPv4 and IPv6 loopback: a connect, refusals, a bad literal, the local
// address, the time-out and the cancellation by the connection's group.
#include "platform/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <string>

#include "net_test_support.h"
#include "platform/errors.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;

class TcpClientTest : public testing::TestWithParam<test::Loopback> {
 protected:
  Binding LoopbackBinding() const { return {GetParam().FIp, 0, GetParam().FFamily}; }
  ConnectRequest RequestTo(std::uint16_t port) const {
    return test::LoopbackRequest(GetParam(), port);
  }
  // A listener whose accept queue is full: one client waits in it unaccepted, so the next
  // SYN is dropped and a connect stays pending until its time-out or cancellation.
  Socket FullListener(std::uint16_t& port, std::optional<Connection>& queued) const {
    Socket listener = Socket::OpenBound(LoopbackBinding(), SOCK_STREAM);
    listener.Listen(0);
    port = listener.LocalAddress().Port();
    queued.emplace(ConnectTcp(RequestTo(port)));
    return listener;
  }
};

TEST_P(TcpClientTest, ConnectsWithNoDelayAndCarriesData) {
  const Socket listener = Socket::OpenBound(LoopbackBinding(), SOCK_STREAM);
  listener.Listen(1);
  Connection client = ConnectTcp(RequestTo(listener.LocalAddress().Port()));
  Connection accepted(Socket(::accept4(listener.Descriptor(), nullptr, nullptr, SOCK_NONBLOCK)));
  EXPECT_EQ(client.LocalAddress().Family(), GetParam().FFamily);
  EXPECT_EQ(client.PeerAddress().Port(), listener.LocalAddress().Port());
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(::getsockopt(client.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
  client.WriteLine("request");
  EXPECT_EQ(accepted.ReadLine(), "request");
}

TEST_P(TcpClientTest, BindsTheLocalAddressWhenAsked) {
  const Socket listener = Socket::OpenBound(LoopbackBinding(), SOCK_STREAM);
  listener.Listen(1);
  ConnectRequest request = RequestTo(listener.LocalAddress().Port());
  request.FLocalIp = GetParam().FIp;
  const Connection client = ConnectTcp(request);
  EXPECT_EQ(client.LocalAddress().IpText(), GetParam().FIp);
}

TEST_P(TcpClientTest, ReportsARefusalInTheSystemsWords) {
  // A bound socket that does not listen holds the port, so nothing else answers there.
  const Socket holder = Socket::OpenBound(LoopbackBinding(), SOCK_STREAM);
  try {
    static_cast<void>(ConnectTcp(RequestTo(holder.LocalAddress().Port())));
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Connection refused");
  }
}

TEST_P(TcpClientTest, RefusesAHostOfTheOtherFamilyWithoutTryingTheNetwork) {
  ConnectRequest request = RequestTo(80);
  request.FHost = GetParam().FFamily == IpVersion::kIPv4 ? "::1" : "127.0.0.1";
  EXPECT_THROW(static_cast<void>(ConnectTcp(request)), ESocketError);
}

TEST_P(TcpClientTest, GivesUpAtTheTimeOut) {
  std::uint16_t port = 0;
  std::optional<Connection> queued;
  const Socket listener = FullListener(port, queued);
  ConnectRequest request = RequestTo(port);
  request.FTimeout = milliseconds(50);
  try {
    static_cast<void>(ConnectTcp(request));
    FAIL() << "no exception";
  } catch (const ETimeout& error) {
    EXPECT_STREQ(error.what(), "Connect timed out.");
  }
}

TEST_P(TcpClientTest, AShutdownOfItsGroupEndsAPendingConnect) {
  std::uint16_t port = 0;
  std::optional<Connection> queued;
  const Socket listener = FullListener(port, queued);
  ShutdownGroup group;
  ConnectRequest request = RequestTo(port);
  request.FGroup = &group;
  auto connecting = std::async(std::launch::async, [&] { return ConnectTcp(request); });
  group.ShutdownAll();
  // Whether the shutdown met the connect pending or before it began, the answer is the same.
  try {
    static_cast<void>(connecting.get());
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Operation canceled");
  }
  EXPECT_THROW(static_cast<void>(ConnectTcp(request)), ESocketError);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpClientTest, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

}  // namespace
}  // namespace wendlock::platform

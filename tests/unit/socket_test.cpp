// Socket addresses from literal texts, bound sockets read back, the errno helper and the
// shutdown group.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include "net_test_support.h"
#include "platform/errors.h"
#include "platform/shutdown_group.h"

namespace wendlock::platform {
namespace {

// A row of the literal table. FIpText is compared just when FValid is true, so the refused rows
// leave it empty.
struct AddressCase {
  const char* FText;
  IpVersion FFamily;
  bool FValid;
  const char* FIpText;  // as read back
};

TEST(SocketAddress, ParsesLiteralsOfTheirFamilyOnly) {
  const AddressCase cases[] = {
      {"127.0.0.1", IpVersion::kIPv4, true, "127.0.0.1"},
      {"0.0.0.0", IpVersion::kIPv4, true, "0.0.0.0"},
      {"", IpVersion::kIPv4, true, "0.0.0.0"},
      {"::1", IpVersion::kIPv6, true, "::1"},
      {"0:0:0:0:0:0:0:1", IpVersion::kIPv6, true, "::1"},
      {"::", IpVersion::kIPv6, true, "::"},
      {"", IpVersion::kIPv6, true, "::"},
      {"::ffff:10.0.0.1", IpVersion::kIPv6, true, "::ffff:10.0.0.1"},
      {"::1", IpVersion::kIPv4, false, ""},
      {"127.0.0.1", IpVersion::kIPv6, false, ""},
      {"1.2.3", IpVersion::kIPv4, false, ""},
      {"256.1.1.1", IpVersion::kIPv4, false, ""},
      {"localhost", IpVersion::kIPv4, false, ""},
      {"[::1]", IpVersion::kIPv6, false, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.FText);
    const auto address = SocketAddress::Parse(test.FText, 8080, test.FFamily);
    // Must be an ASSERT: the lines below dereference the optional, which would be undefined
    // behaviour on an empty one.
    ASSERT_EQ(address.has_value(), test.FValid);
    if (test.FValid) {
      EXPECT_EQ(address->IpText(), test.FIpText);
      EXPECT_EQ(address->Port(), 8080);
      EXPECT_EQ(address->Family(), test.FFamily);
    }
  }
}

TEST(SocketAddress, WritesClientTextWithoutBrackets) {
  // The port follows the last colon even for IPv6, so "::1" with 1080 reads "::1:1080" and not
  // "[::1]:1080".
  EXPECT_EQ(SocketAddress::FromText("::1", 1080, IpVersion::kIPv6).Text(), "::1:1080");
  EXPECT_EQ(SocketAddress::FromText("10.1.2.3", 65535, IpVersion::kIPv4).Text(), "10.1.2.3:65535");
}

TEST(SocketAddress, RefusesANameWithAReadableMessage) {
  try {
    static_cast<void>(SocketAddress::FromText("example.org", 80, IpVersion::kIPv4));
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Invalid IPv4 address: example.org");
  }
}

TEST(SocketErrors, CarryTheSystemsMessage) {
  try {
    ThrowSocketError(ECONNREFUSED);
  } catch (const ESocketError& error) {
    // The expected text comes from strerror at run time, so the test does not depend on the
    // wording of one system.
    EXPECT_STREQ(error.what(), std::strerror(ECONNREFUSED));
    EXPECT_STREQ(error.Kind(), "ESocketError");
  }
}

class BoundSocket : public testing::TestWithParam<test::Loopback> {};

TEST_P(BoundSocket, ReadsBackThePortTheSystemChose) {
  // Port 0 asks the system to pick a free port, which is why the port read back must differ from
  // 0.
  const Socket socket = Socket::OpenBound({GetParam().FIp, 0, GetParam().FFamily}, SOCK_STREAM);
  const SocketAddress local = socket.LocalAddress();
  EXPECT_EQ(local.IpText(), GetParam().FIp);
  EXPECT_NE(local.Port(), 0);
  EXPECT_EQ(local.Family(), GetParam().FFamily);
  // Starts at 0 so that the last check passes just when the system reports the option as set on
  // the bound socket.
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(::getsockopt(socket.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}

TEST_P(BoundSocket, ReportsAnAddressInUseAndClosesWhatItOpened) {
  const Socket first = Socket::OpenBound({GetParam().FIp, 0, GetParam().FFamily}, SOCK_STREAM);
  // On Linux two sockets with SO_REUSEADDR may bind the same port while neither listens. Listening
  // makes the second bind fail whether or not that option is set.
  first.Listen(1);
  const std::uint16_t port = first.LocalAddress().Port();
  // Counted after the first socket is open, so an equal count at the end shows that the failed
  // OpenBound closed its own descriptor.
  const int descriptors = test::CountDescriptors();
  try {
    static_cast<void>(Socket::OpenBound({GetParam().FIp, port, GetParam().FFamily}, SOCK_STREAM));
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Address already in use");
  }
  EXPECT_EQ(test::CountDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Loopback, BoundSocket, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

TEST(ShutdownGroup, ShutsDownMembersNowAndLaterJoinersAtOnce) {
  // Both peers stay open until the end of the test, so the hang-ups seen below come from the group
  // and not from a closed far end.
  auto [first, first_peer] = test::ConnectionPair();
  ShutdownGroup group;
  group.Join(first.Descriptor());
  group.ShutdownAll();
  EXPECT_TRUE(group.IsShutDown());
  // A deadline of zero milliseconds looks without waiting. POLLHUP is reported without being
  // requested, and the mask drops POLLIN, which a socket that was shut down reports as well.
  EXPECT_EQ(
      PollOne(first.Descriptor(), POLLIN, DeadlineAfter(std::chrono::milliseconds(0))) & POLLHUP,
      POLLHUP);

  auto [later, later_peer] = test::ConnectionPair();
  group.Join(later.Descriptor());
  EXPECT_EQ(
      PollOne(later.Descriptor(), POLLIN, DeadlineAfter(std::chrono::milliseconds(0))) & POLLHUP,
      POLLHUP);
  // The group is given bare descriptor numbers, so both leave while their sockets are still open
  // and the numbers still belong to them.
  group.Leave(first.Descriptor());
  group.Leave(later.Descriptor());
}

}  // namespace
}  // namespace wendlock::platform

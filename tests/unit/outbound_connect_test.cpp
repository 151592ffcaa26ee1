// ConnectOutbound: literals, names for the system's resolver, and the texts it refuses before
// any lookup. Names stay on this machine: "localhost" is in /etc/hosts for IPv4.
#include "platform/outbound_connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_test_support.h"
#include "platform/errors.h"
#include "platform/tcp_server.h"

namespace wendlock::platform {
namespace {

using namespace std::chrono_literals;
using platform::IpVersion;

TEST(OutboundConnectThreaded, ConnectsToALiteralOrALocalNameAndJoinsTheGroup) {
  // Declared before the server, so it outlives the server threads that add to it.
  test::EventRecorder accepted;
  platform::TcpServer target;
  target.AddBinding({"127.0.0.1", 0, IpVersion::kIPv4});
  target.SetOnConnect([&](platform::ServerContext&) { accepted.Add("accepted"); });
  target.Activate();
  const std::uint16_t port = target.BoundAddress(0).Port();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // Each host gets a fresh group, because a group that was shut down cancels later connects, as
    // the last test shows.
    platform::ShutdownGroup group;
    platform::Connection connection = ConnectOutbound(host, port, IpVersion::kIPv4, 5s, group);
    EXPECT_EQ(connection.PeerAddress().Text(), "127.0.0.1:" + std::to_string(port));
    // Nothing else here closes the connection, so finding it closed locally proves that
    // ConnectOutbound had put it into the group.
    group.ShutdownAll();
    EXPECT_TRUE(connection.IsClosedLocally());
  }
  // The connect can return before the server thread has run its handler, hence the wait for both
  // events, one per host.
  EXPECT_TRUE(accepted.WaitForCount(2));
  target.Deactivate();
}

TEST(OutboundConnect, RefusesWithoutALookupWhatNamesNoHostOfTheFamily) {
  struct Case {
    std::string FHost;
    IpVersion FFamily;
    const char* FError;
  };
  // The explicit length of 18 keeps the embedded null: 9 characters of localhost, the null and 8
  // of .example. Built from the bare literal, the string would end at the null and be the valid
  // name localhost.
  const std::vector<Case> cases = {
      {"", IpVersion::kIPv4, "Invalid host name"},
      {std::string("localhost\0.example", 18), IpVersion::kIPv4, "Invalid host name"},
      {"127.0.0.1", IpVersion::kIPv6, "Address family for hostname not supported"},
      {"::1", IpVersion::kIPv4, "Address family for hostname not supported"},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.FHost);
    platform::ShutdownGroup group;
    try {
      static_cast<void>(ConnectOutbound(refused.FHost, 80, refused.FFamily, 5s, group));
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const platform::ESocketError& error) {
      EXPECT_STREQ(error.what(), refused.FError);
    }
  }
}

TEST(OutboundConnect, GivesUpAtOnceWhenTheGroupIsAlreadyShutDown) {
  platform::ShutdownGroup group;
  // Shutting down before the connect checks that the group remembers its state, not merely that it
  // closes the connections it holds at that moment.
  group.ShutdownAll();
  try {
    static_cast<void>(ConnectOutbound("localhost", 80, IpVersion::kIPv4, 5s, group));
    ADD_FAILURE() << "no exception";
  } catch (const platform::ESocketError& error) {
    EXPECT_STREQ(error.what(), "Operation canceled");
  }
}

}  // namespace
}  // namespace wendlock::platform

// OneConnectionListener over IPv4 and IPv6 loopback: the reported address, one accepted
// client, the time-out and the cancellation from another thread.
#include "platform/one_connection_listener.h"

#include <gtest/gtest.h>

#include <future>

#include "net_test_support.h"
#include "platform/errors.h"
#include "platform/tcp_client.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;

class OneConnectionListenerTest : public testing::TestWithParam<test::Loopback> {
 protected:
  ConnectRequest RequestTo(std::uint16_t port) const {
    return test::LoopbackRequest(GetParam(), port);
  }
};

TEST_P(OneConnectionListenerTest, ListensOnTheWildcardWithAChosenPort) {
  // With no address given the listener binds the wildcard of its family, and the port must already
  // be assigned once the constructor returns, since it is read straight away.
  const OneConnectionListener listener(GetParam().FFamily);
  EXPECT_EQ(listener.LocalAddress().IpText(),
            GetParam().FFamily == IpVersion::kIPv4 ? "0.0.0.0" : "::");
  EXPECT_NE(listener.LocalAddress().Port(), 0);
}

TEST_P(OneConnectionListenerTest, AcceptsOneClientAndThenStopsListening) {
  OneConnectionListener listener(GetParam().FFamily, GetParam().FIp);
  const std::uint16_t port = listener.LocalAddress().Port();
  // Connecting before AcceptOne works on a single thread because the kernel completes the
  // handshake for a listening socket and queues the client until it is accepted.
  Connection client = ConnectTcp(RequestTo(port));
  Connection accepted = listener.AcceptOne(test::kTestTimeout);
  // Matching the accepted peer with the client's own address and port proves that this very client
  // was accepted.
  EXPECT_EQ(accepted.PeerAddress().Text(), client.LocalAddress().Text());
  client.WriteLine("through");
  EXPECT_EQ(accepted.ReadLine(), "through");
  // The listener object is still in scope here, so the refusal shows that accepting one client
  // ends the listening, not the destructor.
  EXPECT_THROW(static_cast<void>(ConnectTcp(RequestTo(port))), ESocketError);
}

TEST_P(OneConnectionListenerTest, GivesUpAtTheTimeOut) {
  OneConnectionListener listener(GetParam().FFamily, GetParam().FIp);
  try {
    static_cast<void>(listener.AcceptOne(milliseconds(20)));
    FAIL() << "no exception";
  } catch (const ETimeout& error) {
    EXPECT_STREQ(error.what(), "Accept timed out.");
  }
}

TEST_P(OneConnectionListenerTest, IsCancelledFromAnotherThreadThroughItsGroup) {
  ShutdownGroup group;
  OneConnectionListener listener(GetParam().FFamily, GetParam().FIp, 0, &group);
  auto waiting =
      std::async(std::launch::async, [&] { return listener.AcceptOne(test::kTestTimeout); });
  // This may run before or after the other thread enters AcceptOne; the expected result is the
  // same, so a shutdown has to hold for an accept that starts later.
  group.ShutdownAll();
  try {
    // The future's get rethrows in the test thread what AcceptOne threw in the other one.
    static_cast<void>(waiting.get());
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Operation canceled");
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, OneConnectionListenerTest, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

}  // namespace
}  // namespace wendlock::platform

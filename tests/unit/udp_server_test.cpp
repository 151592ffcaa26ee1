// UdpServer over IPv4 and IPv6 loopback: datagrams with their senders on the receiving
// thread, the cut to the buffer size, empty datagrams, a failing event, sending from the
// binding, activation failures and the stop.
#include "platform/udp_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "net_test_support.h"
#include "platform/errors.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;

// Sends real datagrams between a test socket and a UdpServer, once for each loopback address in
// kLoopbacks. The fixture binds both to port 0, so the system picks free ports, and its handler
// records the sender and text of each datagram. Tests that need another handler or buffer size set
// it before Activate, send from the test thread, and wait on FEvents or the socket because the
// server receives on its own thread.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class UdpServerTest : public testing::TestWithParam<test::Loopback> {
 protected:
  // FPeer is opened and then moved into FPeerBinding, which works only because it is declared
  // first; afterwards the tests use FPeerBinding alone.
  UdpServerTest()
      : FPeer(Socket::OpenBound({GetParam().FIp, 0, GetParam().FFamily}, SOCK_DGRAM)),
        FPeerBinding({GetParam().FIp, 0, GetParam().FFamily}, std::move(FPeer)) {
    FServer.AddBinding({GetParam().FIp, 0, GetParam().FFamily});
    FServer.SetOnDatagram(
        [this](UdpBinding&, std::span<const std::uint8_t> data, const SocketAddress& sender) {
          // Stored before the event is added, so a test that has waited for the event finds the id
          // already set.
          FReceiverThread = std::this_thread::get_id();
          FEvents.Add(sender.Text() + " " + std::string(data.begin(), data.end()));
        });
  }
  // Stops the receiving thread before the recorder and the other members its handler uses are
  // destroyed.
  ~UdpServerTest() override { FServer.Deactivate(); }

  // Sends `text` from the test's own socket to the server.
  void SendToServer(std::string_view text) {
    FPeerBinding.SendTo(Bytes(text), FServer.BindingSocket(0).LocalAddress());
  }
  std::string PeerText() const { return FPeerBinding.LocalAddress().Text(); }

  Socket FPeer;
  UdpBinding FPeerBinding;
  test::EventRecorder FEvents;
  std::thread::id FReceiverThread;
  UdpServer FServer;
};

TEST_P(UdpServerTest, HandsEachDatagramWithItsSenderToTheReceivingThread) {
  FServer.Activate();
  SendToServer("first");
  // An empty datagram is still a datagram: it must arrive as an event of its own, with the sender
  // and no text.
  SendToServer("");
  SendToServer("third");
  ASSERT_TRUE(FEvents.WaitForCount(3));
  EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{PeerText() + " first", PeerText() + " ",
                                                        PeerText() + " third"}));
  EXPECT_NE(FReceiverThread, std::this_thread::get_id());
}

TEST_P(UdpServerTest, CutsADatagramToTheBufferSize) {
  FServer.SetBufferSize(4);
  FServer.Activate();
  SendToServer("abcd");
  // Eight bytes meet a buffer of four: "abcd" is delivered and "efgh" is dropped, not handed over
  // as a further datagram.
  SendToServer("abcdefgh");
  ASSERT_TRUE(FEvents.WaitForCount(2));
  EXPECT_EQ(FEvents.Events(),
            (std::vector<std::string>{PeerText() + " abcd", PeerText() + " abcd"}));
}

TEST_P(UdpServerTest, GoesOnReceivingAfterTheEventFails) {
  FServer.SetOnDatagram(
      [this](UdpBinding&, std::span<const std::uint8_t> data, const SocketAddress&) {
        const std::string text(data.begin(), data.end());
        FEvents.Add(text);
        if (text == "fail") {
          // Thrown after the text is recorded, so both events are seen only if the receiving loop
          // outlives the exception.
          throw ESocketError("Address family not supported by protocol");
        }
      });
  FServer.Activate();
  SendToServer("fail");
  SendToServer("after");
  ASSERT_TRUE(FEvents.WaitForCount(2));
  EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{"fail", "after"}));
}

TEST_P(UdpServerTest, ForwardsFromTheListeningSocket) {
  const SocketAddress peer = FPeerBinding.LocalAddress();
  FServer.SetOnDatagram(
      [&](UdpBinding& binding, std::span<const std::uint8_t> data, const SocketAddress&) {
        binding.SendTo(data, peer.IpText(), peer.Port(), peer.Family());
      });
  FServer.Activate();
  SendToServer("echo me");
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  char buffer[64];
  // Waiting with a deadline first keeps recvfrom from blocking forever if no reply comes.
  ASSERT_NE(PollOne(FPeerBinding.Descriptor(), POLLIN, DeadlineAfter(test::kTestTimeout)), 0);
  const ssize_t received = ::recvfrom(FPeerBinding.Descriptor(), buffer, sizeof buffer, 0,
                                      reinterpret_cast<sockaddr*>(&storage), &length);
  ASSERT_EQ(received, 7);
  EXPECT_EQ(std::string(buffer, 7), "echo me");
  const SocketAddress source =
      SocketAddress::FromRaw(reinterpret_cast<sockaddr*>(&storage), length);
  // The reply must carry the server's listening address as its source, which shows that no other
  // socket sent it.
  EXPECT_EQ(source.Text(), FServer.BindingSocket(0).LocalAddress().Text());
}

TEST_P(UdpServerTest, RefusesToSendToTheOtherFamily) {
  FServer.Activate();
  // The destination is taken from the family that the server's socket was not opened for.
  const bool v4 = GetParam().FFamily == IpVersion::kIPv4;
  EXPECT_THROW(FServer.BindingSocket(0).SendTo(Bytes("x"), v4 ? "::1" : "127.0.0.1", 9,
                                               v4 ? IpVersion::kIPv6 : IpVersion::kIPv4),
               ESocketError);
}

TEST_P(UdpServerTest, ActivationFailureLeavesNothingOpenAndStopJoinsItsThreads) {
  // Counted before either server is activated, so the later counts show only what activation
  // leaves behind.
  const int descriptors = test::CountDescriptors();
  const int threads = test::CountThreads();
  UdpServer taken;
  // FPeerBinding already holds this address and port, so the bind must fail.
  taken.AddBinding({GetParam().FIp, FPeerBinding.LocalAddress().Port(), GetParam().FFamily});
  try {
    taken.Activate();
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Address already in use");
  }
  // The failed server still exists here, so Activate itself must have closed what it opened; the
  // destructor cannot have done it.
  EXPECT_EQ(test::CountDescriptors(), descriptors);
  FServer.Activate();
  FServer.Deactivate();
  EXPECT_TRUE(test::ThreadsReturnTo(threads));
  EXPECT_EQ(test::CountDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpServerTest, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

}  // namespace
}  // namespace wendlock::platform

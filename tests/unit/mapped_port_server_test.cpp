// TIdMappedPortTCP over IPv4 and IPv6 loopback: the order of its events for every way a
// connection ends, early client bytes and a target's greeting, and every byte of a closing
// side delivered. The item's own lines and counters are in port_mapper_test.cpp.
#include "mapper/mapped_port_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "test_target.h"

namespace wendlock::mapper {
namespace {

using platform::Connection;
using platform::ServerContext;
using platform::SocketAddress;
using test::EventRecorder;
using test::Loopback;
using test::RawClient;
using test::Target;

const std::string kGraceful = "Connection Closed Gracefully.";

// A mapped-port server towards `target` with its events in one recorder, in the order they
// fired: "connect", "disconnect" and "exception: " + message.
class MappedHarness final {
 public:
  MappedHarness(const Loopback& loopback, const SocketAddress& target, bool refuse = false,
                platform::ContextEvent on_connect = nullptr) {
    FServer.AddBinding({loopback.FIp, 0, loopback.FFamily});
    FServer.SetMappedHost(target.IpText());
    FServer.SetMappedPort(target.Port());
    FServer.SetBufferSize(65536);
    FServer.SetOnContextCreated([refuse](ServerContext& context) {
      if (refuse) {
        context.CloseSocket();
      }
    });
    FServer.SetOnConnect([this, on_connect](ServerContext& context) {
      FEvents.Add("connect");
      if (on_connect) {
        on_connect(context);
      }
    });
    FServer.SetOnDisconnect([this](ServerContext&) { FEvents.Add("disconnect"); });
    FServer.SetOnException([this](ServerContext&, const std::exception& failure) {
      FEvents.Add(std::string("exception: ") + failure.what());
    });
    FServer.Activate();
  }
  [[nodiscard]] std::unique_ptr<RawClient> Connect() const {
    return std::make_unique<RawClient>(FServer.BoundAddress(0));
  }

  EventRecorder FEvents;
  TIdMappedPortTCP FServer;  // last: its threads use the recorder
};

class MappedPortServerThreaded : public testing::TestWithParam<Loopback> {};

TEST_P(MappedPortServerThreaded, RelaysEarlyClientBytesAndATargetGreetingAtOnce) {
  // The target greets first, then echoes; the client writes before it has read anything.
  Target target(GetParam(), [](Connection& connection) {
    connection.Write("hello\n");
    test::Echo(connection);
  });
  MappedHarness harness(GetParam(), target.Address());
  auto client = harness.Connect();
  client->Send("early");
  EXPECT_EQ(client->Receive(11), "hello\nearly");
  client->Close();
  ASSERT_TRUE(harness.FEvents.WaitForCount(3));
  EXPECT_EQ(harness.FEvents.Events(),
            (std::vector<std::string>{"connect", "disconnect", "exception: " + kGraceful}));
  EXPECT_TRUE(target.FEnded.WaitForCount(1)) << "the target is closed after the client";
}

TEST_P(MappedPortServerThreaded, ReportsAFailedConnectBeforeAndAfterTheDisconnect) {
  const test::RefusingPort refusing(GetParam());
  MappedHarness harness(GetParam(), refusing.Address());
  auto client = harness.Connect();
  EXPECT_TRUE(client->SeesClose()) << "the client is closed at once";
  ASSERT_TRUE(harness.FEvents.WaitForCount(4));
  const std::string failure = "exception: Connection refused";
  EXPECT_EQ(harness.FEvents.Events(),
            (std::vector<std::string>{"connect", failure, "disconnect", failure}));
}

TEST_P(MappedPortServerThreaded, ConnectsNothingForAClientClosedBeforeItsThreadRan) {
  Target target(GetParam(), test::Echo);
  MappedHarness harness(GetParam(), target.Address(), /*refuse=*/true);
  auto client = harness.Connect();
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.FEvents.WaitForCount(4));
  const std::string failure = "exception: " + kGraceful;
  EXPECT_EQ(harness.FEvents.Events(),
            (std::vector<std::string>{"connect", failure, "disconnect", failure}));
  EXPECT_TRUE(target.FAccepted.Events().empty()) << "no connection attempt at the target";
}

TEST_P(MappedPortServerThreaded, DeliversEveryByteOfATargetThatClosesAfterSending) {
  const std::string payload(1'000'000, 't');
  Target target(GetParam(), [&payload](Connection& connection) {
    connection.Write(payload);
    connection.Close();
  });
  MappedHarness harness(GetParam(), target.Address());
  auto client = harness.Connect();
  EXPECT_EQ(client->Receive(payload.size() + 1), payload);
  EXPECT_TRUE(client->SeesClose()) << "the target's end is passed on";
  // The relay passes a half-close on and ends once the client has ended too.
  client->Close();
  ASSERT_TRUE(harness.FEvents.WaitForCount(3));
  EXPECT_EQ(harness.FEvents.Events(),
            (std::vector<std::string>{"connect", "disconnect", "exception: " + kGraceful}));
}

TEST_P(MappedPortServerThreaded, DeliversEveryByteOfAClientThatClosesAfterSending) {
  const std::string payload(1'000'000, 'c');
  EventRecorder received;
  Target target(GetParam(), [&received](Connection& connection) {
    connection.SetDeadline(platform::DeadlineAfter(test::kTestTimeout));
    received.Add(std::to_string(connection.ReadUntilClose(2'000'000).size()));
  });
  // The relay's reads from the client, as the item's intercept sees them.
  std::atomic<std::size_t> largest_block{0};
  MappedHarness harness(GetParam(), target.Address(), false, [&](ServerContext& context) {
    context.Client().SetReceiveIntercept([&](std::span<const std::uint8_t> bytes) {
      largest_block = std::max(largest_block.load(), bytes.size());
    });
  });
  auto client = harness.Connect();
  client->Send(payload);
  client->Close();
  ASSERT_TRUE(received.WaitForCount(1));
  EXPECT_EQ(received.Events().front(), std::to_string(payload.size()));
  EXPECT_EQ(largest_block.load(), kClientChunk) << "at most one 32768-byte chunk per read";
}

TEST_P(MappedPortServerThreaded, EndsWithTheNetworkFailureOfAResettingTarget) {
  Target target(GetParam(), [](Connection& connection) {
    // A byte from the client proves the relay runs: a reset sent earlier could reach the
    // connect itself, which is the failed-connect case, not this one.
    static_cast<void>(connection.ReadByte());
    // SO_LINGER with a zero time turns the close into a reset.
    const linger reset{1, 0};
    ::setsockopt(connection.Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    connection.Write("x");
  });
  MappedHarness harness(GetParam(), target.Address());
  auto client = harness.Connect();
  client->Send("go");
  EXPECT_TRUE(client->SeesClose());
  ASSERT_TRUE(harness.FEvents.WaitForCount(3));
  EXPECT_EQ(harness.FEvents.Events(),
            (std::vector<std::string>{"connect", "disconnect",
                                      "exception: Connection reset by peer"}));
}

TEST_P(MappedPortServerThreaded, AStopDeliversEveryByteAlreadyReadFromAClient) {
  // Counts what the relay read from the clients and what reached the target.
  std::atomic<std::int64_t> read_from_clients{0};
  std::atomic<std::int64_t> reached_target{0};
  EventRecorder streaming;
  Target target(GetParam(), [&](Connection& connection) {
    streaming.Add("target");
    std::array<std::uint8_t, 65536> buffer{};
    while (connection.WaitForData(test::kTestTimeout)) {
      reached_target += static_cast<std::int64_t>(connection.ReadAvailable(buffer));
    }
  });
  MappedHarness harness(GetParam(), target.Address(), false, [&](ServerContext& context) {
    context.Client().SetReceiveIntercept([&](std::span<const std::uint8_t> bytes) {
      read_from_clients += static_cast<std::int64_t>(bytes.size());
    });
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&harness] {
      try {
        const auto client = harness.Connect();
        const std::string block(1 << 20, 's');
        for (int j = 0; j < 200; ++j) {
          client->Send(block);
        }
      } catch (const std::exception&) {
        // The stop closed this client.
      }
    });
  }
  ASSERT_TRUE(streaming.WaitForCount(4));
  ASSERT_TRUE(test::Eventually([&] { return read_from_clients.load() > 4 * (1 << 20); }));
  // The item's stop: every client's input ends, the relays pass on what they read.
  harness.FServer.ShutdownAllClientReads();
  EXPECT_TRUE(harness.FServer.WaitUntilNoConnections(platform::DeadlineAfter(test::kTestTimeout)));
  harness.FServer.Deactivate();
  for (auto& sender : senders) {
    sender.join();
  }
  ASSERT_TRUE(target.FEnded.WaitForCount(4));
  EXPECT_EQ(reached_target.load(), read_from_clients.load());
}

INSTANTIATE_TEST_SUITE_P(Loopback, MappedPortServerThreaded, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

}  // namespace
}  // namespace wendlock::mapper

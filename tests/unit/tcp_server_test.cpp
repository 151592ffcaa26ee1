// TcpServer over IPv4 and IPv6 loopback: the life cycle of a connection and its threads, the
// connection limit, refusals, stopping with blocked readers, activation failures, the
// back-off when descriptors run out, and descriptors and threads after a burst.
#include "platform/tcp_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "platform/errors.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;
using test::EventRecorder;
using test::RawClient;

class TcpServerTest : public testing::TestWithParam<test::Loopback> {
 protected:
  void AddLoopbackBinding() { FServer.AddBinding({GetParam().FIp, 0, GetParam().FFamily}); }
  // An echo of lines until the client closes; every event is recorded.
  void UseRecordingEcho() {
    FServer.SetOnContextCreated([this](ServerContext&) { FEvents.Add("created"); });
    FServer.SetOnConnect([this](ServerContext&) { FEvents.Add("connect"); });
    FServer.SetOnExecute([](ServerContext& context) {
      context.Client().WriteLine(context.Client().ReadLine());
      return true;
    });
    FServer.SetOnDisconnect([this](ServerContext&) { FEvents.Add("disconnect"); });
    FServer.SetOnException([this](ServerContext&, const std::exception& failure) {
      FEvents.Add(std::string("exception: ") + failure.what());
    });
  }
  SocketAddress Address() const { return FServer.BoundAddress(0); }

  EventRecorder FEvents;
  TcpServer FServer;
};

// Accepted sockets get TCP_NODELAY from the listening socket, not from a call per accept.
TEST_P(TcpServerTest, AcceptedClientsSendWithoutDelay) {
  AddLoopbackBinding();
  int no_delay = -1;
  FServer.SetOnConnect([&](ServerContext& context) {
    socklen_t length = sizeof no_delay;
    ::getsockopt(context.Client().Descriptor(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
    FEvents.Add("connect");
  });
  FServer.Activate();
  RawClient client(Address());
  ASSERT_TRUE(FEvents.WaitForCount(1));
  EXPECT_EQ(no_delay, 1);
  FServer.Deactivate();
}

TEST_P(TcpServerTest, RunsTheEventsOfAConnectionInOrder) {
  AddLoopbackBinding();
  UseRecordingEcho();
  std::thread::id listener_thread;
  std::thread::id connection_thread;
  std::string client_text;
  FServer.SetOnContextCreated([&](ServerContext& context) {
    listener_thread = std::this_thread::get_id();
    client_text = context.ClientText();
    EXPECT_EQ(context.GetBinding().FFamily, GetParam().FFamily);
    FEvents.Add("created");
  });
  FServer.SetOnSecure([&](ServerContext&) {
    connection_thread = std::this_thread::get_id();
    FEvents.Add("secure");
  });
  FServer.Activate();
  {
    RawClient client(Address());
    client.Send("ping\r\n");
    EXPECT_EQ(client.Receive(6), "ping\r\n");
    EXPECT_EQ(client_text, client.LocalAddress().Text());
    // A line cut short by the close: the pending bytes keep the connection open for the next
    // execute, whose read then meets the close.
    client.Send("unfinished");
  }
  ASSERT_TRUE(FEvents.WaitForCount(5)) << testing::PrintToString(FEvents.Events());
  EXPECT_EQ(FEvents.Events(),
            (std::vector<std::string>{"created", "secure", "connect", "disconnect",
                                      "exception: Connection Closed Gracefully."}));
  EXPECT_NE(listener_thread, connection_thread);
  FServer.Deactivate();
}

TEST_P(TcpServerTest, ClosesAClientBeyondTheLimitWithoutAnyEvent) {
  AddLoopbackBinding();
  UseRecordingEcho();
  FServer.SetMaxConnections(1);
  FServer.Activate();
  RawClient first(Address());
  ASSERT_TRUE(FEvents.WaitForCountOf("connect", 1));
  RawClient second(Address());
  EXPECT_TRUE(second.SeesClose());
  EXPECT_EQ(FEvents.CountOf("created"), 1U);
  // The first client is still served.
  first.Send("still here\n");
  EXPECT_EQ(first.Receive(12), "still here\r\n");
  FServer.Deactivate();
}

TEST_P(TcpServerTest, ARefusedClientFindsItsSocketClosed) {
  AddLoopbackBinding();
  UseRecordingEcho();
  FServer.SetOnContextCreated([this](ServerContext& context) {
    context.CloseSocket();
    FEvents.Add("created");
  });
  FServer.Activate();
  RawClient client(Address());
  client.Send("never read\n");
  EXPECT_TRUE(client.SeesClose());
  ASSERT_TRUE(FEvents.WaitForCount(4));
  EXPECT_EQ(FEvents.Events(),
            (std::vector<std::string>{"created", "connect", "disconnect",
                                      "exception: Connection Closed Gracefully."}));
  FServer.Deactivate();
}

TEST_P(TcpServerTest, AFailedSecureHookEndsTheConnectionSilently) {
  AddLoopbackBinding();
  UseRecordingEcho();
  FServer.SetOnSecure([](ServerContext&) { throw ETlsError("handshake failed"); });
  FServer.Activate();
  RawClient client(Address());
  EXPECT_TRUE(client.SeesClose());
  ASSERT_TRUE(test::Eventually([&] { return FServer.ConnectionCount() == 0; }));
  EXPECT_EQ(FEvents.Events(), std::vector<std::string>{"created"});
  FServer.Deactivate();
}

TEST_P(TcpServerTest, DeactivateEndsBlockedReadersAndWaitsForThem) {
  AddLoopbackBinding();
  UseRecordingEcho();
  FServer.Activate();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(Address()));
  }
  ASSERT_TRUE(FEvents.WaitForCountOf("connect", 3));
  FServer.Deactivate();
  // Every thread has ended, so every disconnect event has run.
  EXPECT_EQ(FEvents.CountOf("disconnect"), 3U);
  EXPECT_EQ(FServer.ConnectionCount(), 0U);
  for (const auto& client : clients) {
    EXPECT_TRUE(client->SeesClose());
  }
}

TEST_P(TcpServerTest, ShutdownAllClientsLeavesTheServerAccepting) {
  AddLoopbackBinding();
  UseRecordingEcho();
  FServer.Activate();
  RawClient first(Address());
  ASSERT_TRUE(FEvents.WaitForCountOf("connect", 1));
  FServer.ShutdownAllClients();
  EXPECT_TRUE(first.SeesClose());
  RawClient second(Address());
  second.Send("again\n");
  EXPECT_EQ(second.Receive(7), "again\r\n");
  FServer.Deactivate();
}

TEST_P(TcpServerTest, ActivationFailureReportsTheSystemAndLeavesNothingOpen) {
  TcpServer holder;
  holder.AddBinding({GetParam().FIp, 0, GetParam().FFamily});
  holder.Activate();
  const int descriptors = test::CountDescriptors();
  const int threads = test::CountThreads();
  // A free port first, then the taken one: the first must not stay open.
  FServer.AddBinding({GetParam().FIp, 0, GetParam().FFamily});
  FServer.AddBinding({GetParam().FIp, holder.BoundAddress(0).Port(), GetParam().FFamily});
  try {
    FServer.Activate();
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Address already in use");
  }
  EXPECT_FALSE(FServer.IsActive());
  EXPECT_EQ(test::CountDescriptors(), descriptors);
  EXPECT_TRUE(test::ThreadsReturnTo(threads));
}

TEST_P(TcpServerTest, DescriptorsAndThreadsReturnToTheirStartAfterABurst) {
  AddLoopbackBinding();
  UseRecordingEcho();
  const int descriptors = test::CountDescriptors();
  const int threads = test::CountThreads();
  // Deeper than the default 15, so a burst from one fast thread never waits for a SYN retry.
  FServer.SetListenQueue(128);
  FServer.Activate();
  constexpr int kClients = 40;
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawClient>(Address()));
      clients.back()->Send("x\n");
    }
    for (const auto& client : clients) {
      EXPECT_EQ(client->Receive(3), "x\r\n");
    }
  }
  ASSERT_TRUE(FEvents.WaitForCountOf("disconnect", kClients));
  // The listener thread and the keeper stay while the server is active.
  EXPECT_TRUE(test::ThreadsReturnTo(threads + 2));
  FServer.Deactivate();
  EXPECT_TRUE(test::ThreadsReturnTo(threads));
  EXPECT_EQ(test::CountDescriptors(), descriptors);
}

TEST_P(TcpServerTest, ReusesParkedConnectionThreadsAndEndsThemOnDeactivate) {
  AddLoopbackBinding();
  UseRecordingEcho();
  std::mutex lock;
  std::set<pid_t> connection_threads;
  FServer.SetOnConnect([&](ServerContext&) {
    std::lock_guard guard(lock);
    connection_threads.insert(::gettid());
  });
  const int threads = test::CountThreads();
  // Far longer than the test: a parked thread that Deactivate did not wake would hold it up.
  constexpr auto kLongPark = std::chrono::seconds(60);
  FServer.SetParkTime(kLongPark);
  FServer.Activate();
  constexpr int kClients = 20;
  for (int i = 0; i < kClients; ++i) {
    RawClient client(Address());
    client.Send("x\n");
    EXPECT_EQ(client.Receive(3), "x\r\n");
    client.ShutdownWrite();
    EXPECT_TRUE(client.SeesClose());
  }
  ASSERT_TRUE(FEvents.WaitForCountOf("disconnect", kClients));
  {
    // One client after another: a thread that served one mostly serves the next as well.
    std::lock_guard guard(lock);
    EXPECT_LE(connection_threads.size(), static_cast<std::size_t>(kClients / 2));
  }
  // The parked threads end with the server, not after their parking time.
  const auto start = std::chrono::steady_clock::now();
  FServer.Deactivate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongPark / 2);
  EXPECT_TRUE(test::ThreadsReturnTo(threads));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpServerTest, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

// Lowers the soft descriptor limit for one test and restores it.
class DescriptorLimit final {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &FSaved);
    rlimit lowered = FSaved;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &FSaved); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit FSaved{};
};

TEST(TcpServerDescriptors, ListenerBacksOffWhileDescriptorsRunOutAndRecovers) {
  EventRecorder events;
  TcpServer server;
  server.AddBinding({"127.0.0.1", 0, IpVersion::kIPv4});
  server.SetOnConnect([&](ServerContext&) { events.Add("connect"); });
  server.Activate();
  // The client's socket is made before the descriptors run out; connecting needs none.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(client, -1);
  std::vector<int> fillers;
  {
    const DescriptorLimit limit(static_cast<rlim_t>(test::CountDescriptors() + 16));
    while (true) {
      const int filler = ::dup(client);
      if (filler == -1) {
        break;
      }
      fillers.push_back(filler);
    }
    const SocketAddress address = server.BoundAddress(0);
    ASSERT_EQ(::connect(client, address.Raw(), address.Length()), 0);
    // A spinning listener would fail thousands of times here; a backing-off one a few.
    ASSERT_TRUE(test::Eventually([&] { return server.AcceptFailureCount() >= 3; }));
    EXPECT_LT(server.AcceptFailureCount(), 20U);
    EXPECT_EQ(events.Events().size(), 0U);
    for (const int filler : fillers) {
      ::close(filler);
    }
  }
  EXPECT_TRUE(events.WaitForCount(1));
  ::close(client);
  server.Deactivate();
}

}  // namespace
}  // namespace wendlock::platform

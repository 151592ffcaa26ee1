// The relay between a client and a target connection, each the relay's end of a socketpair:
// both directions, chunk bounds and order, how it ends, the wake-up by a shutdown, TLS-held
// bytes, and an idle relay that costs no processor time.
#include "platform/relay.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "platform/errors.h"
#include "platform/tls.h"
#include "tls_test_files.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;

// The relay's two connections and the peers the test talks through.
struct RelayEnds {
  std::pair<Connection, Connection> FClientPair = test::ConnectionPair();
  std::pair<Connection, Connection> FTargetPair = test::ConnectionPair();
  Connection& FClient = FClientPair.first;  // the relay's side
  Connection& FClientPeer = FClientPair.second;
  Connection& FTarget = FTargetPair.first;  // the relay's side
  Connection& FTargetPeer = FTargetPair.second;
};

TEST(Relay, CarriesBytesBothWaysAndEndsWhenTheClientCloses) {
  RelayEnds ends;
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 4096); });
  ends.FClientPeer.WriteLine("request");
  EXPECT_EQ(ends.FTargetPeer.ReadLine(), "request");
  ends.FTargetPeer.WriteLine("response");
  EXPECT_EQ(ends.FClientPeer.ReadLine(), "response");
  ends.FClientPeer.Write("last words");
  ends.FClientPeer.Close();
  EXPECT_EQ(relay.get(), RelayEnd::kClientClosed);
  // What the client sent just before its close still reached the target.
  EXPECT_EQ(ends.FTargetPeer.ReadText(10), "last words");
}

TEST(Relay, DeliversWhatTheTargetSentBeforeItClosed) {
  RelayEnds ends;
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 4096); });
  auto target = std::async(std::launch::async, [&] {
    ends.FTargetPeer.Write(std::string(100000, 't'));
    ends.FTargetPeer.Close();
  });
  EXPECT_EQ(ends.FClientPeer.ReadText(100000), std::string(100000, 't'));
  target.get();
  EXPECT_EQ(relay.get(), RelayEnd::kTargetClosed);
}

TEST(Relay, MovesAtMostOneChunkEachWayPerPassClientFirst) {
  RelayEnds ends;
  std::mutex lock;
  std::vector<std::string> writes;
  ends.FTarget.SetWriteNotification([&](std::size_t count) {
    std::lock_guard guard(lock);
    writes.push_back("to target " + std::to_string(count));
  });
  ends.FClient.SetWriteNotification([&](std::size_t count) {
    std::lock_guard guard(lock);
    writes.push_back("to client " + std::to_string(count));
  });
  // Both sides have data waiting before the relay starts.
  ends.FClientPeer.Write(std::string(2500, 'c'));
  ends.FTargetPeer.Write(std::string(1500, 't'));
  ASSERT_TRUE(ends.FClient.WaitForInputCount(2500, DeadlineAfter(test::kTestTimeout)));
  ASSERT_TRUE(ends.FTarget.WaitForInputCount(1500, DeadlineAfter(test::kTestTimeout)));
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 1000); });
  EXPECT_EQ(ends.FTargetPeer.ReadText(2500).size(), 2500U);
  EXPECT_EQ(ends.FClientPeer.ReadText(1500).size(), 1500U);
  ends.FClientPeer.Close();
  EXPECT_EQ(relay.get(), RelayEnd::kClientClosed);
  EXPECT_EQ(writes, (std::vector<std::string>{"to target 1000", "to client 1000", "to target 1000",
                                              "to client 500", "to target 500"}));
}

TEST(Relay, HonoursADifferentChunkPerDirection) {
  RelayEnds ends;
  std::vector<std::size_t> to_client;
  ends.FClient.SetWriteNotification([&](std::size_t count) { to_client.push_back(count); });
  auto relay = std::async(std::launch::async, [&] {
    return Relay(ends.FClient, ends.FTarget, RelayChunks{32768, 700});
  });
  ends.FTargetPeer.Write(std::string(10000, 'd'));
  EXPECT_EQ(ends.FClientPeer.ReadText(10000).size(), 10000U);
  ends.FClientPeer.Close();
  relay.get();
  EXPECT_LE(*std::max_element(to_client.begin(), to_client.end()), 700U);
}

TEST(Relay, AStreamThatNeverPausesDoesNotHoldUpTheOtherDirection) {
  RelayEnds ends;
  // One-byte chunks: every read the relay makes of the stream fills its chunk.
  auto relay = std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 1); });
  // The client streams full chunks until the target's one byte reaches it (or time is up).
  auto client = std::async(std::launch::async, [&] {
    const std::string block(65536, 'c');
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < give_up) {
      ends.FClientPeer.Write(block);
      answered = ends.FClientPeer.WaitForData(milliseconds(0));
    }
    ends.FClientPeer.Close();
    return answered;
  });
  std::uint8_t buffer[65536];
  std::size_t drained = 0;
  // Once the stream is under way, the target answers.
  while (drained < 10000 && ends.FTargetPeer.WaitForData(test::kTestTimeout)) {
    drained += ends.FTargetPeer.ReadAvailable(buffer);
  }
  ends.FTargetPeer.Write("t");
  // Drains on until the relay has ended, so the stream never blocks on a full socket.
  while (relay.wait_for(milliseconds(0)) != std::future_status::ready) {
    if (ends.FTargetPeer.WaitForData(milliseconds(50))) {
      static_cast<void>(ends.FTargetPeer.ReadAvailable(buffer));
    }
  }
  EXPECT_TRUE(client.get());
  EXPECT_EQ(relay.get(), RelayEnd::kClientClosed);
}

TEST(Relay, EndsWhenItsClientIsShutDownFromAnotherThread) {
  RelayEnds ends;
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 4096); });
  ends.FClient.Group().ShutdownAll();
  EXPECT_EQ(relay.get(), RelayEnd::kClientClosed);
}

TEST(Relay, PassesOnBytesTlsHoldsWithoutWaitingForTheSocket) {
  const test::TlsTestFiles files;
  const TlsServerContext server_context(files.CertificateFile(), files.KeyFile(), 3);
  const TlsClientContext client_context(3);
  RelayEnds ends;
  auto handshake = std::async(std::launch::async, [&] {
    ends.FClient.StartTls(server_context, DeadlineAfter(test::kTestTimeout));
  });
  ends.FClientPeer.StartTls(client_context, DeadlineAfter(test::kTestTimeout));
  handshake.get();
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 16); });
  // One record of 1000 bytes: after the first 16 the rest sits decrypted inside TLS.
  ends.FClientPeer.Write(std::string(1000, 's'));
  EXPECT_EQ(ends.FTargetPeer.ReadText(1000), std::string(1000, 's'));
  ends.FClientPeer.Close();
  EXPECT_EQ(relay.get(), RelayEnd::kClientClosed);
}

TEST(Relay, AnIdleRelayWaitsWithoutSpinning) {
  RelayEnds ends;
  std::promise<clockid_t> relay_clock;
  auto relay = std::async(std::launch::async, [&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    relay_clock.set_value(clock);
    return Relay(ends.FClient, ends.FTarget, 4096);
  });
  const clockid_t clock = relay_clock.get_future().get();
  // Nothing moves for a while; the peer's own wait measures the time.
  EXPECT_FALSE(ends.FTargetPeer.WaitForData(milliseconds(200)));
  timespec used{};
  ASSERT_EQ(clock_gettime(clock, &used), 0);
  EXPECT_LT(used.tv_sec * 1000 + used.tv_nsec / 1000000, 50);
  ends.FClientPeer.Close();
  relay.get();
}

// A CONNECT tunnel tells a side that closes while the relay waits (an error for its item)
// from one whose close comes right behind its last data (a quiet end).
TEST(Relay, TellsAnEndWhileWaitingFromAnEndRightBehindData) {
  struct Case {
    const char* FLabel;
    bool FFallsIdleFirst;
  };
  for (const Case& c : {Case{"close right behind data", false}, Case{"close while idle", true}}) {
    SCOPED_TRACE(c.FLabel);
    RelayEnds ends;
    RelayOptions options;
    options.FChunks = {4096, 4096};
    options.FTellsEndWhileWaiting = true;
    if (!c.FFallsIdleFirst) {
      ends.FClientPeer.Write("last");
      ends.FClientPeer.Close();
    }
    auto relay =
        std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, options); });
    if (c.FFallsIdleFirst) {
      ends.FClientPeer.Write("last");
      EXPECT_EQ(ends.FTargetPeer.ReadText(4), "last");
      EXPECT_FALSE(ends.FTargetPeer.WaitForData(milliseconds(100)));
      ends.FClientPeer.Close();
    } else {
      EXPECT_EQ(ends.FTargetPeer.ReadText(4), "last");
    }
    const RelayResult result = relay.get();
    EXPECT_EQ(result.FEnd, RelayEnd::kClientClosed);
    EXPECT_EQ(result.FEndedWhileWaiting, c.FFallsIdleFirst);
  }
}

// Client bytes already read when the target ends its stream still go to the target, and
// their count is told to the tail count.
TEST(Relay, PassesOnWhatWasReadBeforeTheOtherSideEndedAndCountsTheTail) {
  RelayEnds ends;
  ends.FClientPeer.Write("0123456789");
  ASSERT_TRUE(ends.FClient.WaitForInputCount(10, DeadlineAfter(test::kTestTimeout)));
  ASSERT_EQ(::shutdown(ends.FClientPeer.Descriptor(), SHUT_WR), 0);
  // The target has ended its stream but still reads.
  ASSERT_EQ(::shutdown(ends.FTargetPeer.Descriptor(), SHUT_WR), 0);
  std::vector<std::size_t> tails;
  RelayOptions options;
  options.FChunks = {4, 4096};
  options.FOnTailToTarget = [&](std::size_t count) { tails.push_back(count); };
  EXPECT_EQ(Relay(ends.FClient, ends.FTarget, options).FEnd, RelayEnd::kClientClosed);
  EXPECT_EQ(ends.FTargetPeer.ReadText(10), "0123456789");
  EXPECT_EQ(tails, std::vector<std::size_t>{6});
}

// Ends the sending side of `peer`'s socket, as a client that has said everything does.
void EndStream(Connection& peer) { ASSERT_EQ(::shutdown(peer.Descriptor(), SHUT_WR), 0); }

// A side that ends its stream has its end passed on, and the other direction goes on until it
// ends too; whichever side ends first.
TEST(Relay, PassesAnEndOnAndRelaysTheOtherDirectionUntilItEndsToo) {
  for (const bool client_ends_first : {true, false}) {
    SCOPED_TRACE(client_ends_first ? "client ends first" : "target ends first");
    RelayEnds ends;
    for (Connection* peer : {&ends.FClientPeer, &ends.FTargetPeer}) {
      peer->SetDeadline(DeadlineAfter(test::kTestTimeout));
    }
    Connection& first = client_ends_first ? ends.FClientPeer : ends.FTargetPeer;
    Connection& second = client_ends_first ? ends.FTargetPeer : ends.FClientPeer;
    auto relay =
        std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 4096); });
    first.Write("question");
    EndStream(first);
    EXPECT_EQ(second.ReadUntilClose(1024), "question");
    second.Write(std::string(100000, 'a'));
    EndStream(second);
    EXPECT_EQ(first.ReadUntilClose(200000), std::string(100000, 'a'));
    EXPECT_EQ(relay.get(), client_ends_first ? RelayEnd::kTargetClosed : RelayEnd::kClientClosed);
  }
}

// A tunnel left half-open with nothing moving is ended after the half-open time-out, as if the
// side still open had closed; bytes that move keep it open.
TEST(Relay, EndsAHalfOpenTunnelThatStaysIdle) {
  RelayEnds ends;
  RelayOptions options;
  options.FChunks = {4096, 4096};
  options.FTellsEndWhileWaiting = true;
  options.FHalfOpenTimeout = milliseconds(600);
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, options); });
  EndStream(ends.FClientPeer);
  ends.FTargetPeer.SetDeadline(DeadlineAfter(test::kTestTimeout));
  EXPECT_EQ(ends.FTargetPeer.ReadUntilClose(16), "") << "the end was passed on";
  EXPECT_EQ(relay.wait_for(milliseconds(200)), std::future_status::timeout);
  ends.FTargetPeer.Write("still here");
  EXPECT_EQ(ends.FClientPeer.ReadText(10), "still here");
  EXPECT_EQ(relay.wait_for(milliseconds(300)), std::future_status::timeout);
  const RelayResult result = relay.get();
  EXPECT_EQ(result.FEnd, RelayEnd::kTargetClosed);
  EXPECT_TRUE(result.FEndedWhileWaiting);
}

TEST(WaitForEither, AnswersAtOnceForPendingInputAndOtherwiseAtItsDeadline) {
  RelayEnds ends;
  EXPECT_FALSE(WaitForEither(ends.FClient, ends.FTarget, DeadlineAfter(milliseconds(10))));
  ends.FTargetPeer.Write("x");
  EXPECT_TRUE(WaitForEither(ends.FClient, ends.FTarget, DeadlineAfter(test::kTestTimeout)));
  EXPECT_EQ(ends.FTarget.PendingCount(), 1U);
  EXPECT_TRUE(WaitForEither(ends.FClient, ends.FTarget, DeadlineAfter(milliseconds(0))));
}

}  // namespace
}  // namespace wendlock::platform

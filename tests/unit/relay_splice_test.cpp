// The relay between plain TCP sockets, where bytes move by splice through a pipe of each
// direction: exact bytes and counts in bulk, pipes only once data flows, a side that closes or
// resets in the middle, a receiver that stops reading, and a stop during a transfer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "platform/errors.h"
#include "platform/one_connection_listener.h"
#include "platform/relay.h"
#include "platform/tcp_client.h"
#include "platform/thread.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;

// Both ends of one loopback TCP connection.
std::pair<Connection, Connection> TcpPair() {
  OneConnectionListener listener(IpVersion::kIPv4, "127.0.0.1", 0);
  Connection connected =
      ConnectTcp(test::LoopbackRequest(test::kLoopbacks[0], listener.LocalAddress().Port()));
  Connection accepted = listener.AcceptOne(test::kTestTimeout);
  accepted.SetDeadline(DeadlineAfter(test::kTestTimeout));
  connected.SetDeadline(DeadlineAfter(test::kTestTimeout));
  return {std::move(accepted), std::move(connected)};
}

// The relay's two connections, each the relay's end of a TCP connection, and the peers.
struct TcpRelayEnds {
  std::pair<Connection, Connection> FClientPair = TcpPair();
  std::pair<Connection, Connection> FTargetPair = TcpPair();
  Connection& FClient = FClientPair.first;
  Connection& FClientPeer = FClientPair.second;
  Connection& FTarget = FTargetPair.first;
  Connection& FTargetPeer = FTargetPair.second;
};

// Pipes this process holds open.
int CountPipes() {
  int count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(listing)) {
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0 &&
        std::string(link).starts_with("pipe:")) {
      ++count;
    }
  }
  ::closedir(listing);
  return count;
}

// Bytes whose position shows in their value, so a lost, doubled or reordered block shows.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 4093) % 251);
  }
  return bytes;
}

// Whether `received` holds exactly `sent`.
bool SameBytes(const std::vector<std::uint8_t>& sent, const std::string& received) {
  return sent.size() == received.size() &&
         std::equal(sent.begin(), sent.end(), received.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Sends `bytes` on the descriptor with system calls of its own, so a second thread can send on
// a connection that the test thread reads. False when the peer is gone or `stop` is set.
bool SendRaw(int descriptor, std::span<const std::uint8_t> bytes,
             const std::atomic<bool>* stop = nullptr) {
  while (!bytes.empty()) {
    if (stop != nullptr && *stop) {
      return false;
    }
    pollfd entry{descriptor, POLLOUT, 0};
    if (::poll(&entry, 1, 100) <= 0) {
      continue;
    }
    const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      return false;
    }
    bytes = bytes.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 0);
  }
  return true;
}

// Sends `bytes`, then ends the stream.
void SendAndEnd(Connection& peer, const std::vector<std::uint8_t>& bytes) {
  EXPECT_TRUE(SendRaw(peer.Descriptor(), bytes));
  ::shutdown(peer.Descriptor(), SHUT_WR);
}

// Sends blocks until the peer is gone or `stop` is set.
void SendUntilStopped(Connection& peer, const std::atomic<bool>& stop) {
  const std::vector<std::uint8_t> block(1 << 16, 'x');
  while (SendRaw(peer.Descriptor(), block, &stop)) {
  }
}

std::uint64_t ThreadCpuMilliseconds(clockid_t clock) {
  timespec used{};
  clock_gettime(clock, &used);
  return static_cast<std::uint64_t>(used.tv_sec) * 1000 +
         static_cast<std::uint64_t>(used.tv_nsec) / 1000000;
}

// 100 MiB each way at once arrive byte for byte, and the counts the items rely on stay exact:
// every byte written to the client is told to its write notification, and every byte a client
// sends is seen by its receive intercept (that direction then moves through the buffer) or told
// to its receive count (spliced).
TEST(RelaySplice, CarriesAHundredMebibytesEachWayExactlyAndCountsThem) {
  constexpr std::size_t kSize = 100 << 20;
  const std::vector<std::uint8_t> up = Pattern(kSize, 1);
  const std::vector<std::uint8_t> down = Pattern(kSize, 2);
  enum class Hook { kNone, kIntercept, kCount };
  for (const Hook hook : {Hook::kNone, Hook::kIntercept, Hook::kCount}) {
    SCOPED_TRACE(hook == Hook::kNone        ? "plain on both sides"
                 : hook == Hook::kIntercept ? "client with a receive intercept"
                                            : "client with a receive count");
    TcpRelayEnds ends;
    ends.FClientPeer.SetDeadline(DeadlineAfter(std::chrono::seconds(60)));
    ends.FTargetPeer.SetDeadline(DeadlineAfter(std::chrono::seconds(60)));
    std::atomic<std::uint64_t> written_to_client{0};
    std::atomic<std::uint64_t> seen_from_client{0};
    ends.FClient.SetWriteNotification([&](std::size_t count) { written_to_client += count; });
    if (hook == Hook::kIntercept) {
      ends.FClient.SetReceiveIntercept(
          [&](std::span<const std::uint8_t> bytes) { seen_from_client += bytes.size(); });
    }
    if (hook == Hook::kCount) {
      ends.FClient.SetReceiveCount([&](std::size_t count) { seen_from_client += count; });
    }
    auto relay = std::async(std::launch::async, [&] {
      return Relay(ends.FClient, ends.FTarget, RelayChunks{32768, 65536});
    });
    auto client_sends = std::async(std::launch::async, [&] { SendAndEnd(ends.FClientPeer, up); });
    auto target_sends = std::async(std::launch::async, [&] { SendAndEnd(ends.FTargetPeer, down); });
    auto client_reads =
        std::async(std::launch::async, [&] { return ends.FClientPeer.ReadUntilClose(kSize + 1); });
    const std::string at_target = ends.FTargetPeer.ReadUntilClose(kSize + 1);
    const std::string at_client = client_reads.get();
    client_sends.get();
    target_sends.get();
    relay.get();
    EXPECT_TRUE(SameBytes(up, at_target));
    EXPECT_TRUE(SameBytes(down, at_client));
    EXPECT_EQ(written_to_client, kSize);
    EXPECT_EQ(seen_from_client, hook == Hook::kNone ? 0 : kSize);
  }
}

// An idle tunnel holds no pipe, and neither do short exchanges, which are copied; a direction
// gets its pipe once a read fills its chunk (also when its client's bytes are counted), the
// other direction keeps copying, and the pipes go when the relay ends.
TEST(RelaySplice, MakesAPipeOnlyForADirectionThatTurnsBulk) {
  const int before = CountPipes();
  TcpRelayEnds ends;
  std::size_t counted = 0;
  ends.FClient.SetReceiveCount([&](std::size_t count) { counted += count; });
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 4096); });
  EXPECT_FALSE(ends.FTargetPeer.WaitForData(milliseconds(100)));
  EXPECT_EQ(CountPipes(), before);
  ends.FClientPeer.Write("up");
  EXPECT_EQ(ends.FTargetPeer.ReadText(2), "up");
  ends.FTargetPeer.Write("down");
  EXPECT_EQ(ends.FClientPeer.ReadText(4), "down");
  EXPECT_EQ(CountPipes(), before);

  const std::vector<std::uint8_t> bulk = Pattern(65536, 7);
  ends.FClientPeer.Write(bulk);
  EXPECT_EQ(ends.FTargetPeer.ReadBytes(bulk.size()), bulk);
  EXPECT_EQ(CountPipes(), before + 2);
  ends.FTargetPeer.Write("down");
  EXPECT_EQ(ends.FClientPeer.ReadText(4), "down");
  EXPECT_EQ(CountPipes(), before + 2);

  ends.FClientPeer.Close();
  ends.FTargetPeer.Close();
  relay.get();
  EXPECT_EQ(CountPipes(), before);
  EXPECT_EQ(counted, 2U + bulk.size());
}

// The usable stack of the calling thread.
std::span<std::uint8_t> OwnStack() {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  void* low = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  return {static_cast<std::uint8_t*>(low), size};
}

std::size_t ResidentPages(std::span<std::uint8_t> range) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(range.size() / page);
  if (::mincore(range.data(), resident.size() * page, resident.data()) != 0) {
    return 0;
  }
  std::size_t count = 0;
  for (const unsigned char state : resident) {
    count += state & 1;
  }
  return count;
}

// Shuts both relay ends down when it goes.
struct ShutdownOnExit {
  TcpRelayEnds& FEnds;
  ~ShutdownOnExit() {
    FEnds.FClient.Group().ShutdownAll();
    FEnds.FTarget.Group().ShutdownAll();
  }
};

// Writes `depth` bytes of stack, as a deep handshake would.
[[gnu::noinline]] void TouchStack(std::size_t depth) {
  auto* block = static_cast<volatile std::uint8_t*>(__builtin_alloca(depth));
  for (std::size_t i = 0; i < depth; i += 512) {
    block[i] = 1;
  }
}

// An idle tunnel kept the input block its handshake had taken, and the stack pages the
// handshake had touched, for as long as it lived. A relay between plain sockets gives up the
// block at once and, once it has waited a while with nothing to move, the stack below itself;
// bytes that come later still move, and the stack pages their copy touched go back too once
// the tunnel is quiet again.
TEST(RelaySplice, AnIdleTunnelKeepsNeitherTheHandshakesBlockNorItsStack) {
  TcpRelayEnds ends;
  ends.FClientPeer.Write("hi");
  EXPECT_EQ(ends.FClient.ReadText(2), "hi");
  ASSERT_GT(ends.FClient.InputBufferCapacity(), 0U);
  std::promise<std::span<std::uint8_t>> lower_half;
  std::promise<std::span<std::uint8_t>> below_relay;
  Thread relay = Thread::Start(
      [&] {
        // The top of the stack holds the thread's own data (a sanitizer's is large): measure
        // from here down.
        const std::span<std::uint8_t> stack = OwnStack();
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const std::size_t below = here - reinterpret_cast<std::uintptr_t>(stack.data());
        TouchStack(below * 3 / 4);
        lower_half.set_value(stack.first(below / 2));
        // Clear of the relay's own frame and of the calls it waits in.
        below_relay.set_value(stack.first(below - 8192));
        Relay(ends.FClient, ends.FTarget, 65536);
      },
      kConnectionStackSize);
  // Ends the relay before the thread is joined, also when an assertion leaves early.
  const ShutdownOnExit stop{ends};
  const std::span<std::uint8_t> deep = lower_half.get_future().get();
  EXPECT_GT(ResidentPages(deep), 0U) << "touched before the relay";
  EXPECT_TRUE(test::Eventually([&] { return ResidentPages(deep) == 0; })) << "given back";
  const std::span<std::uint8_t> relay_calls = below_relay.get_future().get();
  ends.FTargetPeer.SetDeadline(DeadlineAfter(test::kTestTimeout));
  ends.FClientPeer.Write("up");
  EXPECT_EQ(ends.FTargetPeer.ReadText(2), "up");
  EXPECT_GT(ResidentPages(relay_calls), 0U) << "touched by the copy";
  EXPECT_TRUE(test::Eventually([&] { return ResidentPages(relay_calls) == 0; }))
      << "given back again";
  ends.FClientPeer.Write("up");
  EXPECT_EQ(ends.FTargetPeer.ReadText(2), "up");
  ends.FClientPeer.Close();
  ends.FTargetPeer.Close();
  relay.Join();
  EXPECT_EQ(ends.FClient.InputBufferCapacity(), 0U);
}

// What a side sent right before it closed reaches the other side in full.
TEST(RelaySplice, DeliversEverythingASideSentBeforeItClosed) {
  TcpRelayEnds ends;
  const std::vector<std::uint8_t> blob = Pattern(3 << 20, 3);
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 65536); });
  auto target = std::async(std::launch::async, [&] {
    ends.FTargetPeer.Write(blob);
    ends.FTargetPeer.Close();
  });
  const std::string received = ends.FClientPeer.ReadUntilClose(blob.size() + 1);
  target.get();
  ends.FClientPeer.Close();
  EXPECT_EQ(relay.get(), RelayEnd::kClientClosed);
  ASSERT_EQ(received.size(), blob.size());
  EXPECT_TRUE(SameBytes(blob, received));
}

// A client that resets in the middle of a transfer ends the relay with the socket error, and
// the splice into it raises no signal that would end the process.
TEST(RelaySplice, AResetInTheMiddleOfATransferEndsTheRelayWithItsError) {
  TcpRelayEnds ends;
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 65536); });
  std::atomic<bool> stop{false};
  auto target = std::async(std::launch::async, [&] { SendUntilStopped(ends.FTargetPeer, stop); });
  std::uint8_t buffer[65536];
  std::size_t received = 0;
  while (received < (4 << 20) && ends.FClientPeer.WaitForData(test::kTestTimeout)) {
    received += ends.FClientPeer.ReadAvailable(buffer);
  }
  const linger abort{1, 0};
  ::setsockopt(ends.FClientPeer.Descriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  {
    // Closed without a shutdown first, so the close sends the reset.
    const Connection doomed(std::move(ends.FClientPeer));
  }
  EXPECT_THROW(relay.get(), ESocketError);
  stop = true;
  target.get();
}

// A target that stops reading fills the pipe's way and the socket buffers; the relay then
// waits without spinning, and every byte arrives once the target reads again.
TEST(RelaySplice, ATargetThatStopsReadingIsWaitedForWithoutSpinning) {
  TcpRelayEnds ends;
  std::promise<clockid_t> relay_clock;
  auto relay = std::async(std::launch::async, [&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    relay_clock.set_value(clock);
    return Relay(ends.FClient, ends.FTarget, 65536);
  });
  const clockid_t clock = relay_clock.get_future().get();
  const std::vector<std::uint8_t> blob = Pattern(32 << 20, 4);
  auto client = std::async(std::launch::async, [&] {
    ends.FClientPeer.SetDeadline(DeadlineAfter(std::chrono::seconds(60)));
    SendAndEnd(ends.FClientPeer, blob);
  });
  // The target reads nothing for a while: the relay and the client block.
  EXPECT_EQ(client.wait_for(milliseconds(300)), std::future_status::timeout);
  const std::uint64_t used_before = ThreadCpuMilliseconds(clock);
  EXPECT_EQ(client.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_LT(ThreadCpuMilliseconds(clock) - used_before, 30U);
  ends.FTargetPeer.SetDeadline(DeadlineAfter(std::chrono::seconds(60)));
  const std::string received = ends.FTargetPeer.ReadUntilClose(blob.size() + 1);
  client.get();
  ASSERT_EQ(received.size(), blob.size());
  EXPECT_TRUE(SameBytes(blob, received));
  ends.FTargetPeer.Close();
  relay.get();
}

// A stop (the client's group shut down from another thread) during a transfer ends the relay
// at once, whether it was reading or blocked writing.
TEST(RelaySplice, AStopDuringATransferEndsTheRelay) {
  TcpRelayEnds ends;
  auto relay =
      std::async(std::launch::async, [&] { return Relay(ends.FClient, ends.FTarget, 65536); });
  std::atomic<bool> stop{false};
  auto client = std::async(std::launch::async, [&] { SendUntilStopped(ends.FClientPeer, stop); });
  std::uint8_t buffer[65536];
  std::size_t received = 0;
  while (received < (2 << 20) && ends.FTargetPeer.WaitForData(test::kTestTimeout)) {
    received += ends.FTargetPeer.ReadAvailable(buffer);
  }
  ends.FClient.Group().ShutdownAll();
  ends.FTarget.Group().ShutdownAll();
  ASSERT_EQ(relay.wait_for(test::kTestTimeout), std::future_status::ready);
  try {
    static_cast<void>(relay.get());
  } catch (const ESocketError&) {
    // A write cut short by the stop fails; either way the relay is over.
  }
  stop = true;
  client.get();
}

}  // namespace
}  // namespace wendlock::platform

// Helpers of the network tests: the loopback table, connection pairs on a socketpair, a plain
// blocking client, a recorder of events from server threads, and descriptor and thread counts.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/connection.h"
#include "platform/socket.h"
#include "platform/tcp_client.h"

namespace wendlock::test {

struct Loopback {
  const char* FName;
  platform::IpVersion FFamily;
  const char* FIp;
};

inline const Loopback kLoopbacks[] = {
    {"IPv4", platform::IpVersion::kIPv4, "127.0.0.1"},
    {"IPv6", platform::IpVersion::kIPv6, "::1"},
};

inline std::string LoopbackName(const testing::TestParamInfo<Loopback>& info) {
  return info.param.FName;
}

inline constexpr std::chrono::milliseconds kTestTimeout{10000};

// A connect to `port` on the loopback address of `loopback`, with the test time-out.
inline platform::ConnectRequest LoopbackRequest(const Loopback& loopback, std::uint16_t port) {
  platform::ConnectRequest request;
  request.FHost = loopback.FIp;
  request.FPort = port;
  request.FFamily = loopback.FFamily;
  request.FTimeout = kTestTimeout;
  return request;
}

// Entries of a /proc directory, for descriptor and thread counts.
inline int CountEntries(const char* directory) {
  DIR* listing = ::opendir(directory);
  if (listing == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(listing);
  return count;
}
inline int CountDescriptors() { return CountEntries("/proc/self/fd"); }
inline int CountThreads() { return CountEntries("/proc/self/task"); }

// Checks `condition` until it holds or `timeout` passes, for states no event announces
// (descriptor and thread counts); everything with an event uses EventRecorder instead.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = kTestTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True once no more threads run than `count`. A joined thread stays listed in /proc for a
// moment while the kernel finishes its exit, so counts are compared with a deadline (and a
// start count may include such a thread, hence "no more than").
inline bool ThreadsReturnTo(int count) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a background thread of its own with the first thread a test makes.
  count += 1;
#endif
  return Eventually([&] { return CountThreads() <= count; });
}

// Two connected Connections on a socketpair.
inline std::pair<platform::Connection, platform::Connection> ConnectionPair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {platform::Connection(platform::Socket(pair[0])),
          platform::Connection(platform::Socket(pair[1]))};
}

// Lines that server threads add and the test thread waits for.
class EventRecorder final {
 public:
  void Add(std::string event) {
    {
      std::lock_guard lock(FLock);
      FEvents.push_back(std::move(event));
    }
    FChanged.notify_all();
  }
  // Waits until at least `count` events are recorded.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = kTestTimeout) const {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] { return FEvents.size() >= count; });
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  // Waits until `event` is recorded at least `count` times.
  bool WaitForCountOf(const std::string& event, std::size_t count,
                      std::chrono::milliseconds timeout = kTestTimeout) const {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] { return CountLocked(event) >= count; });
  }
  std::size_t CountOf(const std::string& event) const {
    std::lock_guard lock(FLock);
    return CountLocked(event);
  }

 private:
  std::size_t CountLocked(const std::string& event) const {
    std::size_t count = 0;
    for (const auto& seen : FEvents) {
      count += seen == event ? 1 : 0;
    }
    return count;
  }

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FEvents;
};

// A loopback TCP port where every connect is refused: a socket bound there but never
// listening, held for as long as the object lives, so no test running beside this one can
// take the port in between (as it could with a port that was bound and closed again).
class RefusingPort final {
 public:
  explicit RefusingPort(const Loopback& loopback)
      : FSocket(platform::Socket::OpenBound({loopback.FIp, 0, loopback.FFamily}, SOCK_STREAM)) {}

  [[nodiscard]] platform::SocketAddress Address() const { return FSocket.LocalAddress(); }
  [[nodiscard]] std::uint16_t Port() const { return Address().Port(); }

 private:
  platform::Socket FSocket;
};

// A plain blocking TCP client written against the system calls, so that the server tests do
// not depend on the layer's own client.
class RawClient final {
 public:
  explicit RawClient(const platform::SocketAddress& server) {
    FDescriptor = ::socket(server.Family() == platform::IpVersion::kIPv6 ? AF_INET6 : AF_INET,
                           SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FDescriptor == -1 || ::connect(FDescriptor, server.Raw(), server.Length()) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(FDescriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        throw std::runtime_error("send failed");
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Reads until `count` bytes came, the server closed, or the timeout passed.
  std::string Receive(std::size_t count, std::chrono::milliseconds timeout = kTestTimeout) const {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received.size() < count && ReceiveSome(deadline, received) > 0) {
    }
    return received;
  }
  // True when the server closes the connection within the timeout (reading what comes).
  bool SeesClose(std::chrono::milliseconds timeout = kTestTimeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string ignored;
    while (true) {
      const int got = ReceiveSome(deadline, ignored);
      if (got <= 0) {
        return got == 0;
      }
      ignored.clear();
    }
  }
  platform::SocketAddress LocalAddress() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(FDescriptor, reinterpret_cast<sockaddr*>(&storage), &length);
    return platform::SocketAddress::FromRaw(reinterpret_cast<sockaddr*>(&storage), length);
  }
  void ShutdownWrite() const { ::shutdown(FDescriptor, SHUT_WR); }
  // A small send buffer makes a long send wait for the peer to take the bytes.
  void SetSendBuffer(int bytes) const {
    ::setsockopt(FDescriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  // Turns Nagle off, so the test's own small writes never wait for an acknowledgement.
  void SetNoDelay() const {
    const int one = 1;
    ::setsockopt(FDescriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Closes with a reset instead of an orderly close (SO_LINGER with a zero time).
  void Reset() {
    const linger reset{1, 0};
    ::setsockopt(FDescriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
  }
  void Close() {
    if (FDescriptor != -1) {
      ::close(FDescriptor);
      FDescriptor = -1;
    }
  }

  // One receive appended to `into`: its byte count, 0 when the server closed, -1 when the
  // deadline passed first.
  int ReceiveSome(std::chrono::steady_clock::time_point deadline, std::string& into) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{FDescriptor, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return -1;
    }
    char buffer[65536];
    const ssize_t got = ::recv(FDescriptor, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return 0;
    }
    into.append(buffer, static_cast<std::size_t>(got));
    return static_cast<int>(got);
  }

 private:
  int FDescriptor = -1;
};

}  // namespace wendlock::test

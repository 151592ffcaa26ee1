// Helpers of the DNS tests: DNS messages put together byte by byte (so a test can make any
// answer, broken ones included), and a small UDP responder on a loopback port of its own that
// answers each query with the datagrams a test chooses, from its own socket or another one.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace wendlock::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIn = 1;
// A response with recursion desired and available, RCODE 0.
inline constexpr std::uint16_t kAnswerFlags = 0x8180;
// A pointer to the question's name, right after the 12-byte header.
inline const Bytes kNameOfQuestion = {0xC0, 0x0C};

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Be16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

inline Bytes Be32(std::uint32_t value) { return Be16(value >> 16) + Be16(value & 0xFFFF); }

// "example.org" as labels with the closing root label.
inline Bytes Wire(std::string_view name) {
  Bytes wire;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  wire.push_back(0);
  return wire;
}

inline Bytes Header(std::uint16_t id, std::uint16_t flags, std::uint16_t questions,
                    std::uint16_t answers, std::uint16_t authorities = 0,
                    std::uint16_t additionals = 0) {
  return Be16(id) + Be16(flags) + Be16(questions) + Be16(answers) + Be16(authorities) +
         Be16(additionals);
}

inline Bytes Question(std::string_view name, std::uint16_t type, std::uint16_t klass = kClassIn) {
  return Wire(name) + Be16(type) + Be16(klass);
}

inline Bytes Record(const Bytes& owner, std::uint16_t type, const Bytes& data,
                    std::uint16_t klass = kClassIn) {
  return owner + Be16(type) + Be16(klass) + Be32(60) + Be16(static_cast<std::uint16_t>(data.size())) +
         data;
}

inline Bytes IPv4(const char* text) {
  Bytes address(4);
  ::inet_pton(AF_INET, text, address.data());
  return address;
}

inline Bytes IPv6(const char* text) {
  Bytes address(16);
  ::inet_pton(AF_INET6, text, address.data());
  return address;
}

// The id and the question (name through class) of a query, as they are echoed in an answer.
struct QueryParts {
  std::uint16_t FId = 0;
  Bytes FQuestion;
  std::uint16_t FFlags = 0;
};

inline QueryParts SplitQuery(const Bytes& query) {
  QueryParts parts;
  if (query.size() < 12) {
    return parts;
  }
  parts.FId = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
  parts.FFlags = static_cast<std::uint16_t>(query[2] << 8 | query[3]);
  parts.FQuestion.assign(query.begin() + 12, query.end());
  return parts;
}

// An answer to `query` with `records` in the answer section, the question echoed.
inline Bytes AnswerTo(const Bytes& query, const std::vector<Bytes>& records,
                      std::uint16_t flags = kAnswerFlags) {
  const QueryParts parts = SplitQuery(query);
  Bytes message = Header(parts.FId, flags, 1, static_cast<std::uint16_t>(records.size())) +
                  parts.FQuestion;
  for (const Bytes& record : records) {
    message = message + record;
  }
  return message;
}

// A UDP socket on a loopback address whose thread answers every query. The reply function
// gets the query and returns the datagrams to send back to its sender, each from the
// responder's own socket or, with FFrom set, from another socket of the test.
class DnsResponder final {
 public:
  struct Reply {
    Bytes FBytes;
    const platform::Socket* FFrom = nullptr;
  };
  using ReplyFunction = std::function<std::vector<Reply>(const Bytes& query)>;

  // Binds `ip` of `family` at `port` (0: the system chooses).
  DnsResponder(const char* ip, platform::IpVersion family, ReplyFunction reply,
               std::uint16_t port = 0)
      : FSocket(platform::Socket::OpenBound({ip, port, family}, SOCK_DGRAM)),
        FReply(std::move(reply)),
        FThread(platform::Thread::Start([this] { Serve(); })) {}
  ~DnsResponder() {
    FStop.Signal();
    FThread.Join();
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return FSocket.LocalAddress().Port(); }
  [[nodiscard]] std::string Ip() const { return FSocket.LocalAddress().IpText(); }
  [[nodiscard]] std::vector<Bytes> Queries() const {
    std::lock_guard lock(FLock);
    return FQueries;
  }

 private:
  void Serve() {
    std::vector<std::uint8_t> buffer(65536);
    while (FStop.WaitForReadable(FSocket.Descriptor(), std::chrono::milliseconds(100))) {
      platform::SocketAddress sender;
      const auto received = FSocket.ReceiveFrom(buffer, sender);
      if (!received) {
        continue;
      }
      const Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*received));
      {
        std::lock_guard lock(FLock);
        FQueries.push_back(query);
      }
      for (const Reply& reply : FReply(query)) {
        (reply.FFrom != nullptr ? *reply.FFrom : FSocket).SendTo(reply.FBytes, sender);
      }
    }
  }

  platform::Socket FSocket;
  ReplyFunction FReply;
  mutable std::mutex FLock;
  std::vector<Bytes> FQueries;
  platform::WakeEvent FStop;
  // Last, so it is joined before what it reads goes away.
  platform::Thread FThread;
};

}  // namespace wendlock::test

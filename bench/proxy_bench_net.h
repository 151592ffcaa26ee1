// Socket helpers shared by the proxy benchmark's origin and client: an owning descriptor,
// loopback-only endpoints, and blocking exact reads and writes that throw on failure.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace wendlock::bench {

// Owns one descriptor; closes it on destruction. Used by one thread at a time.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : FFd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int Get() const { return FFd; }
  [[nodiscard]] bool IsOpen() const { return FFd >= 0; }
  void Reset() {
    if (FFd >= 0) {
      ::close(FFd);
      FFd = -1;
    }
  }

 private:
  int FFd = -1;
};

[[noreturn]] inline void ThrowErrno(std::string_view what) {
  throw std::system_error(errno, std::generic_category(), std::string(what));
}

// An IPv4 address and port. Only 127.0.0.0/8 is accepted, so the benchmark can never send
// traffic off the machine whatever it is given on its command line.
struct Endpoint {
  in_addr FAddress{};
  std::uint16_t FPort = 0;
};

[[nodiscard]] inline bool IsLoopback(in_addr address) {
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Parses "127.0.0.1:8080"; throws std::invalid_argument for anything else.
[[nodiscard]] inline Endpoint ParseEndpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument("endpoint without a port: " + std::string(text));
  }
  Endpoint endpoint;
  const std::string host(text.substr(0, colon));
  if (::inet_pton(AF_INET, host.c_str(), &endpoint.FAddress) != 1 ||
      !IsLoopback(endpoint.FAddress)) {
    throw std::invalid_argument("not a loopback IPv4 address: " + host);
  }
  const auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    throw std::invalid_argument("bad port: " + std::string(port_text));
  }
  endpoint.FPort = static_cast<std::uint16_t>(port);
  return endpoint;
}

[[nodiscard]] inline sockaddr_in ToSockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = endpoint.FAddress;
  address.sin_port = htons(endpoint.FPort);
  return address;
}

[[nodiscard]] inline std::string ToText(const Endpoint& endpoint) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &endpoint.FAddress, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(endpoint.FPort);
}

inline void SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) == -1) {
    ThrowErrno("setsockopt");
  }
}

// A blocking TCP connection with Nagle off and a bound on every send, receive and the connect
// itself (Linux applies the send time-out to connect), so a stuck relay cannot hang the run.
[[nodiscard]] inline UniqueFd ConnectTo(const Endpoint& endpoint, std::chrono::seconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) {
    ThrowErrno("socket");
  }
  SetIntOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == -1 ||
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == -1) {
    ThrowErrno("setsockopt timeout");
  }
  const sockaddr_in address = ToSockaddr(endpoint);
  while (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
    if (errno != EINTR) {
      ThrowErrno("connect " + ToText(endpoint));
    }
  }
  return fd;
}

inline void WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (written == -1) {
      if (errno == EINTR) {
        continue;
      }
      ThrowErrno("send");
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

inline void WriteAll(int fd, std::string_view text) { WriteAll(fd, text.data(), text.size()); }

// Returns the number of bytes read, 0 at end of stream.
[[nodiscard]] inline std::size_t ReadSome(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      ThrowErrno("recv");
    }
  }
}

inline void ReadExact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const std::size_t got = ReadSome(fd, bytes, size);
    if (got == 0) {
      throw std::runtime_error("connection closed by the relay");
    }
    bytes += got;
    size -= got;
  }
}

}  // namespace wendlock::bench

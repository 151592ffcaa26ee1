// System-call wrappers for sockets, addresses and the poll wait.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

int FamilyConstant(IpVersion family) { return family == IpVersion::kIPv6 ? AF_INET6 : AF_INET; }

// Milliseconds for poll(2) until `deadline`, rounded up so a wait never ends early; -1 for none.
int PollTimeout(Deadline deadline) {
  // poll(2) takes a negative timeout as no limit, so an absent deadline waits until a descriptor
  // is ready.
  if (!deadline) {
    return -1;
  }
  const auto left = *deadline - Clock::now();
  // A deadline already reached still polls once without blocking, which is how Relay merely looks
  // at its sockets.
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  // With 0.2 ms left this gives 1, where cutting down to 0 would make a caller that loops until
  // its deadline spin. The cap, 1 << 30 ms or about 12 days, keeps the cast within int, since an
  // overflow could turn negative and mean no limit.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(milliseconds, 1 << 30));
}

// getsockname(2) or getpeername(2) into a SocketAddress.
SocketAddress QueryAddress(int (*query)(int, sockaddr*, socklen_t*), int descriptor) {
  // Large enough for either family; `length` goes in as the room available and comes back as the
  // size of the address.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  CheckedCall([&] { return query(descriptor, raw, &length); });
  return SocketAddress::FromRaw(raw, length);
}

}  // namespace

Deadline DeadlineAfter(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

void ThrowSocketError(int error_number) {
  throw ESocketError(std::system_category().message(error_number));
}

// Returns the number of ready descriptors, or 0 once the deadline has passed. The timeout is
// worked out anew on each turn from the fixed deadline, so repeated signals do not lengthen the
// wait.
int PollDescriptors(std::span<pollfd> descriptors, Deadline deadline) {
  while (true) {
    const int result = ::poll(descriptors.data(), descriptors.size(), PollTimeout(deadline));
    if (result != -1) {
      return result;
    }
    if (errno != EINTR) {
      ThrowSocketError(errno);
    }
  }
}

// Gives 0 on a timeout. Otherwise the result may hold POLLERR, POLLHUP or POLLNVAL, which poll
// reports even when `events` did not ask for them.
short PollOne(int descriptor, short events, Deadline deadline) {
  pollfd entry{descriptor, events, 0};
  if (PollDescriptors({&entry, 1}, deadline) == 0) {
    return 0;
  }
  return entry.revents;
}

// The zeroed family is neither IPv4 nor IPv6, so IpText gives an empty text and Port gives 0.
SocketAddress::SocketAddress() : FStorage{}, FLength(0) {}

// `bytes` must point into `raw`: inet_pton writes the parsed address there, and only then is the
// whole of `raw` copied. On a failed parse `address` stays untouched.
template <typename Sockaddr>
bool SocketAddress::FillLiteral(int family, const std::string& text, void* bytes,
                                const Sockaddr& raw, SocketAddress& address) {
  // An empty text leaves the wildcard address that `raw` was made with.
  if (!text.empty() && ::inet_pton(family, text.c_str(), bytes) != 1) {
    return false;
  }
  std::memcpy(&address.FStorage, &raw, sizeof raw);
  address.FLength = sizeof raw;
  return true;
}

std::optional<SocketAddress> SocketAddress::Parse(std::string_view ip, std::uint16_t port,
                                                  IpVersion family) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string text(ip);
  SocketAddress address;
  if (family == IpVersion::kIPv4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (!FillLiteral(AF_INET, text, &v4.sin_addr, v4, address)) {
      return std::nullopt;
    }
    return address;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  if (!FillLiteral(AF_INET6, text, &v6.sin6_addr, v6, address)) {
    return std::nullopt;
  }
  return address;
}

SocketAddress SocketAddress::FromText(std::string_view ip, std::uint16_t port, IpVersion family) {
  auto address = Parse(ip, port, family);
  if (!address) {
    const char* name = family == IpVersion::kIPv6 ? "IPv6" : "IPv4";
    throw ESocketError("Invalid " + std::string(name) + " address: " + std::string(ip));
  }
  return *address;
}

SocketAddress SocketAddress::FromRaw(const sockaddr* raw, socklen_t length) {
  SocketAddress address;
  // The kernel may report a length larger than the room it was given, so the copy is held to the
  // storage size.
  address.FLength = std::min<socklen_t>(length, sizeof address.FStorage);
  std::memcpy(&address.FStorage, raw, address.FLength);
  return address;
}

IpVersion SocketAddress::Family() const {
  // Anything but AF_INET6 counts as IPv4, a default-made address included.
  return FStorage.ss_family == AF_INET6 ? IpVersion::kIPv6 : IpVersion::kIPv4;
}

std::string SocketAddress::IpText() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (FStorage.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    // Copied out rather than cast, which keeps clear of the aliasing rules.
    std::memcpy(&v6, &FStorage, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return text;
  }
  if (FStorage.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &FStorage, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
  }
  return "";
}

std::uint16_t SocketAddress::Port() const {
  if (FStorage.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &FStorage, sizeof v6);
    return ntohs(v6.sin6_port);
  }
  if (FStorage.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &FStorage, sizeof v4);
    return ntohs(v4.sin_port);
  }
  return 0;
}

// IPv6 gets no brackets: ::1 with port 80 reads ::1:80, so the port is what follows the last
// colon.
std::string SocketAddress::Text() const { return IpText() + ":" + std::to_string(Port()); }

const sockaddr* SocketAddress::Raw() const {
  // sockaddr_storage exists to be viewed as any sockaddr; the socket API is built on this.
  return reinterpret_cast<const sockaddr*>(&FStorage);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep -1.
  if (this != &other) {
    Close();
    FDescriptor = other.Release();
  }
  return *this;
}

Socket Socket::Open(IpVersion family, int type) {
  // Both flags are set as the socket is made, so no exec in another thread can inherit it in
  // between. Being non-blocking, its calls fail with EAGAIN instead of waiting; the waits are done
  // in poll.
  Socket socket(CheckedCall(
      [&] { return ::socket(FamilyConstant(family), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }));
  if (type == SOCK_STREAM) {
    socket.SetNoDelay();
  }
  return socket;
}

Socket Socket::OpenBound(const Binding& binding, int type) {
  // Parsed first, so a bad literal throws before a socket is opened.
  const SocketAddress address =
      SocketAddress::FromText(binding.FIp, binding.FPort, binding.FFamily);
  Socket socket = Open(binding.FFamily, type);
  if (type == SOCK_STREAM) {
    // Must come before Bind to have effect: a listener can then take its port again while old
    // connections linger in TIME_WAIT.
    socket.SetOption(SOL_SOCKET, SO_REUSEADDR, 1);
  }
  socket.Bind(address);
  return socket;
}

// The caller owns the descriptor from here on; Close and both shutdowns then do nothing on this
// object.
int Socket::Release() noexcept {
  const int descriptor = FDescriptor;
  FDescriptor = -1;
  return descriptor;
}

void Socket::Close() noexcept {
  if (FDescriptor == -1) {
    return;
  }
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  ::close(FDescriptor);
  // Forgetting the number keeps a second Close from hitting a descriptor that has since reused it.
  FDescriptor = -1;
}

void Socket::Shutdown() const noexcept {
  if (FDescriptor != -1) {
    ::shutdown(FDescriptor, SHUT_RDWR);
  }
}

// The peer sees the end of the stream while this side can still read, and the descriptor stays
// open.
void Socket::ShutdownSending() const noexcept {
  if (FDescriptor != -1) {
    ::shutdown(FDescriptor, SHUT_WR);
  }
}

void Socket::SetOption(int level, int name, int value) const {
  CheckedCall([&] { return ::setsockopt(FDescriptor, level, name, &value, sizeof value); });
}

void Socket::SetNoDelay() const { SetOption(IPPROTO_TCP, TCP_NODELAY, 1); }

void Socket::Bind(const SocketAddress& address) const {
  CheckedCall([&] { return ::bind(FDescriptor, address.Raw(), address.Length()); });
}

void Socket::Listen(int backlog) const {
  CheckedCall([&] { return ::listen(FDescriptor, std::max(backlog, 0)); });
}

// After a bind to port 0 this is how the port the system chose is learned.
SocketAddress Socket::LocalAddress() const { return QueryAddress(::getsockname, FDescriptor); }

SocketAddress Socket::PeerAddress() const { return QueryAddress(::getpeername, FDescriptor); }

void Socket::SendTo(std::span<const std::uint8_t> data, const SocketAddress& to) const {
  CheckedCall([&] {
    return ::sendto(FDescriptor, data.data(), data.size(), MSG_NOSIGNAL, to.Raw(), to.Length());
  });
}

std::optional<std::size_t> Socket::ReceiveFrom(std::span<std::uint8_t> buffer,
                                               SocketAddress& sender) const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  const ssize_t received = RetryInterrupted(
      [&] { return ::recvfrom(FDescriptor, buffer.data(), buffer.size(), 0, raw, &length); });
  if (received == -1) {
    // Nothing is queued, so there is no value and `sender` stays as it was; an empty datagram
    // returns 0 instead.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    ThrowSocketError(errno);
  }
  sender = SocketAddress::FromRaw(raw, length);
  return static_cast<std::size_t>(received);
}

}  // namespace wendlock::platform

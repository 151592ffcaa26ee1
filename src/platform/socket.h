// Sockets at the system-call level: the owning descriptor `Socket`, socket addresses built from
// literal IPv4 and IPv6 texts (no name lookup here), deadlines and the poll wait, and the one
// helper that turns errno into ESocketError. Everything above this file uses these wrappers and
// never reads errno itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wendlock::platform {

// The address family of a binding or connection.
enum class IpVersion { kIPv4, kIPv6 };

using Clock = std::chrono::steady_clock;
// The point after which a wait gives up; no value: no limit.
using Deadline = std::optional<Clock::time_point>;

[[nodiscard]] Deadline DeadlineAfter(std::chrono::milliseconds timeout);

// Throws ESocketError whose message is the system's text for `error_number`
// (for example "Connection refused"). The one place where errno becomes an exception.
[[noreturn]] void ThrowSocketError(int error_number);

// Runs `call` again while it fails with EINTR and returns its result unchanged; the caller
// compares it with -1 and reads errno at once. For calls whose errors are sorted by the caller.
template <typename Call>
[[nodiscard]] auto RetryInterrupted(Call&& call) {
  while (true) {
    auto result = call();
    if (result == -1 && errno == EINTR) {
      continue;
    }
    return result;
  }
}

// Runs `call` again while it fails with EINTR; any other failure (-1) throws ESocketError.
template <typename Call>
auto CheckedCall(Call&& call) {
  auto result = RetryInterrupted(call);
  if (result == -1) {
    ThrowSocketError(errno);
  }
  return result;
}

// Waits until one of `descriptors` reports an event or the deadline passes, restarting after
// signals with the time that is left. Returns the number of descriptors with events (0: the
// deadline passed). Throws ESocketError when poll(2) fails.
int PollDescriptors(std::span<pollfd> descriptors, Deadline deadline);

// PollDescriptors for one descriptor; returns its revents (0: the deadline passed).
[[nodiscard]] short PollOne(int descriptor, short events, Deadline deadline);

// An IPv4 or IPv6 socket address. A plain value; any thread.
class SocketAddress final {
 public:
  SocketAddress();

  // The address of the literal `ip` in `family` (an empty text: the wildcard address of the
  // family), or no value when `ip` is not a literal of that family. Names are not looked up.
  [[nodiscard]] static std::optional<SocketAddress> Parse(std::string_view ip, std::uint16_t port,
                                                          IpVersion family);
  // As Parse, but throws ESocketError ("Invalid IPv4 address: " + ip, or IPv6) on failure.
  [[nodiscard]] static SocketAddress FromText(std::string_view ip, std::uint16_t port,
                                              IpVersion family);
  // The address the system wrote, for example by accept(2) or getsockname(2).
  [[nodiscard]] static SocketAddress FromRaw(const sockaddr* address, socklen_t length);

  [[nodiscard]] IpVersion Family() const;
  // The address in inet_ntop form; IPv6 without brackets ("::1", "::ffff:127.0.0.1").
  [[nodiscard]] std::string IpText() const;
  [[nodiscard]] std::uint16_t Port() const;
  // IpText() + ":" + Port() in decimal: the client text of the log lines.
  [[nodiscard]] std::string Text() const;

  [[nodiscard]] const sockaddr* Raw() const;
  [[nodiscard]] socklen_t Length() const { return FLength; }

 private:
  // Parses `text` into `bytes` (inside `raw`) and copies `raw` into `address`.
  template <typename Sockaddr>
  static bool FillLiteral(int family, const std::string& text, void* bytes, const Sockaddr& raw,
                          SocketAddress& address);

  sockaddr_storage FStorage;
  socklen_t FLength;
};

// One listening address of a server: address text (empty or "0.0.0.0"/"::" for every address),
// port (0: the system chooses) and family.
struct Binding {
  std::string FIp;
  std::uint16_t FPort = 0;
  IpVersion FFamily = IpVersion::kIPv4;
};

// An owned socket descriptor, closed by the destructor. Move-only.
// Thread rules: the owning thread does everything; Shutdown() may be called from any thread
// as long as the owner has not closed the descriptor, which is how a thread blocked on the
// socket is woken. Only the owner closes, so a descriptor number is never reused under a
// blocked reader.
class Socket final {
 public:
  Socket() = default;
  explicit Socket(int descriptor) : FDescriptor(descriptor) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : FDescriptor(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new non-blocking, close-on-exec socket of `family` and `type` (SOCK_STREAM, SOCK_DGRAM).
  // TCP sockets get TCP_NODELAY, so a message written in two parts never waits for a delayed
  // acknowledgement. Throws ESocketError.
  [[nodiscard]] static Socket Open(IpVersion family, int type);

  // A non-blocking socket bound to `binding`, with SO_REUSEADDR for TCP. Throws ESocketError
  // with the system's message (address in use, not available on this host, no permission)
  // and leaves nothing open.
  [[nodiscard]] static Socket OpenBound(const Binding& binding, int type);

  [[nodiscard]] int Descriptor() const { return FDescriptor; }
  [[nodiscard]] bool IsValid() const { return FDescriptor != -1; }
  // Gives up ownership; the caller closes the returned descriptor.
  [[nodiscard]] int Release() noexcept;
  // Owner thread. Closes now; nothing when already closed.
  void Close() noexcept;
  // Any thread (see the class comment). Shuts down both directions; errors are ignored,
  // since a socket that is not connected has nothing to shut down.
  void Shutdown() const noexcept;
  // Owner thread. Shuts down the sending direction only, so the peer reads an end of stream
  // while this side can still read; errors are ignored as for Shutdown.
  void ShutdownSending() const noexcept;

  // Throw ESocketError.
  void SetOption(int level, int name, int value) const;
  void SetNoDelay() const;
  void Bind(const SocketAddress& address) const;
  void Listen(int backlog) const;
  [[nodiscard]] SocketAddress LocalAddress() const;
  [[nodiscard]] SocketAddress PeerAddress() const;

  // Datagram sockets. SendTo sends `data` as one datagram (an unbound socket is bound to an
  // ephemeral port by the system); throws ESocketError with the system's message.
  void SendTo(std::span<const std::uint8_t> data, const SocketAddress& to) const;
  // Takes one waiting datagram into `buffer` (a longer one is cut to it) and its sender into
  // `sender`; no value when none is waiting. Throws ESocketError on any other failure.
  [[nodiscard]] std::optional<std::size_t> ReceiveFrom(std::span<std::uint8_t> buffer,
                                                       SocketAddress& sender) const;

 private:
  int FDescriptor = -1;
};

}  // namespace wendlock::platform

// ByteStream: the seam under Connection. A stream moves bytes without ever waiting and says
// what it waits for instead; Connection does all waiting, with deadlines, in one place.
// SocketStream is the plain stream over a socket; the TLS stream is in tls.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wendlock::platform {

// What a stream needs before it can make progress.
enum class StreamWait {
  kNone,      // the call moved bytes
  kReadable,  // wait until the socket is readable, then call again
  kWritable,  // wait until the socket is writable, then call again
  kClosed,    // the peer closed its sending side (reads only)
};

struct StreamResult {
  std::size_t FCount = 0;
  StreamWait FWait = StreamWait::kNone;
};

// One connection's byte transport. All calls belong to the connection's own thread.
// Failures of the network throw ESocketError (or ETlsError); a closed peer is a result.
class ByteStream {
 public:
  ByteStream() = default;
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Copies up to buffer.size() bytes that are there now; never waits.
  [[nodiscard]] virtual StreamResult ReadSome(std::span<std::uint8_t> buffer) = 0;
  // Sends up to bytes.size() bytes as far as the socket takes them now; never waits.
  [[nodiscard]] virtual StreamResult WriteSome(std::span<const std::uint8_t> bytes) = 0;
  // Bytes the stream holds already decoded, which a wait on the socket would not see.
  [[nodiscard]] virtual std::size_t BufferedCount() const = 0;
  // Tells the peer, where the protocol has a way, that no more data comes. Never waits.
  virtual void SendClose() noexcept {}
};

// The plain stream: recv(2) and send(2) with MSG_NOSIGNAL on a non-blocking socket that the
// caller owns and keeps open for the stream's lifetime.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int descriptor) : FDescriptor(descriptor) {}

  [[nodiscard]] StreamResult ReadSome(std::span<std::uint8_t> buffer) override;
  [[nodiscard]] StreamResult WriteSome(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::size_t BufferedCount() const override { return 0; }

 private:
  int FDescriptor;
};

}  // namespace wendlock::platform

// The plain socket stream.
#include "platform/byte_stream.h"

#include <sys/socket.h>

#include "platform/socket.h"

namespace wendlock::platform {

// The buffer must not be empty: recv(2) would return 0 for it, which is taken here for the peer's
// close.
StreamResult SocketStream::ReadSome(std::span<std::uint8_t> buffer) {
  const ssize_t received =
      RetryInterrupted([&] { return ::recv(FDescriptor, buffer.data(), buffer.size(), 0); });
  if (received > 0) {
    return {static_cast<std::size_t>(received), StreamWait::kNone};
  }
  if (received == 0) {
    return {0, StreamWait::kClosed};
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return {0, StreamWait::kReadable};
  }
  ThrowSocketError(errno);
}

StreamResult SocketStream::WriteSome(std::span<const std::uint8_t> bytes) {
  // MSG_NOSIGNAL turns a write to a peer that is gone into an error, thrown below, instead of a
  // SIGPIPE that could end the process. A short count is normal; Connection::Write sends the rest.
  const ssize_t sent = RetryInterrupted(
      [&] { return ::send(FDescriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
  if (sent >= 0) {
    return {static_cast<std::size_t>(sent), StreamWait::kNone};
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return {0, StreamWait::kWritable};
  }
  ThrowSocketError(errno);
}

}  // namespace wendlock::platform

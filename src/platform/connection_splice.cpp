// Connection's zero-copy moves: splice(2) between its plain socket and a pipe of the relay.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/connection.h"
#include "platform/errors.h"

namespace wendlock::platform {
namespace {

// Moves bytes between the connection's socket and a pipe without copying them through user memory.
// A caller checks CanSpliceFrom before reading this way. Reads never wait, while writes poll until
// the socket takes more or FDeadline passes. Both directions report a refusal by the kernel
// through their result instead of throwing, so the caller can fall back to ordinary copying.
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// The answers of a socket type or kernel that does not splice.
bool RefusesSplice(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

}  // namespace

Connection::SocketInput Connection::PeekSocketInput() {
  if (FReadClosed) {
    return SocketInput::kEnded;
  }
  if (IsClosedLocally()) {
    FReadClosed = true;
    return SocketInput::kEnded;
  }
  // MSG_PEEK leaves the byte queued, so a later read or splice still gets it.
  std::uint8_t byte = 0;
  const ssize_t seen = RetryInterrupted(
      [&] { return ::recv(FSocket.Descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
  if (seen > 0) {
    return SocketInput::kData;
  }
  if (seen == 0) {
    NotePeerEnded();
    return SocketInput::kEnded;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return SocketInput::kNothing;
  }
  ThrowSocketError(errno);
}

// Spliced bytes bypass user space: TLS could not decrypt them, FOnReceive could not see them, and
// they would overtake bytes already waiting in FInput.
bool Connection::CanSpliceFrom() const {
  return FTls == nullptr && FInput.IsEmpty() && !FOnReceive;
}

// Zero means either end of input or nothing queued yet, which PeekSocketInput tells apart; nullopt
// means splicing is refused and nothing was moved.
std::optional<std::size_t> Connection::SpliceFromSocket(int pipe_in, std::size_t count) {
  if (FReadClosed) {
    return 0;
  }
  if (IsClosedLocally()) {
    FReadClosed = true;
    return 0;
  }
  const ssize_t moved = RetryInterrupted([&] {
    return ::splice(FSocket.Descriptor(), nullptr, pipe_in, nullptr, count, kSpliceFlags);
  });
  if (moved > 0) {
    FAwaitsAnswer = false;
    if (FOnReceiveCount) {
      FOnReceiveCount(static_cast<std::size_t>(moved));
    }
    return static_cast<std::size_t>(moved);
  }
  if (moved == 0) {
    NotePeerEnded();
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return 0;
  }
  if (RefusesSplice(errno)) {
    return std::nullopt;
  }
  ThrowSocketError(errno);
}

// The pipe should already hold `count` bytes, since EAGAIN is taken to mean a full socket. With
// count 10000 and 6000 moved, the next round asks for 4000; a refusal then returns 6000 and leaves
// the rest in the pipe.
std::size_t Connection::SpliceToSocket(int pipe_out, std::size_t count, bool more_follows) {
  const unsigned flags = more_follows ? kSpliceFlags | SPLICE_F_MORE : kSpliceFlags;
  std::size_t done = 0;
  while (done < count) {
    const ssize_t moved = RetryInterrupted([&] {
      return ::splice(pipe_out, nullptr, FSocket.Descriptor(), nullptr, count - done, flags);
    });
    if (moved > 0) {
      done += static_cast<std::size_t>(moved);
      FAwaitsAnswer = true;
      if (FOnWrite) {
        FOnWrite(static_cast<std::size_t>(moved));
      }
      continue;
    }
    if (moved == 0 || (moved == -1 && RefusesSplice(errno))) {
      return done;
    }
    if (moved == -1 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ThrowSocketError(errno);
    }
    if (PollOne(FSocket.Descriptor(), POLLOUT, FDeadline) == 0) {
      throw ETimeout("Write timed out.");
    }
  }
  return done;
}

std::size_t Connection::QueuedSocketInput() const {
  int queued = 0;
  // Under TLS the kernel's count would be of encrypted bytes, not of readable data.
  if (FTls != nullptr || ::ioctl(FSocket.Descriptor(), FIONREAD, &queued) != 0 || queued < 0) {
    return 0;
  }
  return static_cast<std::size_t>(queued);
}

}  // namespace wendlock::platform

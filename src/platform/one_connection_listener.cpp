// OneConnectionListener: listen, wait with a time-out, accept one.
#include "platform/one_connection_listener.h"

#include <sys/socket.h>

#include "platform/errors.h"

namespace wendlock::platform {

// Accepts a single client by looping between a non-blocking accept and a poll, both on a listening
// socket that the constructor has joined to a shutdown group. Shutting that group down is how
// another thread ends the wait. The loop's own exits call StopListening before they return or
// throw, and the destructor's later call then finds the socket closed and does nothing.
OneConnectionListener::OneConnectionListener(IpVersion family, const std::string& ip,
                                             std::uint16_t port, ShutdownGroup* group)
    : FOwnGroup(group == nullptr ? std::make_unique<ShutdownGroup>() : nullptr),
      FGroup(group == nullptr ? FOwnGroup.get() : group),
      FListener(Socket::OpenBound({ip, port, family}, SOCK_STREAM)) {
  FListener.Listen(1);
  FLocal = FListener.LocalAddress();
  FGroup->Join(FListener.Descriptor());
}

OneConnectionListener::~OneConnectionListener() { StopListening(); }

void OneConnectionListener::StopListening() noexcept {
  if (!FListener.IsValid()) {
    return;
  }
  // Leaves before closing: a closed descriptor's number can be reused, and a group shutdown would
  // then hit an unrelated socket.
  FGroup->Leave(FListener.Descriptor());
  FListener.Close();
}

Connection OneConnectionListener::AcceptOne(std::chrono::milliseconds timeout) {
  // Fixed once, so retries share it: after a wake at 3000 ms of 5000, the next poll has 2000 ms
  // left.
  const Deadline deadline = DeadlineAfter(timeout);
  while (true) {
    if (!FListener.IsValid() || FGroup->IsShutDown()) {
      StopListening();
      ThrowSocketError(ECANCELED);
    }
    const int descriptor = RetryInterrupted([&] {
      return ::accept4(FListener.Descriptor(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    if (descriptor != -1) {
      StopListening();
      Socket accepted(descriptor);
      accepted.SetNoDelay();
      // A group of the listener's own dies with it; the connection then gets one of its own.
      return Connection(std::move(accepted), FOwnGroup ? nullptr : FGroup);
    }
    const int error = errno;
    if (error == EINVAL && FGroup->IsShutDown()) {
      continue;  // a shut-down listener; reported above
    }
    if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED) {
      StopListening();
      ThrowSocketError(error);
    }
    if (PollOne(FListener.Descriptor(), POLLIN, deadline) == 0) {
      StopListening();
      throw ETimeout("Accept timed out.");
    }
  }
}

}  // namespace wendlock::platform

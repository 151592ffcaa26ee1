// Non-blocking connect with a time-out, cancelled by the connection's shutdown group.
#include "platform/tcp_client.h"

#include <poll.h>
#include <sys/socket.h>

#include "platform/errors.h"

namespace wendlock::platform {

Connection ConnectTcp(const ConnectRequest& request) {
  if (request.FGroup != nullptr && request.FGroup->IsShutDown()) {
    ThrowSocketError(ECANCELED);
  }
  const SocketAddress target =
      SocketAddress::FromText(request.FHost, request.FPort, request.FFamily);
  Socket socket = Socket::Open(request.FFamily, SOCK_STREAM);
  if (!request.FLocalIp.empty()) {
    socket.Bind(SocketAddress::FromText(request.FLocalIp, 0, request.FFamily));
  }
  const int descriptor = socket.Descriptor();
  // The connection joins the group before the connect, so a shutdown ends the wait below.
  Connection connection(std::move(socket), request.FGroup);
  const int result =
      RetryInterrupted([&] { return ::connect(descriptor, target.Raw(), target.Length()); });
  if (result == -1 && errno != EINPROGRESS) {
    ThrowSocketError(errno);
  }
  if (result == -1) {
    const Deadline deadline =
        request.FTimeout ? DeadlineAfter(*request.FTimeout) : Deadline(std::nullopt);
    const short ready = PollOne(descriptor, POLLOUT, deadline);
    if (ready == 0) {
      throw ETimeout("Connect timed out.");
    }
    // A shutdown aborts the connect with an error of its own ("Connection reset by peer") or
    // none; either way it was this side that gave up.
    if (connection.IsClosedLocally()) {
      ThrowSocketError(ECANCELED);
    }
    // Writable without an error or hang-up is a TCP socket that is connected; only a failed
    // connect needs its error read.
    if ((ready & (POLLERR | POLLHUP)) == 0) {
      return connection;
    }
    int error = 0;
    socklen_t length = sizeof error;
    CheckedCall([&] { return ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length); });
    if (error != 0) {
      ThrowSocketError(error);
    }
  }
  return connection;
}

}  // namespace wendlock::platform

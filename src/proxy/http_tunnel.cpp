// The CONNECT tunnel: one wait on both sockets per step, every pending byte forwarded per step.
#include "proxy/http_tunnel.h"

#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/socket.h"

namespace wendlock::proxy {
namespace {

using platform::Connection;

// Forwards up to `limit` pending bytes of `from` to `to` without waiting for more; returns
// how many went.
std::size_t ForwardPending(Connection& from, Connection& to, std::span<std::uint8_t> buffer,
                           std::size_t limit) {
  std::size_t forwarded = 0;
  while (forwarded < limit && from.HasPendingInput()) {
    const std::size_t room = std::min(buffer.size(), limit - forwarded);
    const std::size_t count = from.ReadAvailable(buffer.first(room));
    if (count == 0) {
      break;
    }
    to.Write(buffer.first(count));
    forwarded += count;
  }
  return forwarded;
}

std::size_t ForwardAllPending(Connection& from, Connection& to, std::span<std::uint8_t> buffer) {
  return ForwardPending(from, to, buffer, static_cast<std::size_t>(-1));
}

// One step: with `wait`, and nothing pending on either side, waits until a socket is readable
// and takes in what it holds; then forwards client input, then target input, and raises the
// graceful-close error for a side that has closed with nothing left pending.
void TunnelExchange(Connection& client, Connection& target, std::span<std::uint8_t> buffer,
                    bool wait) {
  if (wait && !client.HasPendingInput() && !target.HasPendingInput()) {
    pollfd sockets[2] = {{client.Descriptor(), client.InputWaitEvents(), 0},
                         {target.Descriptor(), target.InputWaitEvents(), 0}};
    static_cast<void>(platform::PollDescriptors(sockets, std::nullopt));
    if (sockets[0].revents != 0) {
      static_cast<void>(client.ReceiveAvailable());
    }
    if (sockets[1].revents != 0) {
      static_cast<void>(target.ReceiveAvailable());
    }
  }
  static_cast<void>(ForwardAllPending(client, target, buffer));
  static_cast<void>(ForwardAllPending(target, client, buffer));
  client.CheckForDisconnect();
  target.CheckForDisconnect();
}

}  // namespace

void RunTunnel(Connection& client, Connection& target, const TunnelTailCount& tail_count,
               std::span<std::uint8_t> buffer) {
  TunnelExchange(client, target, buffer, false);
  while (client.IsOpen() && target.IsOpen()) {
    TunnelExchange(client, target, buffer, true);
  }
  if (target.IsOpen() && client.HasPendingInput()) {
    const std::size_t pending = client.PendingCount();
    if (tail_count) {
      tail_count(static_cast<std::int64_t>(pending));
    }
    static_cast<void>(ForwardPending(client, target, buffer, pending));
  }
  if (client.IsOpen() && target.HasPendingInput()) {
    static_cast<void>(ForwardAllPending(target, client, buffer));
  }
}

}  // namespace wendlock::proxy

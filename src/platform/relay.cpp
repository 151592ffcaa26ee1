// The relay loop over two connections.
#include "platform/relay.h"

#include <poll.h>

#include <algorithm>
#include <memory>

namespace wendlock::platform {
namespace {

// Moves what `from` holds, at most `chunk` bytes, to `to`.
void MoveChunk(Connection& from, Connection& to, std::span<std::uint8_t> buffer) {
  const std::size_t count = from.ReadAvailable(buffer);
  if (count > 0) {
    to.Write(buffer.first(count));
  }
}

}  // namespace

RelayEnd Relay(Connection& client, Connection& target, RelayChunks chunks) {
  const std::size_t up = std::max<std::size_t>(chunks.FClientToTarget, 1);
  const std::size_t down = std::max<std::size_t>(chunks.FTargetToClient, 1);
  client.SetReceiveChunk(up);
  target.SetReceiveChunk(down);
  // One buffer for the whole relay, reused by every move.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(up, down));
  while (true) {
    if (!client.IsOpen()) {
      return RelayEnd::kClientClosed;
    }
    if (!target.IsOpen()) {
      return RelayEnd::kTargetClosed;
    }
    static_cast<void>(WaitForEither(client, target));
    MoveChunk(client, target, {buffer.get(), up});
    MoveChunk(target, client, {buffer.get(), down});
  }
}

RelayEnd Relay(Connection& client, Connection& target, std::size_t chunk) {
  return Relay(client, target, RelayChunks{chunk, chunk});
}

bool WaitForEither(Connection& first, Connection& second, Deadline deadline) {
  if (first.HasPendingInput() || second.HasPendingInput()) {
    return true;
  }
  pollfd descriptors[2] = {{first.Descriptor(), first.InputWaitEvents(), 0},
                           {second.Descriptor(), second.InputWaitEvents(), 0}};
  if (PollDescriptors(descriptors, deadline) == 0) {
    return false;
  }
  if (descriptors[0].revents != 0) {
    static_cast<void>(first.ReceiveAvailable());
  }
  if (descriptors[1].revents != 0) {
    static_cast<void>(second.ReceiveAvailable());
  }
  return true;
}

}  // namespace wendlock::platform

// The relay loop over two connections.
#include "platform/relay.h"

#include <poll.h>

#include <algorithm>
#include <memory>

namespace wendlock::platform {
namespace {

// A side whose last read filled its chunk is read again without a wait first, since more is
// most likely there; after this many such passes the relay waits (or looks) on both sockets
// again, so a stream that never pauses cannot starve the other direction.
constexpr int kPassesWithoutWait = 8;

// What one move found out about the side it read from.
enum class Moved { kNothing, kSome, kFullChunk, kEnded };

// Moves what `from` has now, at most buffer.size() bytes and read straight into `buffer`, to
// `to`.
Moved MoveChunk(Connection& from, Connection& to, std::span<std::uint8_t> buffer) {
  const std::size_t count = from.ReadSomeNow(buffer);
  if (count > 0) {
    to.Write(buffer.first(count));
    return count == buffer.size() ? Moved::kFullChunk : Moved::kSome;
  }
  return from.HasInputEnded() ? Moved::kEnded : Moved::kNothing;
}

// Whether a side is worth reading in the next pass without waiting first.
bool ReadsOnAtOnce(const Connection& side, Moved moved) {
  return moved == Moved::kFullChunk || side.HasPendingInput();
}

}  // namespace

RelayEnd Relay(Connection& client, Connection& target, RelayChunks chunks) {
  const std::size_t up = std::max<std::size_t>(chunks.FClientToTarget, 1);
  const std::size_t down = std::max<std::size_t>(chunks.FTargetToClient, 1);
  client.SetReceiveChunk(up);
  target.SetReceiveChunk(down);
  // One buffer for the whole relay, reused by every move; reads land in it directly.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(up, down));
  const std::span<std::uint8_t> up_buffer{buffer.get(), up};
  const std::span<std::uint8_t> down_buffer{buffer.get(), down};
  // The first pass reads both sides without a wait: input the handshake left pending, or a
  // close that came before the relay started.
  bool client_ready = true;
  bool target_ready = true;
  int passes_without_wait = 0;
  while (true) {
    Moved from_client = Moved::kNothing;
    Moved from_target = Moved::kNothing;
    if (client_ready) {
      from_client = MoveChunk(client, target, up_buffer);
      if (from_client == Moved::kEnded) {
        return RelayEnd::kClientClosed;
      }
    }
    if (target_ready) {
      from_target = MoveChunk(target, client, down_buffer);
      if (from_target == Moved::kEnded) {
        return RelayEnd::kTargetClosed;
      }
    }
    client_ready = ReadsOnAtOnce(client, from_client);
    target_ready = ReadsOnAtOnce(target, from_target);
    const bool pending = client.HasPendingInput() || target.HasPendingInput();
    if (pending || ((client_ready || target_ready) && passes_without_wait < kPassesWithoutWait)) {
      ++passes_without_wait;
      continue;
    }
    // Only a side read on at once is a reason not to block: then the poll merely looks.
    const bool look_only = client_ready || target_ready;
    passes_without_wait = 0;
    pollfd descriptors[2] = {{client.Descriptor(), client.InputWaitEvents(), 0},
                             {target.Descriptor(), target.InputWaitEvents(), 0}};
    const Deadline now = look_only ? Deadline(Clock::now()) : std::nullopt;
    static_cast<void>(PollDescriptors(descriptors, now));
    client_ready = client_ready || descriptors[0].revents != 0;
    target_ready = target_ready || descriptors[1].revents != 0;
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

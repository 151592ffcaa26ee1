// The relay loop over two connections, and the wait on both of them.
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

// One direction of the relay: the side it reads, the side it writes and its chunk.
struct Direction {
  Connection& FFrom;
  Connection& FTo;
  std::span<std::uint8_t> FBuffer;
  // Read in the next pass: the first pass reads both sides without a wait (input the handshake
  // left pending, or a close that came before the relay started).
  bool FReady = true;
  Moved FLast = Moved::kNothing;
};

// Moves what `from` has now, at most one chunk and read straight into the buffer, to `to`.
Moved MoveChunk(Direction& direction) {
  const std::size_t count = direction.FFrom.ReadSomeNow(direction.FBuffer);
  if (count > 0) {
    direction.FTo.Write(direction.FBuffer.first(count));
    return count == direction.FBuffer.size() ? Moved::kFullChunk : Moved::kSome;
  }
  return direction.FFrom.HasInputEnded() ? Moved::kEnded : Moved::kNothing;
}

// Whether a side is worth reading in the next pass without waiting first.
bool ReadsOnAtOnce(const Direction& direction) {
  return direction.FLast == Moved::kFullChunk || direction.FFrom.HasPendingInput();
}

// Passes on what `direction` has already read (its pending input) while its receiving side is
// not closed here; returns the count.
std::size_t PassOnPending(Direction& direction) {
  std::size_t passed = 0;
  while (direction.FFrom.HasPendingInput() && !direction.FTo.IsClosedLocally()) {
    const std::size_t count = direction.FFrom.ReadAvailable(direction.FBuffer);
    if (count == 0) {
      break;
    }
    direction.FTo.Write(direction.FBuffer.first(count));
    passed += count;
  }
  return passed;
}

}  // namespace

RelayResult Relay(Connection& client, Connection& target, const RelayOptions& options) {
  const std::size_t up = std::max<std::size_t>(options.FChunks.FClientToTarget, 1);
  const std::size_t down = std::max<std::size_t>(options.FChunks.FTargetToClient, 1);
  client.SetReceiveChunk(up);
  target.SetReceiveChunk(down);
  // One buffer for the whole relay, reused by every move; reads land in it directly.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(up, down));
  Direction directions[2] = {{client, target, {buffer.get(), up}},
                             {target, client, {buffer.get(), down}}};
  // The last wait had no time limit and began with nothing to move.
  bool waited = false;
  int passes_without_wait = 0;
  while (true) {
    bool moved = false;
    for (Direction& direction : directions) {
      direction.FLast = direction.FReady ? MoveChunk(direction) : Moved::kNothing;
      if (direction.FLast == Moved::kEnded) {
        const RelayResult result{
            &direction == &directions[0] ? RelayEnd::kClientClosed : RelayEnd::kTargetClosed,
            waited};
        const std::size_t tail = PassOnPending(directions[0]);
        if (tail > 0 && options.FOnTailToTarget) {
          options.FOnTailToTarget(tail);
        }
        static_cast<void>(PassOnPending(directions[1]));
        return result;
      }
      moved = moved || direction.FLast == Moved::kSome || direction.FLast == Moved::kFullChunk;
    }
    waited = false;
    bool read_on = false;
    for (Direction& direction : directions) {
      direction.FReady = ReadsOnAtOnce(direction);
      read_on = read_on || direction.FReady;
    }
    const bool pending = client.HasPendingInput() || target.HasPendingInput();
    if (pending || (read_on && passes_without_wait < kPassesWithoutWait)) {
      ++passes_without_wait;
      continue;
    }
    passes_without_wait = 0;
    // Only a side read on at once (or, when asked, bytes just moved) is a reason not to
    // block: then the poll merely looks.
    const bool look_only = read_on || (options.FTellsEndWhileWaiting && moved);
    pollfd descriptors[2] = {{client.Descriptor(), client.InputWaitEvents(), 0},
                             {target.Descriptor(), target.InputWaitEvents(), 0}};
    static_cast<void>(
        PollDescriptors(descriptors, look_only ? Deadline(Clock::now()) : std::nullopt));
    waited = !look_only;
    directions[0].FReady = directions[0].FReady || descriptors[0].revents != 0;
    directions[1].FReady = directions[1].FReady || descriptors[1].revents != 0;
  }
}

RelayEnd Relay(Connection& client, Connection& target, RelayChunks chunks) {
  return Relay(client, target, RelayOptions{chunks, false, nullptr}).FEnd;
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

// The relay loop over two connections, and the wait on both of them.
#include "platform/relay.h"

#include <poll.h>

#include <algorithm>
#include <memory>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

// A side whose last read filled its chunk is read again without a wait first, since more is
// most likely there; after this many such passes the relay waits (or looks) on both sockets
// again, so a stream that never pauses cannot starve the other direction.
constexpr int kPassesWithoutWait = 8;

// What one move found out about the side it read from, or the side it wrote to.
enum class Moved { kNothing, kSome, kFullChunk, kEnded, kReceiverGone };

// One direction of the relay: the side it reads, the side it writes and its chunk.
struct Direction {
  Connection& FFrom;
  Connection& FTo;
  std::span<std::uint8_t> FBuffer;
  // Read in the next pass: the first pass reads both sides without a wait (input the handshake
  // left pending, or a close that came before the relay started).
  bool FReady = true;
  Moved FLast = Moved::kNothing;
  bool FEnded = false;
  // The end was found right after a wait with nothing to move.
  bool FEndedAfterWait = false;
};

// Moves what the reading side has now, at most one chunk and read straight into the buffer, to
// the writing side. When the writing side has ended its own stream, a write it refuses means
// it is gone (kReceiverGone); any other failure passes.
Moved MoveChunk(Direction& direction, bool receiver_ended) {
  const std::size_t count = direction.FFrom.ReadSomeNow(direction.FBuffer);
  if (count > 0) {
    try {
      direction.FTo.Write(direction.FBuffer.first(count));
    } catch (const EError&) {
      if (!receiver_ended) {
        throw;
      }
      return Moved::kReceiverGone;
    }
    return count == direction.FBuffer.size() ? Moved::kFullChunk : Moved::kSome;
  }
  // Bytes TLS still holds cannot be read once the socket was closed here.
  const bool ended = direction.FFrom.HasInputEnded() || direction.FFrom.IsClosedLocally();
  return ended ? Moved::kEnded : Moved::kNothing;
}

// Whether a side is worth reading in the next pass without waiting first.
bool ReadsOnAtOnce(const Direction& direction) {
  return !direction.FEnded &&
         (direction.FLast == Moved::kFullChunk || direction.FFrom.HasPendingInput());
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
  // A direction's end is its reading side's end.
  const auto end_of = [&](const Direction& direction) {
    return RelayResult{
        &direction == &directions[0] ? RelayEnd::kClientClosed : RelayEnd::kTargetClosed,
        direction.FEndedAfterWait};
  };
  // The last wait had no time limit and began with nothing to move.
  bool waited = false;
  int passes_without_wait = 0;
  Clock::time_point last_move = Clock::now();
  while (true) {
    bool moved = false;
    for (Direction& direction : directions) {
      Direction& other = &direction == &directions[0] ? directions[1] : directions[0];
      if (direction.FEnded || !direction.FReady) {
        direction.FLast = Moved::kNothing;
        continue;
      }
      direction.FLast = MoveChunk(direction, other.FEnded);
      if (direction.FLast == Moved::kReceiverGone) {
        return end_of(other);
      }
      if (direction.FLast == Moved::kEnded) {
        direction.FEnded = true;
        direction.FEndedAfterWait = waited;
        direction.FTo.ShutdownSending();
        if (other.FEnded) {
          return end_of(direction);
        }
        if (&direction == &directions[1] && options.FOnTailToTarget && client.HasPendingInput()) {
          options.FOnTailToTarget(client.PendingCount());
        }
        last_move = Clock::now();
        continue;
      }
      moved = moved || direction.FLast != Moved::kNothing;
    }
    const bool half_open = directions[0].FEnded || directions[1].FEnded;
    if (moved && half_open) {
      last_move = Clock::now();
    }
    waited = false;
    bool read_on = false;
    for (Direction& direction : directions) {
      direction.FReady = ReadsOnAtOnce(direction);
      read_on = read_on || direction.FReady;
    }
    if (read_on && passes_without_wait < kPassesWithoutWait) {
      ++passes_without_wait;
      continue;
    }
    passes_without_wait = 0;
    // Only a side read on at once (or, when asked, bytes just moved) is a reason not to
    // block: then the poll merely looks. An ended side is watched only for a hang-up.
    const bool look_only = read_on || (options.FTellsEndWhileWaiting && moved);
    pollfd descriptors[2];
    for (int i = 0; i < 2; ++i) {
      const Connection& from = directions[i].FFrom;
      const short events = directions[i].FEnded ? short{0} : from.InputWaitEvents();
      descriptors[i] = {from.Descriptor(), events, 0};
    }
    const Deadline deadline = look_only   ? Deadline(Clock::now())
                              : half_open ? Deadline(last_move + options.FHalfOpenTimeout)
                                          : std::nullopt;
    const int ready = PollDescriptors(descriptors, deadline);
    waited = !look_only;
    if (ready == 0 && half_open && !look_only &&
        Clock::now() >= last_move + options.FHalfOpenTimeout) {
      Direction& open = directions[0].FEnded ? directions[1] : directions[0];
      open.FEndedAfterWait = true;
      return end_of(open);
    }
    for (int i = 0; i < 2; ++i) {
      if (directions[i].FEnded && descriptors[i].revents != 0) {
        return end_of(directions[i]);
      }
      directions[i].FReady = directions[i].FReady || descriptors[i].revents != 0;
    }
  }
}

RelayEnd Relay(Connection& client, Connection& target, RelayChunks chunks) {
  RelayOptions options;
  options.FChunks = chunks;
  return Relay(client, target, options).FEnd;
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

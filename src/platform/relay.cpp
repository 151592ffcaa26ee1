// The relay loop over two connections (copied, then spliced once bulk, between plain sockets;
// buffered otherwise), and the wait on both of them.
#include "platform/relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "platform/errors.h"
#include "platform/splice_pipe.h"
#include "platform/thread.h"

namespace wendlock::platform {
namespace {

// A side whose last read filled its chunk is read again without a wait first, since more is
// most likely there; after this many such passes the relay waits (or looks) on both sockets
// again, so a stream that never pauses cannot starve the other direction.
constexpr int kPassesWithoutWait = 8;

// How long a relay runs before it gives back the stack below itself (see Relay).
constexpr std::chrono::milliseconds kSettleTime{50};
// How long a relay that has given its stack back waits, after bytes were copied through the
// stack again, before it gives the pages back once more. Each time it does, the next wait is
// twice as long, up to the longest, so a tunnel that talks all the time soon stops paying for
// it while one that falls quiet holds no more than one that never moved a byte.
constexpr std::chrono::milliseconds kFirstResettleTime{10};
constexpr std::chrono::milliseconds kLongestResettleTime{1000};

// A direction copies its bytes through a buffer on the stack until one read fills it: short
// exchanges (a request and its reply, a keystroke) then cost a receive and a send, where a
// spliced move first makes a pipe of its own (about a dozen calls more per direction). Only
// a direction that fills it is bulk enough to win by splicing.
constexpr std::size_t kCopiedMoveSize = 16384;

// The earlier of two deadlines; no value when neither has one.
Deadline Earlier(Deadline first, Deadline second) {
  if (!first) {
    return second;
  }
  if (!second) {
    return first;
  }
  return std::min(*first, *second);
}

// What one move found out about the side it read from, or the side it wrote to.
enum class Moved { kNothing, kSome, kFullChunk, kEnded, kReceiverGone };

// One direction of the relay: the side it reads, the side it writes and its chunk.
struct Direction {
  Connection& FFrom;
  Connection& FTo;
  std::size_t FChunk;
  // Read in the next pass: the first pass reads both sides without a wait (input the handshake
  // left pending, or a close that came before the relay started).
  bool FReady = true;
  Moved FLast = Moved::kNothing;
  bool FEnded = false;
  // The end was found right after a wait with nothing to move.
  bool FEndedAfterWait = false;
  // A read has filled the stack buffer: from now on the direction splices.
  bool FBulk = false;
  // The direction's own pipe, made when it turns bulk; none while it moves nothing or only
  // short exchanges, or when it moves through the buffer.
  std::optional<SplicePipe> FPipe{};
  // Splice was refused, or no pipe could be had: every move goes through the buffer.
  bool FBuffered = false;
};

// When the relay gives back the stack pages below itself (ReleaseStackBelowCaller): a short
// connection never does; a tunnel does once it has relayed for kSettleTime (at its first wait
// after that, or when the first wait lasts that long with nothing to move), and again, after
// bytes were copied through the stack, when it has been quiet for the resettle time. Only the
// first wait after a release fell due carries a timer, so later waits cost nothing extra.
class StackRelease final {
 public:
  // A copied move put bytes on the stack below the relay.
  void MarkTouched() { FTouched = true; }
  // Before each wait (`look_only`: one that only looks): gives the stack back when that is
  // due now, and returns the time by which a wait that moves nothing must end for it.
  [[nodiscard]] Deadline BeforeWait(bool look_only) {
    if (FReleased && FTouched) {
      FReleased = false;
      FNextWaitTimed = true;
      FDue = Clock::now() + FResettleTime;
      FResettleTime = std::min(FResettleTime * 2, kLongestResettleTime);
    }
    if (!look_only && !FReleased && !FNextWaitTimed && Clock::now() >= FDue) {
      Release();
    }
    const Deadline timer =
        look_only || FReleased || !FNextWaitTimed ? std::nullopt : Deadline(FDue);
    FNextWaitTimed = FNextWaitTimed && look_only;
    return timer;
  }
  // After a wait that found `ready` sockets, with the `timer` BeforeWait gave: true when the
  // timer ran out and the stack was given back.
  bool AfterWait(int ready, Deadline timer) {
    if (ready != 0 || !timer || Clock::now() < *timer) {
      return false;
    }
    Release();
    return true;
  }

 private:
  void Release() {
    FReleased = true;
    FTouched = false;
    ReleaseStackBelowCaller();
  }

  bool FReleased = false;
  bool FTouched = false;
  bool FNextWaitTimed = true;
  Clock::time_point FDue = Clock::now() + kSettleTime;
  std::chrono::milliseconds FResettleTime = kFirstResettleTime;
};

// What both directions share, each piece made on first use: an idle relay holds neither.
class RelayState final {
 public:
  explicit RelayState(std::size_t largest_chunk) : FLargestChunk(largest_chunk) {}

  // The user-space buffer's first `size` bytes (at most the largest chunk).
  std::span<std::uint8_t> Buffer(std::size_t size) {
    if (!FBuffer) {
      FBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(FLargestChunk);
    }
    return {FBuffer.get(), size};
  }
  [[nodiscard]] StackRelease& Stack() { return FStack; }
  // Called before the first splice: a splice into a vanished peer raises SIGPIPE.
  void HoldSigpipe() {
    if (!FSigpipe) {
      FSigpipe.emplace();
    }
  }

 private:
  std::size_t FLargestChunk;
  std::unique_ptr<std::uint8_t[]> FBuffer;
  std::optional<SigpipeHold> FSigpipe;
  StackRelease FStack;
};

// Runs `write`. When the writing side has ended its own stream, a write it refuses means it
// is gone (false); any other failure passes.
template <typename Write>
bool WriteOn(bool receiver_ended, Write&& write) {
  try {
    write();
  } catch (const EError&) {
    if (!receiver_ended) {
      throw;
    }
    return false;
  }
  return true;
}

// The buffered move: what the reading side has now, at most `buffer.size()` bytes (one chunk
// or less) read straight into `buffer`, to the writing side.
Moved MoveThrough(Direction& direction, std::span<std::uint8_t> buffer, bool receiver_ended) {
  const std::size_t count = direction.FFrom.ReadSomeNow(buffer);
  if (count > 0) {
    if (!WriteOn(receiver_ended, [&] { direction.FTo.Write(buffer.first(count)); })) {
      return Moved::kReceiverGone;
    }
    return count == buffer.size() ? Moved::kFullChunk : Moved::kSome;
  }
  // Bytes TLS still holds cannot be read once the socket was closed here.
  const bool ended = direction.FFrom.HasInputEnded() || direction.FFrom.IsClosedLocally();
  return ended ? Moved::kEnded : Moved::kNothing;
}

Moved MoveBuffered(Direction& direction, RelayState& state, bool receiver_ended) {
  return MoveThrough(direction, state.Buffer(direction.FChunk), receiver_ended);
}

// The move of a plain direction that has not turned bulk: through a buffer on this frame's
// stack, which the relay gives back with the rest of the stack below it once it settles. Kept
// out of line so that the buffer never sits in the relay's own frame.
[[gnu::noinline]] Moved MoveCopied(Direction& direction, RelayState& state,
                                   bool receiver_ended) {
  std::array<std::uint8_t, kCopiedMoveSize> buffer;
  const std::size_t size = std::min(direction.FChunk, buffer.size());
  const Moved moved = MoveThrough(direction, std::span(buffer).first(size), receiver_ended);
  if (moved == Moved::kSome || moved == Moved::kFullChunk) {
    state.Stack().MarkTouched();
  }
  if (moved == Moved::kFullChunk) {
    // Read on at once, spliced: a short read is what would tell the sender has paused.
    direction.FBulk = true;
  }
  return moved;
}

// Passes on, through the buffer, the `left` bytes a refused splice left in the pipe.
void DrainPipe(Direction& direction, RelayState& state, std::size_t left) {
  while (left > 0) {
    const std::span<std::uint8_t> buffer = state.Buffer(std::min(left, direction.FChunk));
    const ssize_t got = RetryInterrupted(
        [&] { return ::read(direction.FPipe->Out(), buffer.data(), buffer.size()); });
    if (got <= 0) {
      ThrowSocketError(got == 0 ? EPIPE : errno);
    }
    direction.FTo.Write(buffer.first(static_cast<std::size_t>(got)));
    left -= static_cast<std::size_t>(got);
  }
}

// The zero-copy move between two plain sockets: at most one chunk (and at most what the pipe
// holds) from the reading socket into the direction's pipe, then all of it out to the writing
// socket before anything else, so no byte waits in the pipe across passes or past an end. No
// value when this direction must use the buffer instead (nothing was moved then).
std::optional<Moved> MoveSpliced(Direction& direction, RelayState& state, bool receiver_ended) {
  if (!direction.FPipe) {
    switch (direction.FFrom.PeekSocketInput()) {
      case Connection::SocketInput::kNothing:
        return Moved::kNothing;
      case Connection::SocketInput::kEnded:
        return Moved::kEnded;
      case Connection::SocketInput::kData:
        break;
    }
    std::optional<SplicePipe> pipe = SplicePipe::Open();
    if (!pipe) {
      return std::nullopt;
    }
    direction.FPipe.emplace(std::move(*pipe));
    state.HoldSigpipe();
  }
  const std::size_t limit = std::min(direction.FChunk, direction.FPipe->Capacity());
  const std::optional<std::size_t> taken =
      direction.FFrom.SpliceFromSocket(direction.FPipe->In(), limit);
  if (!taken) {
    return std::nullopt;
  }
  if (*taken == 0) {
    return direction.FFrom.HasInputEnded() ? Moved::kEnded : Moved::kNothing;
  }
  // A full chunk with more queued behind it is spliced on in the next pass, without a wait
  // first (ReadsOnAtOnce): the writing socket may keep a tail smaller than a segment for it,
  // instead of sending every chunk as a full segment and a runt.
  const bool more_follows = *taken == limit && direction.FFrom.QueuedSocketInput() > 0;
  const bool delivered = WriteOn(receiver_ended, [&] {
    const std::size_t sent =
        direction.FTo.SpliceToSocket(direction.FPipe->Out(), *taken, more_follows);
    if (sent < *taken) {
      // The writing socket refuses splice: the rest goes through the buffer, and so does
      // everything after it.
      direction.FBuffered = true;
      DrainPipe(direction, state, *taken - sent);
    }
  });
  if (!delivered) {
    return Moved::kReceiverGone;
  }
  return *taken == limit ? Moved::kFullChunk : Moved::kSome;
}

// Whether bytes from `from` to `to` may move past user-space buffers (copied through the stack
// or spliced): both sockets plain and nothing waiting in `from`'s input buffer.
bool MovesPastBuffers(const Connection& from, const Connection& to) {
  return from.CanSpliceFrom() && !to.IsTls();
}

// One move of a direction: spliced where both sockets are plain, nothing waits in user space
// and the direction has turned bulk; copied through the stack before that; buffered otherwise.
Moved MoveChunk(Direction& direction, RelayState& state, bool receiver_ended) {
  if (!direction.FBuffered && MovesPastBuffers(direction.FFrom, direction.FTo)) {
    if (!direction.FBulk) {
      return MoveCopied(direction, state, receiver_ended);
    }
    if (const std::optional<Moved> moved = MoveSpliced(direction, state, receiver_ended)) {
      return *moved;
    }
    direction.FBuffered = true;
  }
  return MoveBuffered(direction, state, receiver_ended);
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
  // A side whose bytes are spliced is never read into its input buffer again: the block the
  // handshake took goes now, not with the tunnel.
  for (Connection* side : {&client, &target}) {
    Connection& other = side == &client ? target : client;
    if (MovesPastBuffers(*side, other)) {
      side->ReleaseInputBlock();
    }
  }
  // Declared before the directions, so that their pipes close while SIGPIPE is still held.
  RelayState state(std::max(up, down));
  Direction directions[2] = {{client, target, up}, {target, client, down}};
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
      direction.FLast = MoveChunk(direction, state, other.FEnded);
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
    const Deadline stack_timer = state.Stack().BeforeWait(look_only);
    const int ready = PollDescriptors(descriptors, Earlier(deadline, stack_timer));
    waited = !look_only;
    if (state.Stack().AfterWait(ready, stack_timer)) {
      if (!deadline || Clock::now() < *deadline) {
        continue;
      }
    }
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

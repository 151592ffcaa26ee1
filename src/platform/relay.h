// The one relay between a client and a target connection, used by the SOCKS relays, the
// CONNECT tunnel and the port mapper: both sockets are waited on at once, each pass moves at
// most one chunk each way, client to target first, and a half-closed side is passed on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/connection.h"
#include "platform/socket.h"

namespace wendlock::platform {

// Which side's end ended a relay.
enum class RelayEnd { kClientClosed, kTargetClosed };

struct RelayChunks {
  std::size_t FClientToTarget = 0;
  std::size_t FTargetToClient = 0;
};

// How long a relay with one side ended may go on without a byte moving.
inline constexpr std::chrono::milliseconds kHalfOpenTimeout{60000};

// Told the number of client bytes already read but not yet passed on when the target ended its
// stream; they still go to the target afterwards (a tunnel's tail count). Relay's thread.
using RelayTailCount = std::function<void(std::size_t count)>;

struct RelayOptions {
  RelayChunks FChunks;
  // Let the relay tell an end that came while it waited on the sockets from one that came
  // right behind the side's last data (RelayResult::FEndedWhileWaiting). Costs a look at the
  // sockets without waiting before each wait that follows moved bytes.
  bool FTellsEndWhileWaiting = false;
  RelayTailCount FOnTailToTarget;
  std::chrono::milliseconds FHalfOpenTimeout = kHalfOpenTimeout;
};

struct RelayResult {
  RelayEnd FEnd = RelayEnd::kClientClosed;
  // With FTellsEndWhileWaiting: the ending side's close was found right after the relay had
  // waited on the sockets with nothing to move; false when it came right behind data.
  bool FEndedWhileWaiting = false;
};

// Moves bytes both ways, each pass at most one chunk per direction (sizes below 1 count as 1),
// client to target first; each connection's receive chunk is set to its direction's chunk so
// one receive fills a move. The wait between passes has no time limit and never starts while
// either side has input pending, TLS-held bytes included.
//
// When one side ends its stream (its peer shut down its sending side or closed), the end is
// passed on: the other side's sending direction is shut down (ShutdownSending), and the other
// direction goes on until it ends too. The relay returns when
// - both directions have ended: FEnd names the side that ended last;
// - a side that has ended is gone altogether (its socket reports a hang-up or an error, or a
//   write to it fails): FEnd names that side;
// - one direction has ended and no byte has moved for FHalfOpenTimeout: FEnd names the side
//   still open, as if it had closed while the relay waited;
// - a side is closed here (Close, or its group shut down): its direction counts as ended.
// Every byte read from a side has then been passed on to the other while that side could take
// it. Neither connection is closed. Throws what the connections throw: a failed write to a side
// still sending, a failed read (ESocketError, ETlsError). The connections' thread.
RelayResult Relay(Connection& client, Connection& target, const RelayOptions& options);
// Relay with only the chunk sizes given.
RelayEnd Relay(Connection& client, Connection& target, RelayChunks chunks);
// Relay with one chunk size for both directions.
RelayEnd Relay(Connection& client, Connection& target, std::size_t chunk);

// Waits until `first` or `second` has input pending or has closed, taking in what their
// sockets hold; returns at once when input is pending already. False when `deadline` passed
// first. A caller that loops on it checks IsOpen, since a closed side answers at once.
// The connections' thread.
bool WaitForEither(Connection& first, Connection& second, Deadline deadline = std::nullopt);

}  // namespace wendlock::platform

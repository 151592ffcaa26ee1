// The one relay between a client and a target connection, used by the SOCKS relay, the
// CONNECT tunnel and the port mapper: both sockets are waited on at once, and each pass moves
// at most one chunk each way, client to target first.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/connection.h"
#include "platform/socket.h"

namespace wendlock::platform {

// Which side ended a relay.
enum class RelayEnd { kClientClosed, kTargetClosed };

struct RelayChunks {
  std::size_t FClientToTarget = 0;
  std::size_t FTargetToClient = 0;
};

// Told the number of client bytes that the relay's end passed on to the target (client input
// that was still pending when the relay found its end). Relay's thread.
using RelayTailCount = std::function<void(std::size_t count)>;

struct RelayOptions {
  RelayChunks FChunks;
  // Let the relay tell an end that came while it waited on the sockets from one that came
  // right behind the side's last data (RelayResult::FEndedWhileWaiting). Costs a look at the
  // sockets without waiting before each wait that follows moved bytes.
  bool FTellsEndWhileWaiting = false;
  RelayTailCount FOnTailToTarget;
};

struct RelayResult {
  RelayEnd FEnd = RelayEnd::kClientClosed;
  // With FTellsEndWhileWaiting: the ending side's close was found right after the relay had
  // waited on the sockets with nothing to move; false when it came right behind data.
  bool FEndedWhileWaiting = false;
};

// Moves bytes both ways until one side has ended (its peer closed or the socket was shut
// down), then passes every byte already read from either side on to the other side while that
// side is not closed here, and returns. Each pass moves at most one chunk per direction (sizes
// below 1 count as 1), client to target first; each connection's receive chunk is set to its
// direction's chunk so one receive fills a move. The wait between passes has no time limit and
// never starts while either side has input pending, TLS-held bytes included. Neither
// connection is closed. Throws what the connections throw: a failed write or a failed read
// (ESocketError, ETlsError). The connections' thread.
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

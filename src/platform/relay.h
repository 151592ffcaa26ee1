// Relaying between a client and a target connection: both sockets are waited on at once,
// and each pass moves at most one chunk each way, client to target first.
#pragma once

#include <cstddef>

#include "platform/connection.h"
#include "platform/socket.h"

namespace wendlock::platform {

// Which side ended a relay.
enum class RelayEnd { kClientClosed, kTargetClosed };

struct RelayChunks {
  std::size_t FClientToTarget = 0;
  std::size_t FTargetToClient = 0;
};

// Moves bytes both ways until one side has closed (its peer or a shutdown) and every byte read
// from it has been passed on; bytes the other side still holds are left pending. Each pass
// moves at most one chunk per direction (sizes below 1 count as 1), client to target first;
// each connection's receive chunk is set to its direction's chunk so one receive fills a
// move. The wait between passes has no time limit and never starts while either side has
// input pending, TLS-held bytes included. Neither connection is closed. Throws what the
// connections throw: a failed write or a failed read (ESocketError, ETlsError).
// The connections' thread.
RelayEnd Relay(Connection& client, Connection& target, RelayChunks chunks);
// Relay with one chunk size for both directions.
RelayEnd Relay(Connection& client, Connection& target, std::size_t chunk);

// Waits until `first` or `second` has input pending or has closed, taking in what their
// sockets hold; returns at once when input is pending already. False when `deadline` passed
// first. A caller that loops on it checks IsOpen, since a closed side answers at once.
// The connections' thread.
bool WaitForEither(Connection& first, Connection& second, Deadline deadline = std::nullopt);

}  // namespace wendlock::platform

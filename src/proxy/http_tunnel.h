// The byte tunnel of an HTTP CONNECT: bytes pass both ways unchanged between the client and
// the target until one side is gone, waiting on both sockets at once without a time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/connection.h"

namespace wendlock::proxy {

// Told the number of client bytes that are still pending when the tunnel ends, right before
// they are forwarded to the target.
using TunnelTailCount = std::function<void(std::int64_t size)>;

// Runs the tunnel on the calling thread (the client connection's) until a side closes.
//
// First the bytes already pending on either side (a client's bytes sent right behind its
// CONNECT head) are forwarded without waiting. Then each step waits until either socket is
// readable, takes in what it holds, forwards all pending client input to the target and all
// pending target input to the client. A close noticed right behind the last data ends the
// tunnel quietly: the client input still pending is counted by `tail_count` and forwarded,
// then the target input still pending. A side that closes while the tunnel waits throws
// EConnClosedGracefully ("Connection Closed Gracefully."); a failed read or write throws the
// platform's error. `buffer` (not empty) carries the bytes from one side to the other.
void RunTunnel(platform::Connection& client, platform::Connection& target,
               const TunnelTailCount& tail_count, std::span<std::uint8_t> buffer);

}  // namespace wendlock::proxy

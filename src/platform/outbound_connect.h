// The outbound connect of the relaying servers: a target named by an address literal or a host
// name (looked up with the system's resolver) in a given family, joined to the client's group.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/connection.h"
#include "platform/shutdown_group.h"
#include "platform/socket.h"

namespace wendlock::platform {

// Connects to `host` and `port` in `family` within `timeout` (no value: as long as the
// operating system's own TCP connect takes) and returns the connection (TCP_NODELAY set). The
// connection joins `group` (the client's ServerContext::Group()), so a stop or refusal that shuts
// the client down also ends the connect and, later, the relay.
//
// `host` is used as a literal when it is one of `family`; a literal of the other family fails
// without a lookup. Anything else is a name for the system's resolver (getaddrinfo in
// `family`, the first address it gives); the lookup is bounded by the resolver's own limits,
// not by `timeout`, and a stop does not cut it short. A name with a NUL byte is refused
// before any lookup, since the resolver would see only the part before it.
//
// Throws ESocketError with the system's message ("Connection refused", the resolver's text
// for a name it cannot resolve, "Invalid host name" for a NUL) and ETimeout ("Connect timed
// out.") when the time-out passes. Any thread; the connection belongs to the caller.
[[nodiscard]] Connection ConnectOutbound(const std::string& host, std::uint16_t port,
                                         IpVersion family,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         ShutdownGroup& group);

}  // namespace wendlock::platform

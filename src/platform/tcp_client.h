// Outbound TCP connections: a connect to a literal address and port with a time-out, a chosen
// family and, when asked, a chosen local address. Names are not looked up here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/connection.h"
#include "platform/shutdown_group.h"
#include "platform/socket.h"

namespace wendlock::platform {

struct ConnectRequest {
  // An IPv4 or IPv6 literal of FFamily.
  std::string FHost;
  std::uint16_t FPort = 0;
  IpVersion FFamily = IpVersion::kIPv4;
  // No value: as long as the system's own TCP connect takes.
  std::optional<std::chrono::milliseconds> FTimeout;
  // Bound before connecting when not empty (port chosen by the system).
  std::string FLocalIp;
  // The group of the client connection this one serves (ServerContext::Group()), so that
  // shutting the client down also ends this connect and, later, this connection. None: the
  // connection gets a group of its own.
  ShutdownGroup* FGroup = nullptr;
};

// Connects and returns the plain connection (TCP_NODELAY set); switch it to TLS with
// Connection::StartTls. Throws ESocketError with the system's message ("Connection refused",
// "Invalid IPv4 address: ..." for a host that is no literal of the family, "Operation
// canceled" when the group was shut down) and ETimeout ("Connect timed out.") when the
// time-out passes. Any thread; the connection then belongs to the calling thread.
[[nodiscard]] Connection ConnectTcp(const ConnectRequest& request);

}  // namespace wendlock::platform

// TPortMapper: one configured port mapping (TCP, UDP or both from one local address and port
// to one target), its configuration fields, counters, start and stop.
// Created, started, stopped and destroyed on the main thread only; the fields are holders
// because the item's listener, connection and UDP threads read them. The connection and
// datagram events live in mapper_events.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/server_item_fields.h"
#include "mapper/mapped_port_server.h"
#include "platform/connection.h"
#include "platform/socket.h"
#include "platform/tcp_server.h"
#include "platform/udp_server.h"
#include "platform/value_holders.h"

namespace wendlock::resolver {
class TDomainResolver;
}  // namespace wendlock::resolver

namespace wendlock::mapper {

// How a port mapper finds the domain resolver its FDomain names (exact name): null when no
// resolver has that name.
using ResolverLookup =
    std::function<const resolver::TDomainResolver*(const std::string& name)>;

// The layer that holds the resolvers sets the lookup once at start-up; until then no name is
// found. Main thread, while no item starts.
void SetResolverLookup(ResolverLookup lookup);

// While FRunning, the TCP server is active with one binding when FIsTCP and the UDP server
// when FIsUDP, both on FOwnHost and FOwnPort; neither is active or bound otherwise.
// Of the shared fields: FDeny names the last refused TCP client; FBuffer, in KB, is the
// receive chunk from a TCP target and the cut of a UDP datagram; FSecure above 0 is TLS
// towards the target; FCounters count open TCP connections, TCP connections and forwarded
// datagrams since start, refused clients and datagrams, and the bytes from TCP clients and of
// forwarded datagrams.
class TPortMapper final : public core::ServerItemFields {
 public:
  // Wires the events of both servers; every field starts empty, 0 or false.
  TPortMapper();
  // Stops the item first.
  ~TPortMapper();
  TPortMapper(const TPortMapper&) = delete;
  TPortMapper& operator=(const TPortMapper&) = delete;

  // True when the item runs afterwards. Takes the target from the domain resolver named in
  // FDomain, if any, then starts the TCP side, then the UDP side; a side that cannot listen
  // is logged ("Listen failed: " for TCP, "Listening failed: " for UDP) and leaves nothing
  // listening. Throws what MakeCert throws. Main thread.
  bool DoStart();
  // Stops a running item: closes every client, waits for every connection thread and the UDP
  // thread, then resets the counters. Main thread.
  void DoStop();

  // The addresses the running item listens on, with the port the system chose for port 0.
  // Main thread, while running with that side. Throw ESocketError.
  [[nodiscard]] platform::SocketAddress TcpAddress() const;
  [[nodiscard]] platform::SocketAddress UdpAddress() const;
  // TCP connections whose threads still run, the events of their end included. Any thread.
  [[nodiscard]] std::size_t ConnectionCount() const;

  platform::SafeString FOwnHost;
  // Target address; taken from the domain resolver at start when FDomain is set.
  platform::SafeString FMapHost;
  // Name of the domain resolver that supplies the target address; empty for a fixed address.
  platform::SafeString FDomain;
  platform::SafeInt32 FOwnPort;
  platform::SafeInt32 FMapPort;
  platform::SafeBool FIsTCP;
  platform::SafeBool FIsUDP;

 private:
  // ---- Life cycle (port_mapper.cpp), main thread.
  // The target address from FDomain's resolver; false after its line when there is none.
  [[nodiscard]] bool TakeDomainHost();
  [[nodiscard]] bool StartTcp(const platform::Binding& binding);
  [[nodiscard]] bool StartUdp(const platform::Binding& binding);
  void SetSecure();
  void DoDrop();

  // ---- Events (mapper_events.cpp). PortMapperCreate runs on the listener thread,
  // PortMapperUDPRead on the UDP thread, the others on the connections' own threads.
  void PortMapperCreate(platform::ServerContext& context);
  void PortMapperConnect(platform::ServerContext& context);
  void PortMapperTCPRead(std::size_t count);
  void PortMapperDisconnect(platform::ServerContext& context);
  void PortMapperException(platform::ServerContext& context, const std::exception& failure);
  void PortMapperUDPRead(platform::UdpBinding& binding, std::span<const std::uint8_t> data,
                         const platform::SocketAddress& sender);
  [[nodiscard]] bool IsLastDenied(const platform::ServerContext& context) const;
  [[nodiscard]] std::string LinePrefix() const;

  // Counts the bytes of every TCP client; attached to each client connection while it is
  // open. It needs only each block's size, so the relay can splice the client's bytes.
  platform::ReceiveCount FStatTCP;
  // Where datagrams go, set by DoStart before the UDP side listens and read only by the UDP
  // thread while it runs; no value when FMapHost is no literal of its family.
  std::optional<platform::SocketAddress> FUdpTarget;
  // Thread-owning members last: their threads are joined before the fields they use go away.
  TIdMappedPortTCP FSockTCP;
  platform::UdpServer FSockUDP;
};

}  // namespace wendlock::mapper

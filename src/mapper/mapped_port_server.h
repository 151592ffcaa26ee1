// TIdMappedPortTCP: the TCP server of a port mapper. It relays every accepted client to one
// fixed target address and port, plain or over TLS towards the target; the item's events do
// the access check, counting and logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/connection.h"
#include "platform/tcp_server.h"
#include "platform/tcp_server_facade.h"
#include "platform/tls.h"

namespace wendlock::mapper {

// Bytes taken from a client per relay step.
inline constexpr std::size_t kClientChunk = platform::kDefaultReceiveChunk;
// The receive size a buffer setting of 0 or less gives (TCP chunks towards the client and
// UDP datagrams alike); a zero-length receive would only spin.
inline constexpr std::int32_t kFallbackBufferSize = 4096;

// Thread rules, listening side and life cycle as TcpServerFacade says.
//
// One connection, on its own thread: the connect event fires inside the outbound connect,
// before the target is tried; a client already closed by then (the item refused it) fails
// with "Connection Closed Gracefully." and nothing is connected. A failed connect or TLS
// handshake is reported to the exception event at once, the client is closed, and the
// connection ends with the disconnect event and the exception event again with the same
// failure. Otherwise the relay moves at most kClientChunk bytes from the client and the
// buffer size from the target per step, the client's early bytes and a target's greeting at
// once, and every byte read from a side that closes is written to the other side first. A
// side's end is passed on to the other, and the connection ends when the relay does
// (platform::Relay): the client is closed at once when the target ended last, the target
// after the disconnect event otherwise, and the exception event reports "Connection Closed
// Gracefully." (or the network's failure).
class TIdMappedPortTCP final : public platform::TcpServerFacade {
 public:
  TIdMappedPortTCP();
  // Deactivates first.
  ~TIdMappedPortTCP();
  TIdMappedPortTCP(const TIdMappedPortTCP&) = delete;
  TIdMappedPortTCP& operator=(const TIdMappedPortTCP&) = delete;

  // ---- Settings, while inactive.
  // An IPv4 or IPv6 literal; IPv6 when core::IsIPv6 says so. Never looked up as a name.
  void SetMappedHost(std::string host) { FMappedHost = std::move(host); }
  [[nodiscard]] const std::string& MappedHost() const { return FMappedHost; }
  void SetMappedPort(std::uint16_t port) { FMappedPort = port; }
  [[nodiscard]] std::uint16_t MappedPort() const { return FMappedPort; }
  // Receive chunk in bytes from the target; 0 or less gives kFallbackBufferSize.
  void SetBufferSize(std::int32_t bytes) { FBufferSize = bytes; }
  [[nodiscard]] std::int32_t BufferSize() const { return FBufferSize; }
  // TLS towards the target with the minimum version of this secure level (MinimumTlsVersion);
  // 0 or less: plain. The target's certificate is never verified.
  void SetTLSVersion(std::int32_t level) { FTLSVersion = level; }
  [[nodiscard]] std::int32_t TLSVersion() const { return FTLSVersion; }
  // The PEM certificate and key offered when a TLS target asks for a client certificate;
  // empty: none is offered.
  void SetCertFile(std::string path) { FCertFile = std::move(path); }
  void SetKeyFile(std::string path) { FKeyFile = std::move(path); }

  // ---- Events, while inactive. These three hide the facade's: the server wraps its outbound
  // connection around them (see the class comment).
  void SetOnConnect(platform::ContextEvent event) { FOnConnect = std::move(event); }
  void SetOnDisconnect(platform::ContextEvent event) { FOnDisconnect = std::move(event); }
  void SetOnException(platform::ExceptionEvent event) { FOnException = std::move(event); }

  // ---- Life cycle. Loads the TLS client set-up, then binds and listens; throws ETlsError
  // (a certificate that cannot be loaded) or ESocketError and leaves nothing open.
  void Activate();

 private:
  // Connection's thread: the outbound connect around the item's connect event.
  void DoConnect(platform::ServerContext& context);
  // Connection's thread: the relay; always ends the connection by throwing.
  bool DoExecute(platform::ServerContext& context);
  // Connection's thread: the item's disconnect event, then the target's close.
  void DoDisconnect(platform::ServerContext& context);
  void DoException(platform::ServerContext& context, const std::exception& failure) const;
  [[nodiscard]] platform::Connection ConnectTarget(platform::ServerContext& context) const;

  std::string FMappedHost;
  std::uint16_t FMappedPort = 0;
  std::int32_t FBufferSize = 0;
  std::int32_t FTLSVersion = 0;
  std::string FCertFile;
  std::string FKeyFile;
  platform::ContextEvent FOnConnect;
  platform::ContextEvent FOnDisconnect;
  platform::ExceptionEvent FOnException;
  // Made by Activate when TLS is on; shared read-only by the connection threads.
  std::unique_ptr<platform::TlsClientContext> FTls;
};

}  // namespace wendlock::mapper

// TIdSocksServer: the SOCKS 4, 4a and 5 server of a proxy item. It owns a TcpServer and drives
// every connection through the handshake (socks_protocol.h), then CONNECT or BIND and the relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "platform/tcp_server.h"
#include "platform/tcp_server_facade.h"
#include "proxy/socks_protocol.h"

namespace wendlock::proxy {

// Decides on the user name and password a client gave; true lets it pass. Asked only while
// NeedsAuthentication is set, on the connection's thread, many connections at once. A SOCKS4
// client gives its USERID and an empty password.
using TIdOnAuthenticate = std::function<bool(
    platform::ServerContext& context, const std::string& username, const std::string& password)>;

// The time limits of one connection.
struct TIdSocksTimeouts {
  // From the first byte to the parsed request: a client that does not finish its handshake
  // in time is closed, so idle sockets cannot pin threads. The relay has no limit.
  std::chrono::milliseconds FHandshake{60000};
  // The outbound connect of CONNECT, after the name lookup (which has the resolver's own).
  std::chrono::milliseconds FConnect{120000};
  // BIND's wait for its one incoming connection.
  std::chrono::milliseconds FAccept{120000};
};

// Thread rules, listening side, events and life cycle as TcpServerFacade says; the
// authenticate event runs between connect and the command.
//
// Every byte written to a client (the replies and everything relayed from the target) goes
// through the client Connection's Write, so a write notification set on it (for example in the
// connect event, `context.Client().SetWriteNotification(...)`) sees them all; nothing written
// to a target is reported there.
//
// One request per connection, which ends with its client closed. A refusal writes its reply,
// closes the client and throws the refusal's error class (socks_errors.h); a failed CONNECT or
// BIND writes its failure reply, closes the client and throws the platform's error again; the
// failure reaches the exception event. A relay that ends because a side closed ends the
// connection quietly. CONNECT resolves host names in the request's family
// (platform/outbound_connect.h) and its target joins the client's shutdown group, as does BIND's
// listener, so a stop wakes every wait. BIND listens on the family's wildcard address and joins the
// client only with a peer from the address the request named, unless that is all zeros or a host
// name.
class TIdSocksServer final : public platform::TcpServerFacade {
 public:
  TIdSocksServer();
  // Deactivates first.
  ~TIdSocksServer();
  TIdSocksServer(const TIdSocksServer&) = delete;
  TIdSocksServer& operator=(const TIdSocksServer&) = delete;

  // ---- Settings, while inactive.
  void SetAllowSocks4(bool allow) { FAllowSocks4 = allow; }
  [[nodiscard]] bool AllowSocks4() const { return FAllowSocks4; }
  void SetAllowSocks5(bool allow) { FAllowSocks5 = allow; }
  [[nodiscard]] bool AllowSocks5() const { return FAllowSocks5; }
  // Clients must authenticate: SOCKS5 with user name and password (method 2), SOCKS4 by its
  // USERID. Each is checked by the authenticate event; without one every client is refused.
  void SetNeedsAuthentication(bool needs) { FNeedsAuthentication = needs; }
  [[nodiscard]] bool NeedsAuthentication() const { return FNeedsAuthentication; }
  // Relay chunk size in bytes, clamped to cMinBufSize..cMaxBufSize when a command starts.
  void SetBufferSize(std::int32_t bytes) { FBufferSize = bytes; }
  [[nodiscard]] std::int32_t BufferSize() const { return FBufferSize; }
  void SetTimeouts(const TIdSocksTimeouts& timeouts) { FTimeouts = timeouts; }
  [[nodiscard]] const TIdSocksTimeouts& Timeouts() const { return FTimeouts; }

  // ---- Events, while inactive (the others are TcpServerFacade's).
  void SetOnAuthenticate(TIdOnAuthenticate event) { FOnAuthenticate = std::move(event); }

 private:
  // Connection's thread: one request from handshake to closed connection. Answers true.
  bool DoExecute(platform::ServerContext& context);
  // Runs the handshake to an accepted request under the handshake deadline; throws for a
  // refusal after its reply and the close.
  [[nodiscard]] SocksRequest ReadRequest(platform::ServerContext& context);
  [[nodiscard]] bool DoAuthenticate(platform::ServerContext& context, const std::string& username,
                                    const std::string& password) const;
  void CommandConnect(platform::ServerContext& context, const SocksRequest& request,
                      std::size_t chunk);
  void CommandBind(platform::ServerContext& context, const SocksRequest& request,
                   std::size_t chunk);

  bool FNeedsAuthentication = false;
  bool FAllowSocks4 = true;
  bool FAllowSocks5 = true;
  std::int32_t FBufferSize = cMinBufSize;
  TIdSocksTimeouts FTimeouts;
  TIdOnAuthenticate FOnAuthenticate;
};

}  // namespace wendlock::proxy

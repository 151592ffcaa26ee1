// TProxyServer: one configured proxy item (an HTTP forward proxy or a SOCKS 4/4a/5 server on
// one address and port), its configuration fields, counters, start and stop.
// Created, started, stopped and destroyed on the main thread only; the fields are holders
// because the item's listener and connection threads read them. The connection events live
// in proxy_events.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/server_item_fields.h"
#include "platform/socket.h"
#include "platform/tcp_server.h"
#include "platform/tls.h"
#include "platform/value_holders.h"
#include "proxy/http_proxy_server.h"
#include "proxy/socks_server.h"

namespace wendlock::proxy {

// Both servers always exist; only the selected one (FHTTP when FIsHTTP, else FSock) is ever
// bound and active. While FRunning it has exactly one binding. FBuffer is the SOCKS relay's
// chunk; FSecure above 0 accepts TLS on the port.
class TProxyServer final : public core::ServerItemFields {
 public:
  // Wires the events of both servers; every field starts empty, 0 or false.
  TProxyServer();
  // Stops the item first.
  ~TProxyServer();
  TProxyServer(const TProxyServer&) = delete;
  TProxyServer& operator=(const TProxyServer&) = delete;

  // Binds and activates the selected server; true when the item runs afterwards. A failure to
  // listen (address in use, a certificate the TLS layer cannot load) is logged as "Listening
  // failed: " + the system's message and leaves the item stopped. Throws what MakeCert throws.
  // Main thread.
  bool DoStart();
  // Stops a running item: closes every client, waits for their threads, resets the counters.
  // Main thread.
  void DoStop();

  // The address the running item listens on, with the port the system chose for port 0.
  // Main thread, while running. Throws ESocketError.
  [[nodiscard]] platform::SocketAddress BoundAddress() const;
  // Connections whose threads still run, the events of their end included. Any thread.
  [[nodiscard]] std::size_t ConnectionCount() const;

  platform::SafeString FHost;
  platform::SafeString FUser;
  // The stored password hash, never a clear password; empty when none is set.
  platform::SafeString FPass;
  platform::SafeInt32 FPort;
  platform::SafeBool FIsFive;
  platform::SafeBool FIsFour;
  platform::SafeBool FIsHTTP;

 private:
  // ---- Life cycle (proxy_server.cpp), main thread.
  void DoDrop();
  // Decides whether the item accepts TLS: it does when the secure level is above 0 and
  // MakeCert provides the certificate and key, which the activation then loads.
  void SetSecure();
  // Steps of DoStart and DoStop that are the same for both servers.
  template <typename Server>
  void ConfigureListening(Server& server);
  template <typename Server>
  [[nodiscard]] bool Activate(Server& server);
  // Calls `action` with the selected server.
  template <typename Action>
  decltype(auto) WithSelected(Action&& action);
  template <typename Action>
  decltype(auto) WithSelected(Action&& action) const;

  // ---- Connection events (proxy_events.cpp). BothServerCreated runs on the listener thread,
  // every other on the connection's own thread, many connections at once.
  // The access check: a refused client is logged, closed and counted.
  void BothServerCreated(platform::ServerContext& context);
  // TLS detection and the server handshake, first on the connection's thread; throws when the
  // handshake fails, which ends the connection without a line or a count.
  void BothServerSecure(platform::ServerContext& context);
  void HTTPServerConnect(platform::ServerContext& context);
  // Basic proxy authentication of one request; a refusal writes the 407 reply and closes.
  void HTTPServerCommand(TIdHTTPProxyServerContext& context);
  void HTTPServerInDataCount(std::int64_t size);
  void HTTPServerDisconnect(platform::ServerContext& context);
  void HTTPServerException(platform::ServerContext& context, const std::exception& failure);
  void SocksServerConnect(platform::ServerContext& context);
  [[nodiscard]] bool SocksServerAuthenticate(platform::ServerContext& context,
                                             const std::string& username,
                                             const std::string& password);
  // Told the size of every write to the client: replies and relayed bytes.
  void SocksServerWork(std::size_t count);
  void SocksServerDisconnect(platform::ServerContext& context);
  void SocksServerException(platform::ServerContext& context, const std::exception& failure);
  // What the connect, disconnect and exception events of both servers share; `https` is the
  // log flag of the HTTP item's connection lines.
  void CountConnection(const platform::ServerContext& context, bool https);
  void EndConnection(const platform::ServerContext& context, bool https);
  void ReportException(const platform::ServerContext& context, const std::exception& failure);
  // True while FDeny names this client: its Disconnected and Exception lines are left out.
  [[nodiscard]] bool IsLastDenied(const platform::ServerContext& context) const;
  [[nodiscard]] std::string LinePrefix() const;

  // Set by SetSecure; the certificate is loaded into FIOSSL when the server is activated.
  bool FAcceptsTls = false;
  // Read by the connection threads while the selected server is active; replaced only while
  // it is inactive.
  std::unique_ptr<platform::TlsServerContext> FIOSSL;
  // Thread-owning members last: their threads are joined before the fields they use go away.
  TIdHTTPProxyServer FHTTP;
  TIdSocksServer FSock;
};

}  // namespace wendlock::proxy

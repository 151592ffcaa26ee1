// TIdHTTPProxyServer: the HTTP forward proxy of a proxy item. It owns a TcpServer, reads each
// client's request lines, forwards GET, POST and HEAD with an absolute URI to the target as
// HTTP/1.0 over a new connection per request and relays the response; CONNECT opens a byte
// tunnel (http_tunnel.h). The parsing is in http_request.h and http_response.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/connection.h"
#include "platform/header_list.h"
#include "platform/socket.h"
#include "platform/tcp_server.h"
#include "proxy/http_request.h"

namespace wendlock::proxy {

// The request a client connection is serving, as the before-command event sees it. Made by
// the server for each connection; connection thread only.
class TIdHTTPProxyServerContext final {
 public:
  explicit TIdHTTPProxyServerContext(platform::ServerContext& context) : FContext(context) {}
  TIdHTTPProxyServerContext(const TIdHTTPProxyServerContext&) = delete;
  TIdHTTPProxyServerContext& operator=(const TIdHTTPProxyServerContext&) = delete;

  // The platform's context of the connection: addresses, the group, CloseSocket.
  [[nodiscard]] platform::ServerContext& Context() const { return FContext; }
  // The client connection, for a refusal's reply.
  [[nodiscard]] platform::Connection& Client() const { return FContext.Client(); }
  // PeerIp + ":" + PeerPort, the client text of the log lines.
  [[nodiscard]] const std::string& ClientText() const { return FContext.ClientText(); }

  // The request's header lines as the client sent them (Proxy-Authorization included).
  [[nodiscard]] const platform::HeaderList& Headers() const { return FRequest.FHeaders; }
  // The method as registered: "GET", "POST", "HEAD" or "CONNECT".
  [[nodiscard]] std::string_view Command() const { return CommandWord(FRequest.FCommand); }
  // The request target exactly as received: an absolute URI, or host:port for CONNECT.
  [[nodiscard]] const std::string& Target() const { return FRequest.FTarget; }
  // What the forwarded request line names (path, document, "?" and query); empty for CONNECT.
  [[nodiscard]] const std::string& Document() const { return FDocument; }

  // Refuses the request: shuts down the client socket (and any target). The server sees the
  // closed socket when the event returns and ends the connection without connecting
  // anything. Write a reply to Client() first.
  void CloseSocket() { FContext.CloseSocket(); }
  [[nodiscard]] bool IsSocketClosed() const { return FContext.IsSocketClosed(); }

 private:
  friend class TIdHTTPProxyServer;

  platform::ServerContext& FContext;
  RequestHead FRequest;
  std::string FDocument;
};

// Fired after a request's head is read and before anything is connected: the item's
// authentication. Connection thread, many connections at once.
using TOnHTTPContextEvent = std::function<void(TIdHTTPProxyServerContext& context)>;
// Fired once at the end of a CONNECT tunnel with the number of client bytes still pending
// then, just before they are forwarded. Connection thread, many connections at once.
using TOnInDataCount = std::function<void(std::int64_t size)>;

// The time limits of one client connection.
struct TIdHTTPProxyTimeouts {
  // From the start of a request to the empty line that ends its head: a client that does
  // not finish a request in time is closed, so idle sockets cannot pin threads. A keep-alive
  // connection waiting for its next request counts too; bodies, responses and tunnels have
  // no limit. Both limits must be above zero.
  std::chrono::milliseconds FRequestHead{60000};
  // The outbound connect of every request (a name lookup not included).
  std::chrono::milliseconds FConnect{120000};
};

// Thread rules: settings, events, bindings, Activate and Deactivate belong to one thread (the
// main thread) and are changed only while the server is inactive; the connection threads only
// read them. ShutdownAllClients and ConnectionCount may be called from any thread.
//
// Each client connection runs its requests one after the other on its own thread. A line
// whose first word is not GET, POST, HEAD or CONNECT is answered "400 " + the line and the
// connection goes on. Everything else that cannot be served ends the connection: a fault
// with a status line (http_replies.h) writes it and closes quietly; a fault without one, a
// failed connect, a peer that closes in the middle of a message and a tunnel side that closes
// while the tunnel waits ("Connection Closed Gracefully.") close the client and reach the
// exception event. The client connection is closed whenever its processing ends.
class TIdHTTPProxyServer final {
 public:
  TIdHTTPProxyServer();
  // Deactivates first.
  ~TIdHTTPProxyServer();
  TIdHTTPProxyServer(const TIdHTTPProxyServer&) = delete;
  TIdHTTPProxyServer& operator=(const TIdHTTPProxyServer&) = delete;

  // ---- Settings, while inactive.
  void SetTimeouts(const TIdHTTPProxyTimeouts& timeouts) { FTimeouts = timeouts; }
  [[nodiscard]] const TIdHTTPProxyTimeouts& Timeouts() const { return FTimeouts; }

  // ---- The listening side, while inactive (see TcpServer).
  void AddBinding(platform::Binding binding) { FServer.AddBinding(std::move(binding)); }
  void ClearBindings() { FServer.ClearBindings(); }
  [[nodiscard]] const std::vector<platform::Binding>& Bindings() const {
    return FServer.Bindings();
  }
  void SetListenQueue(int length) { FServer.SetListenQueue(length); }
  void SetMaxConnections(int count) { FServer.SetMaxConnections(count); }

  // ---- Events, while inactive. They run as TcpServer says: context-created on the listener
  // thread, the secure hook first on the connection's thread, then connect, the requests
  // (before-command once per request, in-data-count at the end of a tunnel), disconnect and
  // the exception event.
  void SetOnContextCreated(platform::ContextEvent event) {
    FServer.SetOnContextCreated(std::move(event));
  }
  void SetOnSecure(platform::ContextEvent event) { FServer.SetOnSecure(std::move(event)); }
  void SetOnConnect(platform::ContextEvent event) { FServer.SetOnConnect(std::move(event)); }
  void SetOnDisconnect(platform::ContextEvent event) { FServer.SetOnDisconnect(std::move(event)); }
  void SetOnException(platform::ExceptionEvent event) { FServer.SetOnException(std::move(event)); }
  void SetOnHTTPBeforeCommand(TOnHTTPContextEvent event) {
    FOnHTTPBeforeCommand = std::move(event);
  }
  void SetOnInDataCount(TOnInDataCount event) { FOnInDataCount = std::move(event); }

  // ---- Life cycle (see TcpServer): Activate throws ESocketError with the system's message
  // and leaves nothing open; Deactivate closes every client and target and returns when every
  // connection thread has ended.
  void Activate() { FServer.Activate(); }
  void Deactivate() { FServer.Deactivate(); }
  [[nodiscard]] bool IsActive() const { return FServer.IsActive(); }
  [[nodiscard]] platform::SocketAddress BoundAddress(std::size_t index) const {
    return FServer.BoundAddress(index);
  }

  // ---- Any thread.
  // Shuts down every client socket and the targets of their connections; the threads then
  // end by themselves. Does not wait for them.
  void ShutdownAllClients() { FServer.ShutdownAllClients(); }
  [[nodiscard]] std::size_t ConnectionCount() const { return FServer.ConnectionCount(); }

 private:
  // Connection's thread: every request of one client connection. Answers false: the
  // connection is done when it returns.
  bool DoExecute(platform::ServerContext& context);
  // GET, POST, HEAD: true when the client connection is to close afterwards. `buffer` carries
  // streamed bodies and tunnel bytes.
  [[nodiscard]] bool CommandPassThrough(TIdHTTPProxyServerContext& context,
                                        std::span<std::uint8_t> buffer);
  void CommandCONNECT(TIdHTTPProxyServerContext& context, std::span<std::uint8_t> buffer);
  // Fires the before-command event; true when it refused the request (closed the socket).
  [[nodiscard]] bool DoHTTPBeforeCommand(TIdHTTPProxyServerContext& context) const;

  TIdHTTPProxyTimeouts FTimeouts;
  TOnHTTPContextEvent FOnHTTPBeforeCommand;
  TOnInDataCount FOnInDataCount;
  // Last: its threads are joined before the settings they read go away.
  platform::TcpServer FServer;
};

}  // namespace wendlock::proxy

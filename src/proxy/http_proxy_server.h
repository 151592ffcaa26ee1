// TIdHTTPProxyServer: the HTTP forward proxy of a proxy item. It owns a TcpServer, reads each
// client's request lines, forwards GET, POST and HEAD with an absolute URI to the target as
// HTTP/1.0 over a new connection per request and relays the response; CONNECT opens a byte
// tunnel on the relay (platform/relay.h). The parsing is in http_request.h and http_response.h.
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
#include "platform/tcp_server_facade.h"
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

  // Refuses the request: closes the client connection with a lingering close, so a client
  // still sending its body reads the reply written to Client() first (up to about a second
  // while it goes on sending), then shuts down any target. The server sees the closed socket
  // when the event returns and ends the connection without connecting anything. Connection
  // thread.
  void CloseSocket() {
    FContext.Client().LingeringClose();
    FContext.CloseSocket();
  }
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
  // connection waiting for its next request counts too. Tunnels have no limit. Every limit
  // must be above zero.
  std::chrono::milliseconds FRequestHead{60000};
  // The outbound connect of every request (a name lookup not included).
  std::chrono::milliseconds FConnect{120000};
  // The longest a client may leave a body it announced (a length or chunks) without a byte.
  std::chrono::milliseconds FBodyIdle{60000};
  // The longest a target may go without sending a byte of its response, or without taking
  // a byte of the request it is sent.
  std::chrono::milliseconds FTargetIdle{600000};
};

// Thread rules, listening side, events and life cycle as TcpServerFacade says; between
// connect and disconnect come the requests, with before-command once per request and
// in-data-count at the end of a tunnel.
//
// Each client connection runs its requests one after the other on its own thread. A line
// whose first word is not GET, POST, HEAD or CONNECT is answered "400 " + the line and the
// connection goes on. Everything else that cannot be served ends the connection: a fault
// with a status line (http_replies.h) writes it and closes quietly; a fault without one, a
// failed connect, a peer that closes in the middle of a message and a tunnel side that closes
// while the tunnel waits ("Connection Closed Gracefully.") close the client and reach the
// exception event. The client connection is closed whenever its processing ends.
class TIdHTTPProxyServer final : public platform::TcpServerFacade {
 public:
  TIdHTTPProxyServer();
  // Deactivates first.
  ~TIdHTTPProxyServer();
  TIdHTTPProxyServer(const TIdHTTPProxyServer&) = delete;
  TIdHTTPProxyServer& operator=(const TIdHTTPProxyServer&) = delete;

  // ---- Settings, while inactive.
  void SetTimeouts(const TIdHTTPProxyTimeouts& timeouts) { FTimeouts = timeouts; }
  [[nodiscard]] const TIdHTTPProxyTimeouts& Timeouts() const { return FTimeouts; }

  // ---- Events, while inactive (the others are TcpServerFacade's).
  void SetOnHTTPBeforeCommand(TOnHTTPContextEvent event) {
    FOnHTTPBeforeCommand = std::move(event);
  }
  void SetOnInDataCount(TOnInDataCount event) { FOnInDataCount = std::move(event); }

 private:
  // Connection's thread: every request of one client connection. Answers false: the
  // connection is done when it returns.
  bool DoExecute(platform::ServerContext& context);
  // GET, POST, HEAD: true when the client connection is to close afterwards. `buffer` carries
  // streamed bodies.
  [[nodiscard]] bool CommandPassThrough(TIdHTTPProxyServerContext& context,
                                        std::span<std::uint8_t> buffer);
  // The tunnel of a CONNECT, on the one relay (platform/relay.h).
  void CommandCONNECT(TIdHTTPProxyServerContext& context);
  // Fires the before-command event; true when it refused the request (closed the socket).
  [[nodiscard]] bool DoHTTPBeforeCommand(TIdHTTPProxyServerContext& context) const;

  TIdHTTPProxyTimeouts FTimeouts;
  TOnHTTPContextEvent FOnHTTPBeforeCommand;
  TOnInDataCount FOnInDataCount;
};

}  // namespace wendlock::proxy

// TcpServerFacade: the base of a protocol server that runs its connections on a TcpServer of
// its own (the SOCKS, HTTP proxy and mapped-port servers). It shows the item the TcpServer's
// listening side, events and life cycle, and keeps the execute event for the protocol.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "platform/tcp_server.h"

namespace wendlock::platform {

// Thread rules: settings, events, bindings, Activate and Deactivate belong to one thread (the
// main thread) and are changed only while the server is inactive; the connection threads only
// read them. ShutdownAllClients and ConnectionCount may be called from any thread.
//
// A derived server's connection threads read the derived server's members, which are gone
// before this base is destroyed, so every derived destructor calls Deactivate first.
class TcpServerFacade {
 public:
  TcpServerFacade(const TcpServerFacade&) = delete;
  TcpServerFacade& operator=(const TcpServerFacade&) = delete;

  // ---- The listening side, while inactive (see TcpServer).
  void AddBinding(Binding binding) { FServer.AddBinding(std::move(binding)); }
  void ClearBindings() { FServer.ClearBindings(); }
  [[nodiscard]] const std::vector<Binding>& Bindings() const { return FServer.Bindings(); }
  void SetListenQueue(int length) { FServer.SetListenQueue(length); }
  void SetMaxConnections(int count) { FServer.SetMaxConnections(count); }

  // ---- Events, while inactive. They run as TcpServer says: context-created on the listener
  // thread, the secure hook first on the connection's thread, then connect, the protocol's
  // work, disconnect and the exception event.
  void SetOnContextCreated(ContextEvent event) { FServer.SetOnContextCreated(std::move(event)); }
  void SetOnSecure(ContextEvent event) { FServer.SetOnSecure(std::move(event)); }
  void SetOnConnect(ContextEvent event) { FServer.SetOnConnect(std::move(event)); }
  void SetOnDisconnect(ContextEvent event) { FServer.SetOnDisconnect(std::move(event)); }
  void SetOnException(ExceptionEvent event) { FServer.SetOnException(std::move(event)); }

  // ---- Life cycle (see TcpServer): Activate throws ESocketError with the system's message
  // and leaves nothing open; Deactivate closes every client and everything that joined its
  // shutdown group, and returns when every connection thread has ended.
  void Activate() { FServer.Activate(); }
  void Deactivate() { FServer.Deactivate(); }
  [[nodiscard]] bool IsActive() const { return FServer.IsActive(); }
  [[nodiscard]] SocketAddress BoundAddress(std::size_t index) const {
    return FServer.BoundAddress(index);
  }

  // ---- Any thread.
  // Shuts down every client socket and what joined its connection's group; the threads then
  // end by themselves. Does not wait for them.
  void ShutdownAllClients() { FServer.ShutdownAllClients(); }
  // Ends the input of every client and what joined its group; writes go on, so relays pass on
  // what they read and end. Does not wait.
  void ShutdownAllClientReads() { FServer.ShutdownAllClientReads(); }
  // Waits until no connection is left or `deadline` passes; true when none is left.
  [[nodiscard]] bool WaitUntilNoConnections(Deadline deadline) {
    return FServer.WaitUntilNoConnections(deadline);
  }
  [[nodiscard]] std::size_t ConnectionCount() const { return FServer.ConnectionCount(); }

 protected:
  // `execute` runs each connection's protocol on its thread.
  explicit TcpServerFacade(ExecuteEvent execute) { FServer.SetOnExecute(std::move(execute)); }
  ~TcpServerFacade() { FServer.Deactivate(); }

  // For a protocol that wraps the connection's own events around the item's (the mapped-port
  // server fires the item's connect event inside its outbound connect), while inactive.
  [[nodiscard]] TcpServer& Server() { return FServer; }

 private:
  TcpServer FServer;
};

}  // namespace wendlock::platform

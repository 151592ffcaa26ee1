// UdpServer: one receiving thread per binding hands every datagram, cut to the buffer size,
// with its sender to an event on that thread; the event can send from the same socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace wendlock::platform {

// The socket of one UDP binding. SendTo may be called from any thread while the server is
// active; the event gets the binding on its receiving thread.
class UdpBinding final {
 public:
  UdpBinding(const Binding& binding, Socket&& socket);
  UdpBinding(const UdpBinding&) = delete;
  UdpBinding& operator=(const UdpBinding&) = delete;

  [[nodiscard]] const Binding& GetBinding() const { return FBinding; }
  // The bound address, with the port the system chose for port 0. Throws ESocketError.
  [[nodiscard]] SocketAddress LocalAddress() const { return FSocket.LocalAddress(); }
  // Sends `data` as one datagram from this socket. Throws ESocketError with the system's
  // message (for example when `to` is of the other family than the socket).
  void SendTo(std::span<const std::uint8_t> data, const SocketAddress& to) const;
  // SendTo the literal `ip` of `family`; a text that is no such literal throws ESocketError.
  void SendTo(std::span<const std::uint8_t> data, std::string_view ip, std::uint16_t port,
              IpVersion family) const;

  [[nodiscard]] int Descriptor() const { return FSocket.Descriptor(); }

 private:
  Binding FBinding;
  Socket FSocket;
};

// Runs on the binding's receiving thread, one datagram after the other. `data` is valid
// during the call only. An exception it throws is discarded and receiving goes on.
using DatagramEvent = std::function<void(UdpBinding& binding, std::span<const std::uint8_t> data,
                                         const SocketAddress& sender)>;

// Thread rules: set-up, Activate and Deactivate belong to one thread (the main thread); the
// event runs on the receiving threads.
class UdpServer final {
 public:
  UdpServer();
  // Deactivates first.
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // ---- Set-up, while inactive.
  void AddBinding(Binding binding) { FBindings.push_back(std::move(binding)); }
  void ClearBindings() { FBindings.clear(); }
  [[nodiscard]] const std::vector<Binding>& Bindings() const { return FBindings; }
  // The receive buffer: a longer datagram is cut to its first `bytes` bytes; 0 hands every
  // datagram over empty.
  void SetBufferSize(std::size_t bytes) { FBufferSize = bytes; }
  void SetOnDatagram(DatagramEvent event) { FOnDatagram = std::move(event); }

  // Binds every binding and starts one receiving thread per binding. Throws ESocketError with
  // the system's message when a binding fails; nothing is then left open or running.
  void Activate();
  // Stops and joins the receiving threads and closes the sockets. Nothing when inactive.
  void Deactivate();
  [[nodiscard]] bool IsActive() const { return FActive; }
  // The socket of binding `index`, while active.
  [[nodiscard]] UdpBinding& BindingSocket(std::size_t index) const { return *FSockets.at(index); }

 private:
  void Receive(UdpBinding& binding);

  std::vector<Binding> FBindings;
  std::size_t FBufferSize = 8192;
  DatagramEvent FOnDatagram;
  bool FActive = false;
  std::unique_ptr<WakeEvent> FStop;
  std::vector<std::unique_ptr<UdpBinding>> FSockets;
  // Last, so they are joined before the sockets they read go away.
  std::vector<Thread> FReceivers;
};

}  // namespace wendlock::platform

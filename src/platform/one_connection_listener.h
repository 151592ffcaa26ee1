// OneConnectionListener: the listening side of a SOCKS BIND. It listens on an address of one
// family with a port the system chooses, reports where, and accepts exactly one client within
// a time-out; another thread can cancel the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/connection.h"
#include "platform/shutdown_group.h"
#include "platform/socket.h"

namespace wendlock::platform {

// Thread rules: made, used and destroyed by one thread (the client connection's); Cancel and
// the group's ShutdownAll may come from any thread while it exists.
class OneConnectionListener final {
 public:
  // Binds `ip` (empty: the wildcard address of `family`) and `port` (0: the system chooses)
  // and listens. The listening socket joins `group` (ServerContext::Group(), so that
  // refusing or dropping the client also ends the wait), or a group of its own. Throws
  // ESocketError with the system's message.
  explicit OneConnectionListener(IpVersion family, const std::string& ip = "",
                                 std::uint16_t port = 0, ShutdownGroup* group = nullptr);
  // Leaves the group and closes the listening socket if it is still open.
  ~OneConnectionListener();
  OneConnectionListener(const OneConnectionListener&) = delete;
  OneConnectionListener& operator=(const OneConnectionListener&) = delete;

  // The bound address and port (the wildcard address when `ip` was empty).
  [[nodiscard]] SocketAddress LocalAddress() const { return FLocal; }

  // Waits up to `timeout` for one client and stops listening, whatever the outcome. The
  // accepted connection has TCP_NODELAY and joins the group given to the constructor. Throws
  // ETimeout ("Accept timed out."), ESocketError ("Operation canceled" after Cancel or a shutdown
  // of the group, else the system's message). Call once.
  [[nodiscard]] Connection AcceptOne(std::chrono::milliseconds timeout);

  // Any thread. Ends a wait in AcceptOne, now or later.
  void Cancel() noexcept { FGroup->ShutdownAll(); }

 private:
  void StopListening() noexcept;

  std::unique_ptr<ShutdownGroup> FOwnGroup;
  ShutdownGroup* FGroup;
  Socket FListener;
  SocketAddress FLocal;
};

}  // namespace wendlock::platform

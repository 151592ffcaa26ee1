// A TCP target of the relay tests: a TcpServer on a loopback address whose connections run a
// given behaviour and record who connected and when they ended, and the echo behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "net_test_support.h"
#include "platform/connection.h"
#include "platform/socket.h"
#include "platform/tcp_server.h"

namespace wendlock::test {

// Target connections run on the target's own threads; the recorders are safe for the test
// thread to read.
class Target final {
 public:
  using Behaviour = std::function<void(platform::Connection& connection)>;

  Target(const Loopback& loopback, Behaviour behaviour) : FBehaviour(std::move(behaviour)) {
    FServer.AddBinding({loopback.FIp, 0, loopback.FFamily});
    // Deep enough for a burst: a dropped SYN would cost its client a second.
    FServer.SetListenQueue(1024);
    FServer.SetOnConnect([this](platform::ServerContext& context) {
      FAccepted.Add(context.ClientText());
      FBehaviour(context.Client());
    });
    FServer.SetOnDisconnect([this](platform::ServerContext&) { FEnded.Add("ended"); });
    FServer.Activate();
  }
  [[nodiscard]] platform::SocketAddress Address() const { return FServer.BoundAddress(0); }
  [[nodiscard]] std::uint16_t Port() const { return Address().Port(); }
  // Closes every target connection now; their behaviours see the close.
  void DropAll() { FServer.ShutdownAllClients(); }

  EventRecorder FAccepted;
  EventRecorder FEnded;

 private:
  Behaviour FBehaviour;
  platform::TcpServer FServer;  // last: its threads use the recorders
};

// Echoes everything until the client closes.
inline void Echo(platform::Connection& connection) {
  std::array<std::uint8_t, 4096> buffer{};
  while (connection.WaitForData(kTestTimeout)) {
    const std::size_t count = connection.ReadAvailable(buffer);
    connection.Write(std::span(buffer).first(count));
  }
}

}  // namespace wendlock::test

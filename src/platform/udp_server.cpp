// UdpServer: receiving threads, the cut to the buffer size, sending from the binding.
#include "platform/udp_server.h"

#include <sys/socket.h>

#include <chrono>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

// A receive failure nobody expects: wait a little before the next try, so the thread never
// spins on a socket that keeps failing.
constexpr std::chrono::milliseconds kReceiveBackOff{100};
// Datagrams taken per wake-up before the stop event is looked at again.
constexpr int kDatagramsPerWake = 64;

}  // namespace

UdpBinding::UdpBinding(const Binding& binding, Socket&& socket)
    : FBinding(binding), FSocket(std::move(socket)) {}

void UdpBinding::SendTo(std::span<const std::uint8_t> data, const SocketAddress& to) const {
  FSocket.SendTo(data, to);
}

void UdpBinding::SendTo(std::span<const std::uint8_t> data, std::string_view ip, std::uint16_t port,
                        IpVersion family) const {
  SendTo(data, SocketAddress::FromText(ip, port, family));
}

UdpServer::UdpServer() = default;

UdpServer::~UdpServer() { Deactivate(); }

void UdpServer::Activate() {
  if (FActive) {
    return;
  }
  std::vector<std::unique_ptr<UdpBinding>> sockets;
  for (const Binding& binding : FBindings) {
    sockets.push_back(
        std::make_unique<UdpBinding>(binding, Socket::OpenBound(binding, SOCK_DGRAM)));
  }
  FStop = std::make_unique<WakeEvent>();
  FSockets = std::move(sockets);
  try {
    for (auto& socket : FSockets) {
      UdpBinding& binding = *socket;
      FReceivers.push_back(Thread::Start([this, &binding] { Receive(binding); }));
    }
  } catch (...) {
    FStop->Signal();
    FReceivers.clear();  // joins
    FSockets.clear();
    FStop.reset();
    throw;
  }
  FActive = true;
}

void UdpServer::Deactivate() {
  if (!FActive) {
    return;
  }
  FStop->Signal();
  FReceivers.clear();  // joins
  FSockets.clear();
  FStop.reset();
  FActive = false;
}

void UdpServer::Receive(UdpBinding& binding) {
  std::vector<std::uint8_t> buffer(FBufferSize);
  while (FStop->WaitForReadable(binding.Descriptor(), kReceiveBackOff)) {
    for (int i = 0; i < kDatagramsPerWake; ++i) {
      sockaddr_storage storage{};
      socklen_t length = sizeof storage;
      auto* raw = reinterpret_cast<sockaddr*>(&storage);
      const ssize_t received = RetryInterrupted([&] {
        return ::recvfrom(binding.Descriptor(), buffer.data(), buffer.size(), 0, raw, &length);
      });
      if (received == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          static_cast<void>(FStop->WaitFor(kReceiveBackOff));
        }
        break;
      }
      if (!FOnDatagram) {
        continue;
      }
      try {
        FOnDatagram(binding, {buffer.data(), static_cast<std::size_t>(received)},
                    SocketAddress::FromRaw(raw, length));
      } catch (...) {
        // A datagram that cannot be handled is dropped; the next one may fare better.
      }
    }
  }
}

}  // namespace wendlock::platform

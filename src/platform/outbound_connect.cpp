// The outbound connect of the relaying servers: literal or looked-up address, then ConnectTcp.
#include "platform/outbound_connect.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "platform/errors.h"
#include "platform/tcp_client.h"

namespace wendlock::platform {
namespace {

[[nodiscard]] IpVersion OtherFamily(IpVersion family) {
  return family == IpVersion::kIPv4 ? IpVersion::kIPv6 : IpVersion::kIPv4;
}

// The address text of `host` in `family`: the literal itself, or the first address the
// system's resolver gives for the name.
[[nodiscard]] std::string AddressOf(const std::string& host, IpVersion family) {
  // An empty text would read as the wildcard address, which is no target.
  if (host.empty() || host.find('\0') != std::string::npos) {
    throw ESocketError("Invalid host name");
  }
  if (SocketAddress::Parse(host, 0, family)) {
    return host;
  }
  // The resolver is not asked about literals, whatever it would make of them.
  if (SocketAddress::Parse(host, 0, OtherFamily(family))) {
    throw ESocketError(::gai_strerror(EAI_ADDRFAMILY));
  }
  addrinfo hints{};
  hints.ai_family = family == IpVersion::kIPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (result != 0) {
    throw ESocketError(::gai_strerror(result));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  return SocketAddress::FromRaw(found->ai_addr, found->ai_addrlen).IpText();
}

}  // namespace

Connection ConnectOutbound(const std::string& host, std::uint16_t port, IpVersion family,
                           std::optional<std::chrono::milliseconds> timeout, ShutdownGroup& group) {
  // A client refused or stopped before the lookup has no use for it.
  if (group.IsShutDown()) {
    ThrowSocketError(ECANCELED);
  }
  ConnectRequest request;
  request.FHost = AddressOf(host, family);
  request.FPort = port;
  request.FFamily = family;
  request.FTimeout = timeout;
  request.FGroup = &group;
  return ConnectTcp(request);
}

}  // namespace wendlock::platform

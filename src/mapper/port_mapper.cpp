// TPortMapper's life cycle: wiring the events, starting with the target from a domain
// resolver and the TLS set-up, stopping, dropping every client. The events themselves are in
// mapper_events.cpp.
#include "mapper/port_mapper.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/byte_size.h"
#include "core/certificate.h"
#include "core/event_log.h"
#include "core/guarded_activation.h"
#include "core/validators.h"
#include "resolver/domain_resolver.h"

namespace wendlock::mapper {
namespace {

// How long a stop lets the relays pass on what they have read before it cuts every
// connection; a target that does not read at all cannot hold a stop up for longer.
constexpr std::chrono::milliseconds kStopDrainTime{1000};

// The largest payload a UDP datagram can carry; a longer receive buffer could never fill.
constexpr std::int32_t kMaxDatagram = 65535;

ResolverLookup gFindResolver;


[[nodiscard]] platform::IpVersion FamilyOf(const std::string& host) {
  return core::IsIPv6(host) ? platform::IpVersion::kIPv6 : platform::IpVersion::kIPv4;
}

}  // namespace

void SetResolverLookup(ResolverLookup lookup) { gFindResolver = std::move(lookup); }

TPortMapper::TPortMapper() {
  FStatTCP = [this](std::size_t count) { PortMapperTCPRead(count); };
  FSockTCP.SetOnContextCreated(
      [this](platform::ServerContext& context) { PortMapperCreate(context); });
  FSockTCP.SetOnConnect([this](platform::ServerContext& context) { PortMapperConnect(context); });
  FSockTCP.SetOnDisconnect(
      [this](platform::ServerContext& context) { PortMapperDisconnect(context); });
  FSockTCP.SetOnException(
      [this](platform::ServerContext& context, const std::exception& failure) {
        PortMapperException(context, failure);
      });
  FSockUDP.SetOnDatagram([this](platform::UdpBinding& binding,
                                std::span<const std::uint8_t> data,
                                const platform::SocketAddress& sender) {
    PortMapperUDPRead(binding, data, sender);
  });
}

TPortMapper::~TPortMapper() { DoStop(); }

bool TPortMapper::DoStart() {
  if (FRunning.Get()) {
    return true;
  }
  if (!FDomain.IsEmpty() && !TakeDomainHost()) {
    return false;
  }
  const std::string own_host = FOwnHost.Get();
  const platform::Binding binding{own_host, static_cast<std::uint16_t>(FOwnPort.Get()),
                                  FamilyOf(own_host)};
  if (FIsTCP.Get() && !StartTcp(binding)) {
    return false;
  }
  if (FIsUDP.Get()) {
    platform::Binding udp_binding = binding;
    if (udp_binding.FPort == 0 && FSockTCP.IsActive()) {
      // Both sides share one port, also the one the system chose for the TCP side.
      udp_binding.FPort = FSockTCP.BoundAddress(0).Port();
    }
    if (!StartUdp(udp_binding)) {
      return false;
    }
  }
  const std::string domain = FDomain.Get();
  core::LogLine(LinePrefix() + "Started" +
                    (domain.empty() ? std::string() : " using domain resolver: " + domain),
                false, false);
  FRunning.Set(true);
  return true;
}

bool TPortMapper::TakeDomainHost() {
  const std::string domain = FDomain.Get();
  const resolver::TDomainResolver* found = gFindResolver ? gFindResolver(domain) : nullptr;
  if (found == nullptr) {
    core::LogLine(LinePrefix() + "Domain resolver not found: " + domain, false, false);
    return false;
  }
  if (!found->FIsEnable.Get()) {
    core::LogLine(LinePrefix() + "Domain resolver is disabled: " + domain, false, false);
    return false;
  }
  FMapHost.Set(found->FHost.Get());
  if (FMapHost.IsEmpty()) {
    core::LogLine(LinePrefix() + "Domain resolver has failed: " + domain, false, false);
    return false;
  }
  return true;
}

bool TPortMapper::StartTcp(const platform::Binding& binding) {
  FSockTCP.AddBinding(binding);
  FSockTCP.SetMappedHost(FMapHost.Get());
  FSockTCP.SetMappedPort(static_cast<std::uint16_t>(FMapPort.Get()));
  FSockTCP.SetListenQueue(FQueue.Get());
  FSockTCP.SetMaxConnections(FLimit.Get());
  FSockTCP.SetBufferSize(core::BufferBytes(FBuffer.Get()));
  SetSecure();
  if (!core::ActivateGuarded(LinePrefix() + "Listen failed: ", [this] { FSockTCP.Activate(); })) {
    FSockTCP.ClearBindings();
    return false;
  }
  return true;
}

bool TPortMapper::StartUdp(const platform::Binding& binding) {
  const std::string map_host = FMapHost.Get();
  FUdpTarget = platform::SocketAddress::Parse(
      map_host, static_cast<std::uint16_t>(FMapPort.Get()), FamilyOf(map_host));
  FSockUDP.AddBinding(binding);
  const std::int32_t buffer = core::BufferBytes(FBuffer.Get());
  FSockUDP.SetBufferSize(static_cast<std::size_t>(
      buffer > 0 ? std::min(buffer, kMaxDatagram) : kFallbackBufferSize));
  if (!core::ActivateGuarded(LinePrefix() + "Listening failed: ",
                             [this] { FSockUDP.Activate(); })) {
    FSockUDP.ClearBindings();
    if (FSockTCP.IsActive()) {
      FSockTCP.Deactivate();
      FSockTCP.ClearBindings();
    }
    return false;
  }
  return true;
}

void TPortMapper::SetSecure() {
  if (FSecure.Get() <= 0) {
    return;
  }
  if (!core::MakeCert()) {
    core::LogLine(LinePrefix() + "Outbound connection encryption disabled due to missing certificate",
                  false, false);
    FSockTCP.SetTLSVersion(0);
    return;
  }
  FSockTCP.SetCertFile(core::CertFilePath());
  FSockTCP.SetKeyFile(core::KeyFilePath());
  FSockTCP.SetTLSVersion(FSecure.Get());
}

void TPortMapper::DoStop() {
  if (!FRunning.Get()) {
    return;
  }
  // First, so that the events of the connections closed below neither count nor log.
  FRunning.Set(false);
  if (FSockTCP.IsActive()) {
    DoDrop();
    static_cast<void>(FSockTCP.WaitUntilNoConnections(platform::DeadlineAfter(kStopDrainTime)));
    FSockTCP.Deactivate();
    FSockTCP.ClearBindings();
  }
  if (FSockUDP.IsActive()) {
    FSockUDP.Deactivate();
    FSockUDP.ClearBindings();
  }
  // Only now: every connection thread and the UDP thread have ended, so nothing changes a
  // counter after this.
  FCounters.Reset();
  FDeny.Set("");
  if (!FDomain.IsEmpty()) {
    // The next start takes the resolver's address afresh.
    FMapHost.Set("");
  }
  core::LogLine(LinePrefix() + "Stopped", false, false);
}

void TPortMapper::DoDrop() {
  if (FSockTCP.IsActive()) {
    // Ends every client's input rather than the whole connection, so no byte a relay has
    // already read is lost; the relays then end by themselves.
    FSockTCP.ShutdownAllClientReads();
  }
}

platform::SocketAddress TPortMapper::TcpAddress() const { return FSockTCP.BoundAddress(0); }

platform::SocketAddress TPortMapper::UdpAddress() const {
  return FSockUDP.BindingSocket(0).LocalAddress();
}

std::size_t TPortMapper::ConnectionCount() const { return FSockTCP.ConnectionCount(); }

std::string TPortMapper::LinePrefix() const { return "[" + FName.Get() + "] "; }

}  // namespace wendlock::mapper

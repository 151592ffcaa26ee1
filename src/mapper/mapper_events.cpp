// TPortMapper's events: the access check of every TCP client and datagram, the five counters,
// the item's connection lines, and the one-way forwarding of datagrams to the target. The
// relay itself is the mapped-port server's (mapped_port_server.h).
#include <string>

#include "core/access_decision.h"
#include "core/event_log.h"
#include "mapper/port_mapper.h"

namespace wendlock::mapper {

void TPortMapper::PortMapperCreate(platform::ServerContext& context) {
  if (core::HaveAccess(FOwnHost.Get(), context.PeerIp(), FOwnPort.Get(), context.PeerPort())) {
    return;
  }
  FDeny.Set(context.ClientText());
  core::LogLine(LinePrefix() + "Denied: " + context.ClientText(), false, false);
  // The connection's thread still runs, finds the socket closed and connects nothing.
  context.CloseSocket();
  FCounters.FDropTot.Increment();
}

void TPortMapper::PortMapperConnect(platform::ServerContext& context) {
  context.Client().SetReceiveCount(FStatTCP);
  FCounters.FOnNow.Increment();
  FCounters.FOnTot.Increment();
  core::LogLine(LinePrefix() + "Connected: " + context.ClientText(), false, false);
}

void TPortMapper::PortMapperTCPRead(std::size_t count) {
  FCounters.AddTraffic(static_cast<std::int64_t>(count));
}

void TPortMapper::PortMapperDisconnect(platform::ServerContext& context) {
  // Whether the item runs or not: the client connection must not keep counting.
  context.Client().SetReceiveCount(nullptr);
  // A stopping item neither counts nor logs; DoStop resets the counters after every thread.
  if (!FRunning.Get()) {
    return;
  }
  FCounters.FOnNow.Decrement();
  if (!IsLastDenied(context)) {
    core::LogLine(LinePrefix() + "Disconnected: " + context.ClientText(), false, false);
  }
}

void TPortMapper::PortMapperException(platform::ServerContext& context,
                                      const std::exception& failure) {
  if (!FRunning.Get() || IsLastDenied(context)) {
    return;
  }
  core::LogLine(LinePrefix() + "Exception: " + core::CleanMessage(failure.what()), false, true);
}

void TPortMapper::PortMapperUDPRead(platform::UdpBinding& binding,
                                    std::span<const std::uint8_t> data,
                                    const platform::SocketAddress& sender) {
  // The target's own datagrams would go straight back to it: a target that answers every
  // datagram would loop without end.
  if (FUdpTarget && sender.Port() == FUdpTarget->Port() &&
      sender.IpText() == FUdpTarget->IpText()) {
    return;
  }
  const std::string sender_ip = sender.IpText();
  if (!core::HaveAccess(FOwnHost.Get(), sender_ip, FOwnPort.Get(), sender.Port())) {
    core::LogLine(LinePrefix() + "Denied: " + sender.Text(), false, false);
    FCounters.FDropTot.Increment();
    return;
  }
  FCounters.FOnTot.Increment();
  FCounters.AddTraffic(static_cast<std::int64_t>(data.size()));
  if (FUdpTarget) {
    // A failure (the other family than the listening socket, a network refusal) is
    // discarded by the UDP server; the counters keep the datagram.
    binding.SendTo(data, *FUdpTarget);
  }
}

bool TPortMapper::IsLastDenied(const platform::ServerContext& context) const {
  return !FDeny.IsEmpty() && FDeny.Equals(context.ClientText());
}

}  // namespace wendlock::mapper

// TProxyServer's life cycle: wiring the events, starting with the TLS set-up, stopping,
// dropping every client. The events themselves are in proxy_events.cpp.
#include "proxy/proxy_server.h"

#include <utility>

#include "core/byte_size.h"
#include "core/certificate.h"
#include "core/event_log.h"
#include "core/guarded_activation.h"
#include "core/validators.h"
#include "platform/errors.h"

namespace wendlock::proxy {

// Runs one proxy item: both servers' events are wired to its handlers once, DoStart configures and
// activates the server that FIsHTTP selects, and DoStop closes its clients, deactivates it and
// resets the counters. FRunning makes a repeated start or stop return at once. WithSelected reads
// FIsHTTP anew at each call, so the flag must keep its value from start to stop, or the stop would
// reach the other server. The handlers capture `this`, so the item must stay at its address while
// the servers can call them.
TProxyServer::TProxyServer() {
  FHTTP.SetOnContextCreated(
      [this](platform::ServerContext& context) { BothServerCreated(context); });
  FHTTP.SetOnConnect([this](platform::ServerContext& context) { HTTPServerConnect(context); });
  FHTTP.SetOnHTTPBeforeCommand(
      [this](TIdHTTPProxyServerContext& context) { HTTPServerCommand(context); });
  FHTTP.SetOnInDataCount([this](std::int64_t size) { HTTPServerInDataCount(size); });
  FHTTP.SetOnDisconnect(
      [this](platform::ServerContext& context) { HTTPServerDisconnect(context); });
  FHTTP.SetOnException([this](platform::ServerContext& context, const std::exception& failure) {
    HTTPServerException(context, failure);
  });

  FSock.SetOnContextCreated(
      [this](platform::ServerContext& context) { BothServerCreated(context); });
  FSock.SetOnConnect([this](platform::ServerContext& context) { SocksServerConnect(context); });
  FSock.SetOnAuthenticate([this](platform::ServerContext& context, const std::string& username,
                                 const std::string& password) {
    return SocksServerAuthenticate(context, username, password);
  });
  FSock.SetOnDisconnect(
      [this](platform::ServerContext& context) { SocksServerDisconnect(context); });
  FSock.SetOnException([this](platform::ServerContext& context, const std::exception& failure) {
    SocksServerException(context, failure);
  });
}

TProxyServer::~TProxyServer() { DoStop(); }

// The two servers have different types, so `action` is compiled for both and must return the same
// type for each, or decltype(auto) cannot be deduced.
template <typename Action>
decltype(auto) TProxyServer::WithSelected(Action&& action) {
  if (FIsHTTP.Get()) {
    return action(FHTTP);
  }
  return action(FSock);
}

template <typename Action>
decltype(auto) TProxyServer::WithSelected(Action&& action) const {
  if (FIsHTTP.Get()) {
    return action(FHTTP);
  }
  return action(FSock);
}

template <typename Server>
void TProxyServer::ConfigureListening(Server& server) {
  const std::string host = FHost.Get();
  // The cast keeps the low 16 bits only, so FPort has to hold 0 to 65535. AddBinding adds to the
  // list; a failed start and DoStop both clear it, which keeps one binding per run.
  server.AddBinding(platform::Binding{
      host, static_cast<std::uint16_t>(FPort.Get()),
      core::IsIPv6(host) ? platform::IpVersion::kIPv6 : platform::IpVersion::kIPv4});
  server.SetListenQueue(FQueue.Get());
  server.SetMaxConnections(FLimit.Get());
}

template <typename Server>
bool TProxyServer::Activate(Server& server) {
  // Loading the certificate belongs to the guarded step, so a file the TLS layer rejects is a
  // listening failure like an address in use.
  const bool active = core::ActivateGuarded(LinePrefix() + "Listening failed: ", [&] {
    // The handler dereferences FIOSSL, so the context is created before the handler is set and
    // before Activate lets connections in. The other branch removes a handler that an earlier
    // start may have set.
    if (FAcceptsTls) {
      FIOSSL = std::make_unique<platform::TlsServerContext>(
          core::CertFilePath(), core::KeyFilePath(), FSecure.Get());
      server.SetOnSecure([this](platform::ServerContext& context) { BothServerSecure(context); });
    } else {
      server.SetOnSecure(nullptr);
    }
    server.Activate();
  });
  // Without this the next DoStart would add a second binding beside the failed one.
  if (!active) {
    server.ClearBindings();
  }
  return active;
}

bool TProxyServer::DoStart() {
  if (FRunning.Get()) {
    return true;
  }
  if (FIsHTTP.Get()) {
    ConfigureListening(FHTTP);
  } else {
    FSock.SetAllowSocks5(FIsFive.Get());
    FSock.SetAllowSocks4(FIsFour.Get());
    ConfigureListening(FSock);
    // Both must be set for a login to be asked for. This choice is made once per start, whereas
    // the HTTP handler reads the two fields on each request.
    FSock.SetNeedsAuthentication(!FUser.IsEmpty() && !FPass.IsEmpty());
    FSock.SetBufferSize(core::BufferBytes(FBuffer.Get()));
  }
  // Has to precede Activate, which decides by FAcceptsTls whether to load the certificate.
  SetSecure();
  if (!WithSelected([this](auto& server) { return Activate(server); })) {
    return false;
  }
  core::LogLine(LinePrefix() + "Started", false, false);
  FRunning.Set(true);
  return true;
}

// A missing certificate does not stop the item: unless an earlier start already turned TLS on, it
// runs on without it.
void TProxyServer::SetSecure() {
  if (FSecure.Get() <= 0) {
    return;
  }
  if (!core::MakeCert()) {
    core::LogLine(
        LinePrefix() + "Inbound connection encryption disabled due to missing certificate", false,
        false);
    return;
  }
  // Once accepted, TLS stays on for the life of the item, as the TLS handler stays attached.
  FAcceptsTls = true;
}

void TProxyServer::DoStop() {
  if (!FRunning.Get()) {
    return;
  }
  // First, so that the events of the connections closed below neither count nor log.
  FRunning.Set(false);
  // Shutting the clients down ends their waits on the sockets, so that their threads can finish
  // when the server is deactivated.
  DoDrop();
  WithSelected([](auto& server) {
    server.Deactivate();
    server.ClearBindings();
  });
  // Only now: every connection thread has ended, so nothing changes a counter after this.
  FCounters.Reset();
  // Otherwise a client with the same text could still count as denied after a restart and lose its
  // Disconnected and Exception lines.
  FDeny.Set("");
  core::LogLine(LinePrefix() + "Stopped", false, false);
}

void TProxyServer::DoDrop() {
  WithSelected([](auto& server) {
    if (server.IsActive()) {
      server.ShutdownAllClients();
    }
  });
}

platform::SocketAddress TProxyServer::BoundAddress() const {
  // Index 0 is enough, since a running item has exactly one binding.
  return WithSelected([](const auto& server) { return server.BoundAddress(0); });
}

std::size_t TProxyServer::ConnectionCount() const {
  return WithSelected([](const auto& server) { return server.ConnectionCount(); });
}

std::string TProxyServer::LinePrefix() const { return "[" + FName.Get() + "] "; }

}  // namespace wendlock::proxy

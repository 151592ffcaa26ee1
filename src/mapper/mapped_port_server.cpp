// TIdMappedPortTCP: the outbound connect (plain or TLS) around the item's events, the relay
// and the close of both sides.
#include "mapper/mapped_port_server.h"

#include <any>
#include <optional>
#include <utility>

#include "core/validators.h"
#include "platform/errors.h"
#include "platform/relay.h"
#include "platform/outbound_connect.h"
#include "platform/socket.h"

namespace wendlock::mapper {
namespace {

using platform::Connection;
using platform::ServerContext;

// The target connection of a context; it joined the client's shutdown group, so a stop
// reaches it with the client.
using Outbound = std::shared_ptr<Connection>;

Connection* OutboundOf(ServerContext& context) {
  const Outbound* outbound = std::any_cast<Outbound>(&context.Data());
  return outbound == nullptr ? nullptr : outbound->get();
}

}  // namespace

TIdMappedPortTCP::TIdMappedPortTCP()
    : TcpServerFacade([this](ServerContext& context) { return DoExecute(context); }) {
  Server().SetOnConnect([this](ServerContext& context) { DoConnect(context); });
  Server().SetOnDisconnect([this](ServerContext& context) { DoDisconnect(context); });
  Server().SetOnException([this](ServerContext& context, const std::exception& failure) {
    DoException(context, failure);
  });
}

TIdMappedPortTCP::~TIdMappedPortTCP() { Deactivate(); }

void TIdMappedPortTCP::Activate() {
  if (IsActive()) {
    return;
  }
  FTls = FTLSVersion > 0
             ? std::make_unique<platform::TlsClientContext>(FTLSVersion, FCertFile, FKeyFile)
             : nullptr;
  TcpServerFacade::Activate();
}

Connection TIdMappedPortTCP::ConnectTarget(ServerContext& context) const {
  const platform::IpVersion family =
      core::IsIPv6(FMappedHost) ? platform::IpVersion::kIPv6 : platform::IpVersion::kIPv4;
  // The target is always an address: a text that only looks like one (IsIPv6 passes "beef")
  // fails here with the family's own message instead of reaching the system's resolver.
  static_cast<void>(platform::SocketAddress::FromText(FMappedHost, FMappedPort, family));
  // No time limit of our own: as long as the system's TCP connect takes.
  Connection target =
      platform::ConnectOutbound(FMappedHost, FMappedPort, family, std::nullopt, context.Group());
  if (FTls) {
    // Part of the connect: every byte towards the target is encrypted from the first.
    target.StartTls(*FTls, std::nullopt);
  }
  return target;
}

void TIdMappedPortTCP::DoConnect(ServerContext& context) {
  try {
    if (FOnConnect) {
      FOnConnect(context);
    }
    // The item closes a client it refuses before this thread runs: connect nothing for it.
    if (context.IsSocketClosed()) {
      throw platform::EConnClosedGracefully();
    }
    context.Data() = std::make_shared<Connection>(ConnectTarget(context));
  } catch (const std::exception& failure) {
    // Reported now and, after the disconnect event, once more by the server.
    DoException(context, failure);
    context.Client().Close();
    throw;
  }
}

bool TIdMappedPortTCP::DoExecute(ServerContext& context) {
  Connection& client = context.Client();
  Connection* target = OutboundOf(context);
  const std::int32_t buffer = FBufferSize > 0 ? FBufferSize : kFallbackBufferSize;
  const platform::RelayEnd end = platform::Relay(
      client, *target, platform::RelayChunks{kClientChunk, static_cast<std::size_t>(buffer)});
  if (end == platform::RelayEnd::kTargetClosed) {
    client.Close();
  }
  throw platform::EConnClosedGracefully();
}

void TIdMappedPortTCP::DoDisconnect(ServerContext& context) {
  // The target closes even when the event fails.
  struct CloseTarget {
    ServerContext& FContext;
    ~CloseTarget() {
      if (Connection* target = OutboundOf(FContext)) {
        target->Close();
      }
    }
  } close_target{context};
  if (FOnDisconnect) {
    FOnDisconnect(context);
  }
}

void TIdMappedPortTCP::DoException(ServerContext& context, const std::exception& failure) const {
  if (!FOnException) {
    return;
  }
  try {
    FOnException(context, failure);
  } catch (...) {
    // An event that fails while reporting a failure has nothing left to tell.
  }
}

}  // namespace wendlock::mapper

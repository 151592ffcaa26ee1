// TIdSocksServer: the per-connection driver over the pure handshake, CONNECT, BIND and the
// relay that joins a client with its target.
#include "proxy/socks_server.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/errors.h"
#include "platform/one_connection_listener.h"
#include "platform/outbound_connect.h"
#include "platform/relay.h"
#include "proxy/socks_errors.h"

namespace wendlock::proxy {
namespace {

using platform::Connection;
using platform::ServerContext;
using platform::SocketAddress;

[[nodiscard]] platform::IpVersion PlatformFamily(IpVersion family) {
  switch (family) {
    case IpVersion::kIPv4:
      return platform::IpVersion::kIPv4;
    case IpVersion::kIPv6:
      return platform::IpVersion::kIPv6;
  }
  return platform::IpVersion::kIPv4;
}

[[nodiscard]] IpVersion RequestFamily(platform::IpVersion family) {
  switch (family) {
    case platform::IpVersion::kIPv4:
      return IpVersion::kIPv4;
    case platform::IpVersion::kIPv6:
      return IpVersion::kIPv6;
  }
  return IpVersion::kIPv4;
}

// Writes a refusal or failure reply and closes the client. The reply is best effort: a client
// that is already gone must not replace the failure that is about to be raised.
void RefuseClient(Connection& client, const SocksBytes& reply) noexcept {
  if (!reply.empty()) {
    try {
      client.Write(reply);
    } catch (const std::exception&) {
      // The client went away; closing it is all that is left.
    }
  }
  client.Close();
}

// Feeds the handshake the next field it asks for. A NUL-terminated field (USERID, SOCKS4a
// host name) is read whole, bounded by the field limit, instead of byte by byte.
void FeedNext(Connection& client, SocksHandshake& handshake) {
  if (handshake.IsReadingNulField()) {
    std::string field = client.ReadUntil(0, kMaxNulFieldLength);
    field.push_back('\0');
    static_cast<void>(handshake.Feed(field));
    return;
  }
  static_cast<void>(handshake.Feed(client.ReadBytes(handshake.BytesWanted())));
}

// Whether the peer that connected to a BIND port may be joined with the client: the request
// named the host it expects the connection from, as SOCKS4 and RFC 1928 have the server
// check. A request that names no address (all zeros, or a host name) accepts any peer.
[[nodiscard]] bool VerifyBoundPeer(const SocksRequest& request, const SocketAddress& peer) {
  const SocksBytes expected = AddressToBytes(request.FHost, request.FIPVersion);
  const bool names_no_address =
      std::all_of(expected.begin(), expected.end(), [](std::uint8_t byte) { return byte == 0; });
  return names_no_address || expected == AddressToBytes(peer.IpText(), request.FIPVersion);
}

}  // namespace

TIdSocksServer::TIdSocksServer()
    : TcpServerFacade([this](ServerContext& context) { return DoExecute(context); }) {}

// The connection threads read this server's settings, so they end before the settings go.
TIdSocksServer::~TIdSocksServer() { Deactivate(); }

bool TIdSocksServer::DoExecute(ServerContext& context) {
  Connection& client = context.Client();
  try {
    const SocksRequest request = ReadRequest(context);
    const auto chunk = static_cast<std::size_t>(ClampChunkSize(FBufferSize));
    switch (request.FCommand) {
      case SocksCommand::kConnect:
        CommandConnect(context, request, chunk);
        break;
      case SocksCommand::kBind:
        CommandBind(context, request, chunk);
        break;
    }
  } catch (...) {
    // The client sees the end before the failure is reported.
    client.Close();
    throw;
  }
  return true;
}

SocksRequest TIdSocksServer::ReadRequest(ServerContext& context) {
  Connection& client = context.Client();
  client.SetDeadline(platform::DeadlineAfter(FTimeouts.FHandshake));
  const SocksSettings settings{FAllowSocks4, FAllowSocks5, FNeedsAuthentication};
  SocksHandshake handshake(settings, RequestFamily(context.GetBinding().FFamily));
  while (true) {
    switch (handshake.CurrentPhase()) {
      case SocksHandshake::Phase::kReading:
        if (handshake.HasReply()) {
          client.Write(handshake.TakeReply());
        }
        FeedNext(client, handshake);
        break;
      case SocksHandshake::Phase::kAuthenticating:
        handshake.Authenticate(DoAuthenticate(context, handshake.Username(), handshake.Password()));
        break;
      case SocksHandshake::Phase::kRefused:
        RefuseClient(client, handshake.TakeReply());
        ThrowRefusal(handshake.Refusal());
      case SocksHandshake::Phase::kRequested:
        if (handshake.HasReply()) {
          client.Write(handshake.TakeReply());
        }
        // The relay that follows has no time limit; CONNECT and BIND bring their own.
        client.SetDeadline(std::nullopt);
        return handshake.Request();
    }
  }
}

bool TIdSocksServer::DoAuthenticate(ServerContext& context, const std::string& username,
                                    const std::string& password) const {
  if (!FOnAuthenticate) {
    return false;
  }
  return FOnAuthenticate(context, username, password);
}

void TIdSocksServer::CommandConnect(ServerContext& context, const SocksRequest& request,
                                    std::size_t chunk) {
  Connection& client = context.Client();
  std::optional<Connection> target;
  try {
    target.emplace(platform::ConnectOutbound(request.FHost, request.FPort,
                                             PlatformFamily(request.FIPVersion), FTimeouts.FConnect,
                                             context.Group()));
  } catch (const std::exception&) {
    RefuseClient(client, FailureReply(request.FSocksVersion, request.FIPVersion,
                                      SocksCommandFailure::kConnectFailed));
    throw;
  }
  const SocketAddress local = target->LocalAddress();
  client.Write(
      SuccessReply(request.FSocksVersion, request.FIPVersion, local.IpText(), local.Port()));
  // Either side closing ends the relay quietly; only failures raise.
  static_cast<void>(platform::Relay(client, *target, chunk));
  target->Close();
  client.Close();
}

void TIdSocksServer::CommandBind(ServerContext& context, const SocksRequest& request,
                                 std::size_t chunk) {
  Connection& client = context.Client();
  const auto refuse = [&](SocksCommandFailure failure) {
    RefuseClient(client, FailureReply(request.FSocksVersion, request.FIPVersion, failure));
  };
  // The listener joins the client's group, so a stop or refusal also ends the accept.
  std::optional<platform::OneConnectionListener> listener;
  try {
    listener.emplace(PlatformFamily(request.FIPVersion), "", 0, &context.Group());
  } catch (const std::exception&) {
    refuse(SocksCommandFailure::kBindFailed);
    throw;
  }
  const SocketAddress bound = listener->LocalAddress();
  client.Write(
      SuccessReply(request.FSocksVersion, request.FIPVersion, bound.IpText(), bound.Port()));
  std::optional<Connection> peer;
  SocketAddress peer_address;
  try {
    peer.emplace(listener->AcceptOne(FTimeouts.FAccept));
    peer_address = peer->PeerAddress();
  } catch (const std::exception&) {
    refuse(SocksCommandFailure::kAcceptFailed);
    throw;
  }
  if (!VerifyBoundPeer(request, peer_address)) {
    peer->Close();
    refuse(SocksCommandFailure::kPeerMismatch);
    throw EIdSocksSvrPeerMismatch();
  }
  client.Write(SuccessReply(request.FSocksVersion, request.FIPVersion, peer_address.IpText(),
                            peer_address.Port()));
  static_cast<void>(platform::Relay(client, *peer, chunk));
  peer->Close();
  client.Close();
}

}  // namespace wendlock::proxy

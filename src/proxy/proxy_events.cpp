// TProxyServer's connection events: the access check, TLS detection, Basic and SOCKS
// authentication, the five counters and the item's connection lines. The protocols and their
// replies are the servers' own (socks_server.h, http_proxy_server.h).
#include <optional>
#include <string_view>

#include "core/access_decision.h"
#include "core/event_log.h"
#include "core/password_hash.h"
#include "platform/errors.h"
#include "platform/tls_detection.h"
#include "proxy/http_replies.h"
#include "proxy/proxy_authorization.h"
#include "proxy/proxy_server.h"

namespace wendlock::proxy {

void TProxyServer::BothServerCreated(platform::ServerContext& context) {
  if (core::HaveAccess(FHost.Get(), context.PeerIp(), FPort.Get(), context.PeerPort())) {
    return;
  }
  FDeny.Set(context.ClientText());
  core::LogLine(LinePrefix() + "Denied: " + context.ClientText(), false, false);
  // The connection's thread still runs, finds the socket closed and ends without a request.
  context.CloseSocket();
  FCounters.FDropTot.Increment();
}

void TProxyServer::BothServerSecure(platform::ServerContext& context) {
  // Installed only while FIOSSL holds the item's certificate.
  static_cast<void>(platform::AcceptTlsIfOffered(context.Client(), *FIOSSL));
}

void TProxyServer::CountConnection(const platform::ServerContext& context, bool https) {
  FCounters.FOnNow.Increment();
  FCounters.FOnTot.Increment();
  core::LogLine(LinePrefix() + "Connected: " + context.ClientText(), https, false);
}

void TProxyServer::EndConnection(const platform::ServerContext& context, bool https) {
  // A stopping item neither counts nor logs; DoStop resets the counters after every thread.
  if (!FRunning.Get()) {
    return;
  }
  FCounters.FOnNow.Decrement();
  if (!IsLastDenied(context)) {
    core::LogLine(LinePrefix() + "Disconnected: " + context.ClientText(), https, false);
  }
}

void TProxyServer::ReportException(const platform::ServerContext& context,
                                   const std::exception& failure) {
  if (!FRunning.Get() || IsLastDenied(context)) {
    return;
  }
  // A message may carry bytes a client chose (a host name), so it is escaped like them.
  core::LogLine(
      LinePrefix() + "Exception: " + core::EscapeClientText(core::CleanMessage(failure.what())),
      false, true);
}

bool TProxyServer::IsLastDenied(const platform::ServerContext& context) const {
  return !FDeny.IsEmpty() && FDeny.Equals(context.ClientText());
}

void TProxyServer::HTTPServerConnect(platform::ServerContext& context) {
  CountConnection(context, true);
}

void TProxyServer::HTTPServerCommand(TIdHTTPProxyServerContext& context) {
  const std::string user = FUser.Get();
  const std::string pass = FPass.Get();
  const std::string accepted = LinePrefix() + "Authenticated: " + context.ClientText();
  if (user.empty() || pass.empty()) {
    core::LogLine(accepted, true, false);
    return;
  }
  const std::optional<BasicCredentials> credentials = DecodeProxyAuthorization(context.Headers());
  if (credentials && credentials->NamesUser(user) &&
      core::CheckPassword(user, credentials->FPassword, pass)) {
    core::LogLine(accepted, true, false);
    return;
  }
  try {
    context.Client().Write(kProxyAuthenticationRequiredReply);
  } catch (const platform::EError&) {
    // The client is gone; the refusal still closes, logs and counts.
  }
  context.CloseSocket();
  // The given user name, never the password or the header's value.
  const std::string given = credentials ? core::EscapeClientText(credentials->FUser) : "<none>";
  core::LogLine(LinePrefix() + "Authentication failed: " + context.ClientText() + " @ " + given,
                false, false);
  FCounters.FDropTot.Increment();
}

void TProxyServer::HTTPServerInDataCount(std::int64_t size) { FCounters.AddTraffic(size); }

void TProxyServer::HTTPServerDisconnect(platform::ServerContext& context) {
  EndConnection(context, true);
}

void TProxyServer::HTTPServerException(platform::ServerContext& context,
                                       const std::exception& failure) {
  ReportException(context, failure);
}

void TProxyServer::SocksServerConnect(platform::ServerContext& context) {
  context.Client().SetWriteNotification([this](std::size_t count) { SocksServerWork(count); });
  CountConnection(context, false);
}

bool TProxyServer::SocksServerAuthenticate(platform::ServerContext& context,
                                           const std::string& username,
                                           const std::string& password) {
  if (!FSock.NeedsAuthentication()) {
    return true;
  }
  if (username == FUser.Get() && core::CheckPassword(username, password, FPass.Get())) {
    core::LogLine(LinePrefix() + "Authenticated: " + context.ClientText(), false, false);
    return true;
  }
  core::LogLine(LinePrefix() + "Authentication failed: " + context.ClientText() + " @ " +
                    core::EscapeClientText(username),
                false, false);
  FCounters.FDropTot.Increment();
  return false;
}

void TProxyServer::SocksServerWork(std::size_t count) {
  FCounters.AddTraffic(static_cast<std::int64_t>(count));
}

void TProxyServer::SocksServerDisconnect(platform::ServerContext& context) {
  context.Client().SetWriteNotification(nullptr);
  EndConnection(context, false);
}

void TProxyServer::SocksServerException(platform::ServerContext& context,
                                        const std::exception& failure) {
  ReportException(context, failure);
}

}  // namespace wendlock::proxy

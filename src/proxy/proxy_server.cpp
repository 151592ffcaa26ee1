// TProxyServer's life cycle. The listening servers are not part of this build yet: a start
// reports that plainly and leaves the item stopped.
#include "proxy/proxy_server.h"

#include "core/event_log.h"

namespace wendlock::proxy {

TProxyServer::TProxyServer() = default;

TProxyServer::~TProxyServer() { DoStop(); }

bool TProxyServer::DoStart() {
  if (FRunning.Get()) {
    return true;
  }
  core::LogLine("[" + FName.Get() + "] Listening failed: proxy service not available in this build",
                false, false);
  return false;
}

void TProxyServer::DoStop() {
  if (!FRunning.Get()) {
    return;
  }
  FRunning.Set(false);
  DoDrop();
  FOnNow.Set(0);
  FOnTot.Set(0);
  FDropTot.Set(0);
  FTrafNow.Set(0);
  FTrafTot.Set(0);
  FDeny.Set("");
  core::LogLine("[" + FName.Get() + "] Stopped", false, false);
}

void TProxyServer::DoDrop() {}

void TProxyServer::SetSecure() {}

}  // namespace wendlock::proxy

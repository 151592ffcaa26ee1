// TProxyServer: one configured proxy item (an HTTP forward proxy or a SOCKS 4/4a/5 server on
// one address and port), its configuration fields, counters, start and stop.
// Created, started, stopped and destroyed on the main thread only; the fields are holders
// because the item's listener and connection threads read them.
#pragma once

#include "platform/value_holders.h"

namespace wendlock::proxy {

class TProxyServer final {
 public:
  TProxyServer();
  ~TProxyServer();
  TProxyServer(const TProxyServer&) = delete;
  TProxyServer& operator=(const TProxyServer&) = delete;

  // Binds and activates the selected server; true when the item runs afterwards. Main thread.
  bool DoStart();
  // Stops a running item: closes every client, waits for their threads, resets the counters.
  // Main thread.
  void DoStop();

  // Client text of the last client the access check refused since creation or the last stop.
  platform::SafeString FDeny;
  platform::SafeString FName;
  platform::SafeString FHost;
  platform::SafeString FUser;
  // The stored password hash, never a clear password; empty when none is set.
  platform::SafeString FPass;
  platform::SafeInt32 FPort;
  platform::SafeInt32 FQueue;
  platform::SafeInt32 FLimit;
  platform::SafeInt32 FWait;
  platform::SafeInt32 FBuffer;
  platform::SafeInt32 FSecure;
  platform::Counter64 FOnNow;
  platform::Counter64 FOnTot;
  platform::Counter64 FDropTot;
  platform::Counter64 FTrafNow;
  platform::Counter64 FTrafTot;
  platform::SafeBool FRunning;
  platform::SafeBool FIsEnable;
  platform::SafeBool FIsFive;
  platform::SafeBool FIsFour;
  platform::SafeBool FIsHTTP;

 private:
  void DoDrop();
  void SetSecure();
};

}  // namespace wendlock::proxy

// TPortMapper: one configured port mapping (TCP, UDP or both from one local address and port
// to one target), its configuration fields, counters, start and stop.
// Created, started, stopped and destroyed on the main thread only; the fields are holders
// because the item's listener, connection and UDP threads read them.
#pragma once

#include "platform/value_holders.h"

namespace wendlock::mapper {

class TPortMapper final {
 public:
  TPortMapper();
  ~TPortMapper();
  TPortMapper(const TPortMapper&) = delete;
  TPortMapper& operator=(const TPortMapper&) = delete;

  // True when the item runs afterwards. Main thread.
  bool DoStart();
  // Stops a running item and resets its counters. Main thread.
  void DoStop();

  platform::SafeString FDeny;
  platform::SafeString FName;
  platform::SafeString FOwnHost;
  // Target address; taken from the domain resolver at start when FDomain is set.
  platform::SafeString FMapHost;
  // Name of the domain resolver that supplies the target address; empty for a fixed address.
  platform::SafeString FDomain;
  platform::SafeInt32 FOwnPort;
  platform::SafeInt32 FMapPort;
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
  platform::SafeBool FIsTCP;
  platform::SafeBool FIsUDP;
};

}  // namespace wendlock::mapper

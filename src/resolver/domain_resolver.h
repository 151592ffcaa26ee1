// TDomainResolver: keeps the current IPv4 or IPv6 address of one domain name. Its name is the
// domain. Created, looked up, stopped and destroyed on the main thread; FHost and FLast are
// holders because listener threads read them for access decisions.
#pragma once

#include "platform/value_holders.h"

namespace wendlock::resolver {

class TDomainResolver final {
 public:
  TDomainResolver();
  ~TDomainResolver();
  TDomainResolver(const TDomainResolver&) = delete;
  TDomainResolver& operator=(const TDomainResolver&) = delete;

  // One synchronous lookup. Main thread.
  void DoStart();
  // Forgets the address and the time of the last lookup. Main thread.
  void DoStop();

  // The domain, in lower case; also the item's name.
  platform::SafeString FName;
  // Address of the last successful lookup; empty before the first and after DoStop.
  platform::SafeString FHost;
  platform::SafeInt32 FWait;
  platform::SafeBool FIsEnable;
  platform::SafeBool FIsFour;
  // Moment of the last lookup (moved forward by a random 0 to 59 s); the epoch before it.
  platform::SafeDateTime FLast;
};

}  // namespace wendlock::resolver

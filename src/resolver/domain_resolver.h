// TDomainResolver: keeps the current IPv4 or IPv6 address of one domain name. Its name is the
// domain. Created, looked up, stopped and destroyed on the main thread; its fields are holders
// because listener and UDP receiving threads read FName, FIsEnable and FHost for access
// decisions while a lookup may change FHost. FLast is read by the main loop alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/value_holders.h"

namespace wendlock::resolver {

class TDomainResolver final {
 public:
  TDomainResolver();
  ~TDomainResolver();
  TDomainResolver(const TDomainResolver&) = delete;
  TDomainResolver& operator=(const TDomainResolver&) = delete;

  // One synchronous lookup of FName at the configured DNS server (a random public one for
  // "0.0.0.0" and "::"), waiting up to FWait seconds. A new address is logged, stored and
  // handed to the new-address handler; a failure is logged and the address kept. Never throws
  // for what the network or the handler does. Main thread.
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

 private:
  // The steps of a lookup that may fail: query, choice of the address, hand-over.
  void Resolve(const std::string& server);
  void Log(const std::string& text, bool error) const;
};

// What a resolver does with a new address of its domain (`first` when it had none before):
// the layer that holds the items sets the hand-over to the port mapper that names the domain.
// Without a handler the address is only stored. What the handler throws is logged by DoStart.
using NewAddressHandler =
    std::function<void(const std::string& domain, const std::string& address, bool first)>;
// Main thread, while no lookup runs.
void SetNewAddressHandler(NewAddressHandler handler);

// The port every lookup goes to: 53. Tests point it at a responder of their own, which need
// not bind port 53. Main thread.
void SetDnsPortForTesting(std::uint16_t port);

}  // namespace wendlock::resolver

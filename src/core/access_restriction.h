// TAccessRestriction: one allow-or-deny rule on an item's configured host and port and a
// client's address and source port. Filled on the main thread; read by listener and UDP
// threads through its holders.
#pragma once

#include "platform/value_holders.h"

namespace wendlock::core {

class TAccessRestriction final {
 public:
  TAccessRestriction() = default;
  TAccessRestriction(const TAccessRestriction&) = delete;
  TAccessRestriction& operator=(const TAccessRestriction&) = delete;

  platform::SafeString FName;
  // Configured host of the item the rule applies to; "0.0.0.0" or "::" means any item.
  platform::SafeString FOwnHost;
  // Client the rule applies to: a wildcard, an address literal, or a domain resolver's name.
  platform::SafeString FRemHost;
  // 0 means any port.
  platform::SafeInt32 FOwnPort;
  platform::SafeInt32 FRemPort;
  platform::SafeBool FIsEnable;
  platform::SafeBool FIsAllow;
};

}  // namespace wendlock::core

// The fields that both serving items, proxy servers and port mappers, keep beside their own:
// name, listen queue, connection limit, wait, buffer, TLS level, enable and running flags, the
// counters and the last refused client.
#pragma once

#include "core/item_counters.h"
#include "platform/value_holders.h"

namespace wendlock::core {

// Set on the main thread while the item is stopped; read by its listener and connection
// threads, hence holders. What a field means for one kind is said in that kind's header.
struct ServerItemFields {
  // Client text of the last client the access check refused since creation or the last stop.
  platform::SafeString FDeny;
  platform::SafeString FName;
  platform::SafeInt32 FQueue;
  platform::SafeInt32 FLimit;
  // Kept, saved and listed; neither service uses it.
  platform::SafeInt32 FWait;
  platform::SafeInt32 FBuffer;
  // 0 or less plain; 1 to 4 TLS with minimum version 1.0 to 1.3; above 4 the TLS layer's
  // default minimum.
  platform::SafeInt32 FSecure;
  ItemCounters FCounters;
  platform::SafeBool FRunning;
  platform::SafeBool FIsEnable;
};

}  // namespace wendlock::core

// The five counters every serving item keeps (connections now and in total, refused clients,
// traffic since the last title and in total), with their reset and traffic add.
#pragma once

#include <cstdint>

#include "platform/value_holders.h"

namespace wendlock::core {

// Changed by the item's listener and connection threads, read and reset by the main thread.
struct ItemCounters {
  platform::Counter64 FOnNow;
  platform::Counter64 FOnTot;
  platform::Counter64 FDropTot;
  platform::Counter64 FTrafNow;
  platform::Counter64 FTrafTot;

  // All five to 0, in the order above. Call it once every thread that counts has ended.
  void Reset();
  // Both traffic counters see every amount.
  void AddTraffic(std::int64_t bytes);
};

}  // namespace wendlock::core

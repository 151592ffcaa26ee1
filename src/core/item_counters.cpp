// The item counters' reset and traffic add.
#include "core/item_counters.h"

namespace wendlock::core {

void ItemCounters::Reset() {
  FOnNow.Set(0);
  FOnTot.Set(0);
  FDropTot.Set(0);
  FTrafNow.Set(0);
  FTrafTot.Set(0);
}

void ItemCounters::AddTraffic(std::int64_t bytes) {
  FTrafTot.Add(bytes);
  FTrafNow.Add(bytes);
}

}  // namespace wendlock::core

// TPortMapper's life cycle. The relay servers are not part of this build yet: a start reports
// that plainly and leaves the item stopped.
#include "mapper/port_mapper.h"

#include "core/event_log.h"

namespace wendlock::mapper {

TPortMapper::TPortMapper() = default;

TPortMapper::~TPortMapper() { DoStop(); }

bool TPortMapper::DoStart() {
  if (FRunning.Get()) {
    return true;
  }
  core::LogLine("[" + FName.Get() + "] Listen failed: port mapping not available in this build",
                false, false);
  return false;
}

void TPortMapper::DoStop() {
  if (!FRunning.Get()) {
    return;
  }
  FRunning.Set(false);
  FOnNow.Set(0);
  FOnTot.Set(0);
  FDropTot.Set(0);
  FTrafNow.Set(0);
  FTrafTot.Set(0);
  FDeny.Set("");
  core::LogLine("[" + FName.Get() + "] Stopped", false, false);
}

}  // namespace wendlock::mapper

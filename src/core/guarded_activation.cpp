// ActivateGuarded: the layer's failure turned into the item's listen-failure line.
#include "core/guarded_activation.h"

#include "core/event_log.h"
#include "platform/errors.h"

namespace wendlock::core {

bool ActivateGuarded(const std::string& failure_prefix, const std::function<void()>& activate) {
  try {
    activate();
  } catch (const platform::EError& failure) {
    LogLine(failure_prefix + failure.what(), false, false);
    return false;
  }
  return true;
}

}  // namespace wendlock::core

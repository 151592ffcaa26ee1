// The core's process-wide state: the one CoreGlobals instance.
#include "core/globals.h"

namespace wendlock::core {

CoreGlobals& Core() {
  // Made on first use, so nothing is built during static initialisation.
  static CoreGlobals globals;
  return globals;
}

}  // namespace wendlock::core

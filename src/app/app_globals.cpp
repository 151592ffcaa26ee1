// The app layer's process-wide state: the running flag and the one AppGlobals instance.
#include "app/app_globals.h"

namespace wendlock::app {

constinit std::atomic<bool> FRunning{false};

AppGlobals& App() {
  // Made on first use, so nothing is built during static initialisation.
  static AppGlobals globals;
  return globals;
}

}  // namespace wendlock::app

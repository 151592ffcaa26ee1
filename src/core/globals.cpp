// Placeholder; replaced by the real implementation.
#include "core/globals.h"

namespace wendlock::core {
constinit std::atomic<bool> FRunning{false};
CoreGlobals& Core() { static CoreGlobals globals; return globals; }
}

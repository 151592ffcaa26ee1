// Placeholder; replaced by the real implementation.
#include "core/main_loop.h"

namespace wendlock::core {
// Start-up reports success without preparing anything, and the loop returns at once instead of
// blocking, so a caller runs straight on.
bool InitVorn() { return true; }
void RunMainLoop() {}
void RunTick() {}
void SaveAndClose(bool) {}
void HandleSignals(int) {}
void InstallSignalHandlers() {}
void SetWndTitle(std::string_view) {}
void ResetWndIcon() {}
std::string StatisticsTitle(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return ""; }
}

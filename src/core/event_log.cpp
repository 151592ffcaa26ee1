// Placeholder; replaced by the real implementation.
#include "core/event_log.h"

namespace wendlock::core {
void LogLine(std::string_view, bool, bool) {}
void ShowError(std::string_view) {}
bool HaveLog() { return false; }
void CloseLog() {}
void WriteConsoleRaw(std::string_view) {}
std::string CleanMessage(std::string_view m) { return std::string(m); }
std::string EscapeClientText(std::string_view t) { return std::string(t); }
}

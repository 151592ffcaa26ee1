// Placeholder; replaced by the real implementation.
#include "platform/date_time.h"

namespace wendlock::platform {
DateTime Now() { return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()); }
std::int64_t AbsMillisecondsBetween(DateTime a, DateTime b) { auto d = (a - b).count(); return d < 0 ? -d : d; }
std::string FormatDateTime(std::string_view, DateTime) { return ""; }
}

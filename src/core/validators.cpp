// Placeholder; replaced by the real implementation.
#include "core/validators.h"

namespace wendlock::core {
bool IsIPv4(std::string_view) { return false; }
bool IsIPv6(std::string_view) { return false; }
bool IsIPv46(std::string_view) { return false; }
bool IsZeroIPv46(std::string_view) { return false; }
bool IsPortRange(std::string_view, bool) { return false; }
}

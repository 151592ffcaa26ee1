// Loose shape tests for addresses and ports; pure, any thread.
#pragma once

#include <string_view>

namespace wendlock::core {

// Four dot-separated runs of one to three digits (no range check).
[[nodiscard]] bool IsIPv4(std::string_view text);
// Two to 39 characters, each a hexadecimal digit or a colon.
[[nodiscard]] bool IsIPv6(std::string_view text);
[[nodiscard]] bool IsIPv46(std::string_view text);
// Exactly "0.0.0.0" or "::".
[[nodiscard]] bool IsZeroIPv46(std::string_view text);
// An integer text from 1 (or 0 when `allow_zero`) to 65535.
[[nodiscard]] bool IsPortRange(std::string_view text, bool allow_zero);

}  // namespace wendlock::core

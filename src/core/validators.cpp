// The address and port shape tests. The two address patterns are compiled once, on first use,
// caseless in UTF mode with newline ANY, so "$" also matches before one final newline.
#include "core/validators.h"

#include "platform/regex.h"
#include "platform/text.h"

namespace wendlock::core {
namespace {

constexpr const char* kIPv4Pattern = R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)";
constexpr const char* kIPv6Pattern = R"(^[0-9a-f\:]{2,39}$)";
constexpr std::int32_t kMaxPort = 65535;

// Function-local statics: compiled on first use (thread-safe), never during static start-up.
const platform::Regex& IPv4Pattern() {
  static const platform::Regex pattern(kIPv4Pattern, {.caseless = true});
  return pattern;
}

const platform::Regex& IPv6Pattern() {
  static const platform::Regex pattern(kIPv6Pattern, {.caseless = true});
  return pattern;
}

}  // namespace

bool IsIPv4(std::string_view text) { return IPv4Pattern().Matches(text); }

bool IsIPv6(std::string_view text) { return IPv6Pattern().Matches(text); }

bool IsIPv46(std::string_view text) { return IsIPv4(text) || IsIPv6(text); }

bool IsZeroIPv46(std::string_view text) { return text == "0.0.0.0" || text == "::"; }

bool IsPortRange(std::string_view text, bool allow_zero) {
  const std::int32_t value = platform::IntegerOr(text, -1);
  const std::int32_t lowest = allow_zero ? 0 : 1;
  return value >= lowest && value <= kMaxPort;
}

}  // namespace wendlock::core

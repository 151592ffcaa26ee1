// Placeholder; replaced by the real implementation.
#include "platform/regex.h"

namespace wendlock::platform {
struct Regex::Code {};
Regex::Regex(std::string_view, Options) {}
Regex::~Regex() = default;
bool Regex::Matches(std::string_view) const { return false; }
std::optional<std::map<std::string, std::string>> Regex::MatchNamed(std::string_view) const { return std::nullopt; }
}

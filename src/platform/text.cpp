// Placeholder; replaced by the real implementation.
#include "platform/text.h"

namespace wendlock::platform {
std::optional<std::int32_t> ParseIntegerText(std::string_view) { return std::nullopt; }
std::int32_t IntegerOr(std::string_view, std::int32_t f) { return f; }
bool BooleanOr(std::string_view, bool f) { return f; }
std::string Trim(std::string_view t) { return std::string(t); }
std::string LowerCase(std::string_view t) { return std::string(t); }
bool ContainsCaseless(std::string_view, std::string_view) { return false; }
}

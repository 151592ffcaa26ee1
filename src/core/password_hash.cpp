// Placeholder; replaced by the real implementation.
#include "core/password_hash.h"

namespace wendlock::core {
std::string MakePasswordHash(std::string_view) { return ""; }
bool IsPasswordHash(std::string_view) { return false; }
bool CheckPassword(std::string_view, std::string_view, std::string_view) { return false; }
}

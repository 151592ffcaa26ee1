// Placeholder; replaced by the real implementation.
#include "core/access_decision.h"

namespace wendlock::core {
bool HaveAccess(const std::string&, const std::string&, std::int32_t, std::int32_t) { return true; }
bool AccessDomainHost(const std::string&, const std::string&) { return false; }
}

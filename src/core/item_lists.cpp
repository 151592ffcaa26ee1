// Placeholder; replaced by the real implementation.
#include "core/item_lists.h"

namespace wendlock::core {
// The four lookups give -1 for every name, while both tests give false, which means no conflict in
// one and a refused name in the other.
std::int32_t GetProxyServer(std::string_view) { return -1; }
std::int32_t GetPortMapper(std::string_view) { return -1; }
std::int32_t GetDomainResolver(std::string_view) { return -1; }
std::int32_t GetAccessRestriction(std::string_view) { return -1; }
bool HasConflict(const ConflictProbe&) { return false; }
bool PassesNameTests(ItemKind, std::string_view) { return false; }
}

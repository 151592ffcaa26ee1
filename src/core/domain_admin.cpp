// Placeholder; replaced by the real implementation.
#include "core/administration.h"

namespace wendlock::core {
// Arguments are unnamed and unread, so the results are fixed: false, -1 or an empty text.
bool CheckDomainResolver(Text) { return false; }
std::int32_t NewDomainResolver(Text, Text, Text, Text) { return -1; }
bool EditDomainResolver(Text, Text, Text, Text, Text) { return false; }
std::string ShowDomainResolver(Text) { return ""; }
}

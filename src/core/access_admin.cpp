// Placeholder; replaced by the real implementation.
#include "core/administration.h"

namespace wendlock::core {
// Each function ignores its texts and returns a constant, false, -1 or an empty string, so no rule
// is ever touched.
bool CheckAccessRestriction(Text, Text, Text, Text, Text) { return false; }
std::int32_t NewAccessRestriction(Text, Text, Text, Text, Text, Text, Text) { return -1; }
bool EditAccessRestriction(Text, Text, Text, Text, Text, Text, Text, Text) { return false; }
std::string ShowAccessRestriction(Text) { return ""; }
}

// Placeholder; replaced by the real implementation.
#include "core/administration.h"

namespace wendlock::core {
// No state is read or changed: check and edit give false, creation gives -1, and the text is empty
// whatever is passed.
bool CheckPortMapper(Text, Text, Text, Text, Text) { return false; }
std::int32_t NewPortMapper(Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text) { return -1; }
bool EditPortMapper(Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text) { return false; }
std::string ShowPortMapper(Text) { return ""; }
}

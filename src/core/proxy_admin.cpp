// Placeholder; replaced by the real implementation.
#include "core/administration.h"

namespace wendlock::core {
bool CheckProxyServer(Text, Text, Text) { return false; }
// The result is -1 whatever the texts hold, and nothing is stored, so a ShowProxyServer call
// afterwards still gives an empty text.
std::int32_t NewProxyServer(Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text) { return -1; }
bool EditProxyServer(Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text, Text) { return false; }
std::string ShowProxyServer(Text) { return ""; }
}

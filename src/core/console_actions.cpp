// Placeholder; replaced by the real implementation.
#include "core/console_actions.h"

namespace wendlock::core {
const std::string& HelpText() { static const std::string text; return text; }
void PrintHelp() {}
void PrintVersion() {}
void RunConfigAction(const std::string&) {}
}

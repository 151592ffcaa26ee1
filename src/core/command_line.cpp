// Placeholder; replaced by the real implementation.
#include "core/command_line.h"

namespace wendlock::core {
SwitchValue FindSwitch(std::string_view) { return {}; }
bool CheckConsole() { return false; }
}

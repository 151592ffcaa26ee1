// Placeholder; replaced by the real implementation.
#include "core/item_actions.h"

namespace wendlock::core {
void RunNewAction(const std::string&, OptionTexts) {}
void RunEditAction(const std::string&, OptionTexts) {}
}

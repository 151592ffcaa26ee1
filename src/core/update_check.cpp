// Placeholder until the update check lands: nothing is fetched.
#include "core/update_check.h"

namespace wendlock::core {

void CheckUpdate() {}

}  // namespace wendlock::core

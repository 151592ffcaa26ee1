// The guarded start of an item's listening side: a failure of the layer becomes the item's
// one listen-failure line instead of an error that ends the start.
#pragma once

#include <functional>
#include <string>

namespace wendlock::core {

// Runs `activate`; when it throws platform::EError, logs failure_prefix + what() (both flags
// false) and returns false. e.g. ActivateGuarded("[web] Listening failed: ", ...). Other
// exceptions pass. Clearing bindings and the like after a failure stays with the caller.
// Main thread.
[[nodiscard]] bool ActivateGuarded(const std::string& failure_prefix,
                                   const std::function<void()>& activate);

}  // namespace wendlock::core

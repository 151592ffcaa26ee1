// The command-line dispatcher: one action per run, the switch reader and the list, delete and
// start actions. Main thread.
#pragma once

#include <string>
#include <string_view>

namespace wendlock::app {

struct SwitchValue {
  bool found = false;
  std::string value;
};

// Finds the switch `name` among the parameters App().FParams: the first parameter that starts
// with "-" followed by `name` (letters A to Z caseless) counts. Its value is the rest of the
// parameter after one optional ":", or, when the parameter is exactly the switch, the next
// parameter unless that begins with "-".
[[nodiscard]] SwitchValue FindSwitch(std::string_view name);

// Runs the action of the command line; true only after a successful start action. Exceptions
// of what it calls pass through to the caller.
[[nodiscard]] bool CheckConsole();

}  // namespace wendlock::app

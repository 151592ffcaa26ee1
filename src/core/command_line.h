// The command-line dispatcher: one action per run, the switch reader and the list, delete and
// start actions. Main thread.
#pragma once

#include <string>
#include <string_view>

namespace wendlock::core {

struct SwitchValue {
  bool found = false;
  std::string value;
};

// Finds the switch `name` (prefix match, letters A to Z caseless) among the parameters.
[[nodiscard]] SwitchValue FindSwitch(std::string_view name);

// Runs the action of the command line; true only after a successful start action.
bool CheckConsole();

}  // namespace wendlock::core

// The help text, the version line and the -config action.
// Main thread.
#pragma once

#include <string>

namespace wendlock::core {

[[nodiscard]] const std::string& HelpText();
void PrintHelp();
void PrintVersion();
// `word` is the value of -config; runs after the settings file was loaded.
void RunConfigAction(const std::string& word);

}  // namespace wendlock::core

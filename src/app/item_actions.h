// The -new and -edit actions: test the operator's options, call the kind's administration,
// print the result and save. What each kind demands and fills is its description's
// (item_descriptions.h). Main thread.
#pragma once

#include <string>

#include "app/item_description.h"

namespace wendlock::app {

// `type` is the trimmed, lower-cased type word.
void RunNewAction(const std::string& type, OptionTexts options);
void RunEditAction(const std::string& type, OptionTexts options);

}  // namespace wendlock::app

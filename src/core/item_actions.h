// The -new and -edit actions: test the operator's options, call the kind's administration,
// print the result and save. Main thread.
#pragma once

#include <string>

namespace wendlock::core {

// The fifteen normalised option texts of the command line.
struct OptionTexts {
  std::string name, host, port, prot, remhost, remport, user, pass, secure, buffer, queue,
      limit, wait, enable, allow;
};

// `type` is the trimmed, lower-cased type word.
void RunNewAction(const std::string& type, OptionTexts options);
void RunEditAction(const std::string& type, OptionTexts options);

}  // namespace wendlock::core

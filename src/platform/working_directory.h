// The process's working directory as a path text, with the system's reason for a failure
// turned into EInOutError.
#pragma once

#include <string>

namespace wendlock::platform {

// The absolute path of the working directory, however long. Throws EInOutError "Cannot read
// the working directory: " + the reason when the system gives none. Any thread.
[[nodiscard]] std::string WorkingDirectory();

}  // namespace wendlock::platform

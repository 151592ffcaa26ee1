// Reading a whole file at once, with the system's reasons turned into EInOutError, so that
// nobody above this layer reads errno for a file; writing it is atomic_file.h's.
#pragma once

#include <optional>
#include <string>

namespace wendlock::platform {

// The bytes of the file at `path` as they are, a symbolic link read through; nothing when no
// file is there: no such entry, a path through a non-directory, or a directory. Anything else
// that is not a regular file, and a file that cannot be opened or read, throws EInOutError:
// "Cannot open file: " or "Cannot read file: " + the reason + " - " + `path`. Any thread.
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace wendlock::platform

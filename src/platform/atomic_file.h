// Replacing a file atomically: the new content goes to a temporary file in the same directory,
// is flushed to disk and then renamed over the old name, so a reader never sees half a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace wendlock::platform {

// Writes `content` to `path`, replacing any file there in one rename. A new file gets `mode`
// exactly (not narrowed by the umask), so a secret written with 0600 is never readable by
// others, not even for a moment. The temporary file is removed on every failure.
// Throws EInOutError with the reason, " - " and `path`; the old file then stays as it was.
// Any thread, but two writers of one path at once leave the content of one of them.
void WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace wendlock::platform

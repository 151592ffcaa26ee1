// The daily look-up of the version file on the maker's update server.
// Main thread (the tick).
#pragma once

namespace wendlock::core {

// At most once per 1440 minutes: fetches the version file and logs a notice when it names a
// newer version. Every failure is silent.
void CheckUpdate();

}  // namespace wendlock::core

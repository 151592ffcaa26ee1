// The daily look-up of the version file on the maker's update server, and the reading of that
// file. Main thread (the tick).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https_client.h"
#include "platform/regex.h"

namespace wendlock::core {

// The version file's pattern: four runs of ASCII digits joined by dots, named VerA to VerD.
// InitVorn compiles it once into Core().FVerRex, with dot-all (UTF and newline ANY always),
// so "$" also matches before one newline sequence that ends the text.
inline constexpr const char* kVersionPattern =
    R"(^(?<VerA>[0-9]+)\.(?<VerB>[0-9]+)\.(?<VerC>[0-9]+)\.(?<VerD>[0-9]+)$)";

// Checks that are this many minutes apart or more (either direction of the clock) run.
inline constexpr long long kUpdateIntervalMinutes = 1440;

// At most once per kUpdateIntervalMinutes: moves Core().FUpdate to now, then fetches
// "/version.ver" from the update host and logs one notice when it names a newer version.
// Every failure of the request or of its content is silent; only an error of the log itself
// propagates. Main thread.
void CheckUpdate();

// The notice line for the body of a version file, or nothing when the body is too short,
// our own version, not matched by `ver_rex`, holds a number above 2147483647, or names a
// version that is not newer than ours. The body is quoted whole, as received. Any thread.
[[nodiscard]] std::optional<std::string> UpdateNotice(std::string_view body,
                                                      const platform::Regex& ver_rex);

// Where the check goes and how it reports, for tests that must never reach the real host.
struct UpdateCheckSeams {
  // Scheme, host and port, e.g. "https://127.0.0.1:4433"; "/version.ver" is appended.
  std::string base_url;
  // PEM file of the authorities to trust instead of the system's store.
  std::string ca_file;
  platform::HttpsTimeouts timeouts;
  // Receives the notice in place of LogLine(notice, false, false).
  std::function<void(std::string_view)> log;
};

// Tests only, main thread: route the check through `seams` until the reset.
void SetUpdateSourceForTests(UpdateCheckSeams seams);
void ResetUpdateSourceForTests();

}  // namespace wendlock::core

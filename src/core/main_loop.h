// Start-up, the polling loop with its one-second tick, signals and shutdown. Main thread,
// except HandleSignals, which runs in signal context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendlock::core {

// Prepares the globals: application path, random seed, version pattern, DNS server lists.
bool InitVorn();

// Runs the loop until a signal clears FRunning.
void RunMainLoop();

// One tick: update check, due re-resolutions, statistics title.
void RunTick();

// Stops every enabled item (proxies, mappers, resolvers), optionally saves, closes the log,
// frees every item.
void SaveAndClose(bool save);

// Clears FRunning on SIGTERM, SIGHUP, SIGINT and SIGQUIT; nothing else.
void HandleSignals(int sig);

// Installs HandleSignals for SIGTERM, SIGINT, SIGHUP and SIGQUIT, in that order.
void InstallSignalHandlers();

// Writes ESC "]2;" title BEL to standard output under the log lock.
void SetWndTitle(std::string_view title);

void ResetWndIcon();

// The statistics title of the five sums.
[[nodiscard]] std::string StatisticsTitle(std::int64_t on_now, std::int64_t on_tot,
                                          std::int64_t drop_tot, std::int64_t traf_now,
                                          std::int64_t traf_tot);

}  // namespace wendlock::core

// Start-up, the polling loop with its one-second tick, signals and shutdown. Main thread,
// except HandleSignals, which runs in signal context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/date_time.h"

namespace wendlock::app {

// Prepares the globals: application path, random seed, version pattern, DNS server lists.
// Also makes SIGPIPE harmless, so a client that closes its side never ends the process,
// raises the soft limit of open descriptors to the hard limit and bounds the malloc arenas.
// Throws EInOutError when the working directory cannot be read.
bool InitVorn();

// Runs the loop until a signal clears FRunning: polls every millisecond and runs a tick when
// at least 1000 ms lie between now and the last tick, in either direction of the clock.
void RunMainLoop();

// One tick: the memory a finished burst of connections left free goes back to the system,
// update check, due re-resolutions, statistics title.
void RunTick();

// True when a resolver whose last lookup was at `last` is due again: the whole seconds
// between the two moments, either way round, reach `interval_minutes` * 60. Never with an
// interval of 0 or less.
[[nodiscard]] bool IsLookupDue(platform::DateTime now, platform::DateTime last,
                               std::int32_t interval_minutes);

// The five counters summed over every enabled proxy server, then every enabled port mapper,
// running or not. Each item's FTrafNow is read and reset in one exchange.
struct StatisticsSums {
  std::int64_t on_now = 0;
  std::int64_t on_tot = 0;
  std::int64_t drop_tot = 0;
  std::int64_t traf_now = 0;
  std::int64_t traf_tot = 0;
};
[[nodiscard]] StatisticsSums SumStatistics();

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

}  // namespace wendlock::app

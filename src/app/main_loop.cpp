// Start-up of the core, the polling loop and its tick, the signal handler, the terminal title
// and the shutdown. Main thread; HandleSignals runs in signal context.
#include "app/main_loop.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "app/app_globals.h"
#include "app/item_descriptions.h"
#include "app/settings_file.h"
#include "core/byte_size.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "core/item_counters.h"
#include "core/update_check.h"
#include "platform/errors.h"
#include "platform/memory_release.h"
#include "platform/process_limits.h"
#include "platform/working_directory.h"

namespace wendlock::app {
namespace {

// FRunning is stored to from a signal handler. If std::atomic<bool> needed a lock, a signal
// arriving while the interrupted code held that lock would hang the process, so a platform without
// a lock-free one fails the build.
static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch a lock-free flag");

constexpr std::int64_t kTickMilliseconds = 1000;
// One million nanoseconds is 1 ms. The value goes into tv_nsec, which must stay below 1000000000
// or nanosleep returns at once with an error and the loop spins.
constexpr long kPollNanoseconds = 1000000;

// Public resolvers for the random choice when the configured server is a wildcard. The last
// two IPv6 entries are Quad9's.
constexpr std::array<const char*, 6> kPublicDNSv4 = {"1.1.1.1", "1.0.0.1",        "8.8.8.8",
                                                     "8.8.4.4", "208.67.222.222", "208.67.220.220"};
constexpr std::array<const char*, 6> kPublicDNSv6 = {"2606:4700:4700::1111", "2606:4700:4700::1001",
                                                     "2001:4860:4860::8888", "2001:4860:4860::8844",
                                                     "2620:fe::fe",          "2620:fe::9"};

// Calls `action` for every item of `list` whose FIsEnable is true, in list order; empty slots
// are skipped.
template <typename T, typename Action>
void ForEachEnabled(ItemList<T>& list, Action&& action) {
  for (const std::unique_ptr<T>& item : list) {
    if (item && item->FIsEnable.Get()) {
      action(*item);
    }
  }
}

template <typename T>
void AddCounters(ItemList<T>& list, StatisticsSums& sums) {
  ForEachEnabled(list, [&sums](T& item) {
    core::ItemCounters& counters = item.FCounters;
    sums.on_now += counters.FOnNow.Get();
    sums.on_tot += counters.FOnTot.Get();
    sums.drop_tot += counters.FDropTot.Get();
    // Reading and zeroing must be one step. With a separate read and reset, 20 bytes counted by a
    // connection between reading 500 and writing 0 would be lost.
    sums.traf_now += counters.FTrafNow.Exchange(0);
    sums.traf_tot += counters.FTrafTot.Get();
  });
}

template <typename T>
void DestroyAll(ItemList<T>& list) {
  for (std::unique_ptr<T>& item : list) {
    // Each item is destroyed while the list still has its full length and the item's own slot is
    // already null, so code that walks the list from a destructor needs only the usual null test.
    item.reset();
  }
  list.clear();
}

}  // namespace

bool InitVorn() {
  std::signal(SIGPIPE, SIG_IGN);
  static_cast<void>(platform::RaiseDescriptorLimit());
  platform::BoundAllocatorArenas();
  core::CoreGlobals& core = core::Core();
  const std::string directory = platform::WorkingDirectory();
  // FAppPath ends in exactly one added slash or the one it had: "/srv/app" becomes "/srv/app/",
  // while the root "/" stays "/".
  core.FAppPath = directory.ends_with('/') ? directory : directory + "/";
  std::srand(static_cast<unsigned>(platform::Now().time_since_epoch().count()));
  core.FVerRex = std::make_unique<platform::Regex>(core::kVersionPattern,
                                                   platform::Regex::Options{.dot_all = true});
  core.FDNSv4.assign(kPublicDNSv4.begin(), kPublicDNSv4.end());
  core.FDNSv6.assign(kPublicDNSv6.begin(), kPublicDNSv6.end());
  return true;
}

void RunMainLoop() {
  platform::DateTime last_tick = platform::Now();
  while (FRunning.load()) {
    // The distance is absolute because the clock can be set back. After a jump of one hour back it
    // is about 3600000 ms, so a tick runs at once and last_tick moves to the new time; a signed
    // difference would hold back the ticks for that hour.
    if (platform::AbsMillisecondsBetween(platform::Now(), last_tick) >= kTickMilliseconds) {
      // Taken before the tick, so the tick's own duration counts towards the next second. Missed
      // ticks are not made up: after one that took 3500 ms, a single tick follows at the next
      // poll.
      last_tick = platform::Now();
      RunTick();
    }
    // The one-millisecond poll of the loop; a signal may end the sleep early.
    const timespec pause{0, kPollNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

bool IsLookupDue(platform::DateTime now, platform::DateTime last, std::int32_t interval_minutes) {
  if (interval_minutes <= 0) {
    return false;
  }
  const std::int64_t seconds = platform::AbsMillisecondsBetween(now, last) / 1000;
  // Part seconds were dropped above, so with an interval of 5 minutes 299999 ms gives 299 and is
  // not due, while 300000 ms gives 300 and is. The product is 64-bit because intervals above
  // 35791394 minutes would overflow 32 bits.
  return seconds >= std::int64_t{interval_minutes} * 60;
}

void RunTick() {
  core::CoreGlobals& core = core::Core();
  AppGlobals& app = App();
  static_cast<void>(platform::ReleaseMemoryAfterBurst());
  if (core.FConfUpdate) {
    core::CheckUpdate();
  }
  if (core.FConfDNSInt > 0) {
    ForEachEnabled(app.FDomainList, [&core](TDomainResolver& resolver) {
      // The clock is read again for each resolver, so time spent in an earlier DoStart counts for
      // the later ones.
      if (IsLookupDue(platform::Now(), resolver.FLast.Get(), core.FConfDNSInt)) {
        resolver.DoStart();
      }
    });
  }
  if (core.FConfStats) {
    // Summing empties every enabled item's FTrafNow, so traf_now covers the time since the
    // previous sum. Another caller of SumStatistics would take those bytes away from the title.
    const StatisticsSums sums = SumStatistics();
    SetWndTitle(
        StatisticsTitle(sums.on_now, sums.on_tot, sums.drop_tot, sums.traf_now, sums.traf_tot));
  }
}

StatisticsSums SumStatistics() {
  StatisticsSums sums;
  ForEachServingKind([&sums](const auto& kind) { AddCounters(kind.list(), sums); });
  return sums;
}

std::string StatisticsTitle(std::int64_t on_now, std::int64_t on_tot, std::int64_t drop_tot,
                            std::int64_t traf_now, std::int64_t traf_tot) {
  return "Wendlock Tarn [ O: " + std::to_string(on_now) + " | OT: " + std::to_string(on_tot) +
         " | D: " + std::to_string(drop_tot) + " | T: " + core::ByteToSize(traf_now, true) +
         " | TT: " + core::ByteToSize(traf_tot, false) + " ]";
}

// The terminal takes everything up to BEL as the title, so `title` must not contain control
// characters. The sequence is built whole and written in one call, so that no log line can land
// inside it.
void SetWndTitle(std::string_view title) {
  std::string sequence = "\x1b]2;";
  sequence += title;
  sequence += '\x07';
  core::WriteConsoleRaw(sequence);
}

void ResetWndIcon() {}

void HandleSignals(int sig) {
  if (sig == SIGTERM || sig == SIGHUP || sig == SIGINT || sig == SIGQUIT) {
    // A handler may do little more than this store: logging or allocating here could deadlock on a
    // lock the interrupted code holds. The loop sees the flag once the current tick and sleep are
    // over.
    FRunning.store(false);
  }
}

void InstallSignalHandlers() {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    std::signal(sig, HandleSignals);
  }
}

// The order matters. Services stop before the lists are saved and emptied, because their threads
// read the access list and the resolvers through the links set by LinkLayers. The save needs the
// items still in place, and the log closes after both, so stopping and saving can still write to
// it.
void SaveAndClose(bool save) {
  core::CoreGlobals& core = core::Core();
  AppGlobals& app = App();
  ForEachEnabled(app.FProxyList, [](TProxyServer& item) { item.DoStop(); });
  ForEachEnabled(app.FMapperList, [](TPortMapper& item) { item.DoStop(); });
  ForEachEnabled(app.FDomainList, [](TDomainResolver& item) { item.DoStop(); });
  if (save) {
    SaveSettings();
  }
  core::CloseLog();
  ForEachKind([](const auto& kind) { DestroyAll(kind.list()); });
  core.FDNSv4.clear();
  core.FDNSv6.clear();
}

}  // namespace wendlock::app

// The main loop's pieces: the statistics title and the tick's sums over the item lists, the
// re-resolution test, the signal handler, the loop's end, start-up and shutdown of the core.
#include "app/main_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "app/app_globals.h"
#include "core/globals.h"
#include "core/validators.h"
#include "core_runtime_fixture.h"

namespace wendlock::app {
namespace {

// Item lists filled by a test and emptied again after it; ticks run with the update check and
// re-resolution off, so nothing leaves the process.
class MainLoop : public core::CoreRuntimeTest {
 protected:
  // The base set-up runs first, then the three settings are saved before they are changed.
  // TearDown puts them back, because the core globals outlive the test.
  void SetUp() override {
    core::CoreRuntimeTest::SetUp();
    core::CoreGlobals& core = core::Core();
    FSavedUpdate = core.FConfUpdate;
    FSavedStats = core.FConfStats;
    FSavedDNSInt = core.FConfDNSInt;
    core.FConfUpdate = false;
    core.FConfStats = true;
    // An interval of 0 minutes is never due, as the IsLookupDue cases below show, so a tick starts
    // no lookup.
    core.FConfDNSInt = 0;
  }

  // The lists are process-wide, so items left in them would be counted by the next test. The base
  // fixture is torn down last, in the reverse order of SetUp.
  void TearDown() override {
    core::CoreGlobals& core = core::Core();
    AppGlobals& app = App();
    app.FProxyList.clear();
    app.FMapperList.clear();
    app.FDomainList.clear();
    app.FAccessList.clear();
    core.FConfUpdate = FSavedUpdate;
    core.FConfStats = FSavedStats;
    core.FConfDNSInt = FSavedDNSInt;
    FRunning.store(false);
    core::CoreRuntimeTest::TearDown();
  }

  // The list owns the item through a pointer, so the returned reference stays valid when later
  // items make the list grow. It ends when the item is freed, at the latest in TearDown.
  template <typename T>
  T& AddItem(ItemList<T>& list, bool enabled, std::int64_t on_now, std::int64_t on_tot,
             std::int64_t drop_tot, std::int64_t traf_now, std::int64_t traf_tot) {
    auto item = std::make_unique<T>();
    item->FIsEnable.Set(enabled);
    item->FCounters.FOnNow.Set(on_now);
    item->FCounters.FOnTot.Set(on_tot);
    item->FCounters.FDropTot.Set(drop_tot);
    item->FCounters.FTrafNow.Set(traf_now);
    item->FCounters.FTrafTot.Set(traf_tot);
    list.push_back(std::move(item));
    return *list.back();
  }

 private:
  bool FSavedUpdate = true;
  bool FSavedStats = true;
  std::int32_t FSavedDNSInt = 5;
};

TEST(StatisticsTitle, ShowsCountsInDecimalAndTrafficInUnits) {
  // Units step by 1024: 1536 / 1024 is 1.5 KB, and 123456789 / 1048576 is about 117.74 MB. Plain
  // counts are never shortened, and a negative one is shown as it is.
  EXPECT_EQ(StatisticsTitle(3, 120, 2, 1536, 123456789),
            "Wendlock Tarn [ O: 3 | OT: 120 | D: 2 | T: 1.5 KB/s | TT: 117.74 MB ]");
  EXPECT_EQ(StatisticsTitle(0, 0, 0, 0, 0),
            "Wendlock Tarn [ O: 0 | OT: 0 | D: 0 | T: 0 B/s | TT: 0 B ]");
  EXPECT_EQ(StatisticsTitle(-1, 1234567, 0, 0, 0),
            "Wendlock Tarn [ O: -1 | OT: 1234567 | D: 0 | T: 0 B/s | TT: 0 B ]");
}

TEST_F(MainLoop, SumsEnabledProxiesAndMappersAndResetsTheirTickTraffic) {
  AppGlobals& app = App();
  // The two enabled items add up to the expected sums: 1 + 2 open, 100 + 20 in total, 1000 + 536
  // bytes this tick and 5000 + 123451789 overall. If the disabled item were counted, each sum
  // would be 50 too high.
  auto& proxy = AddItem(app.FProxyList, true, 1, 100, 2, 1000, 5000);
  app.FProxyList.push_back(nullptr);  // a deleted item's slot
  auto& disabled = AddItem(app.FProxyList, false, 50, 50, 50, 50, 50);
  auto& mapper = AddItem(app.FMapperList, true, 2, 20, 0, 536, 123451789);

  const StatisticsSums sums = SumStatistics();
  EXPECT_EQ(sums.on_now, 3);
  EXPECT_EQ(sums.on_tot, 120);
  EXPECT_EQ(sums.drop_tot, 2);
  EXPECT_EQ(sums.traf_now, 1536);
  EXPECT_EQ(sums.traf_tot, 123456789);
  EXPECT_EQ(proxy.FCounters.FTrafNow.Get(), 0);
  EXPECT_EQ(mapper.FCounters.FTrafNow.Get(), 0);
  // A disabled item is passed over completely, so its tick traffic is not cleared either.
  EXPECT_EQ(disabled.FCounters.FTrafNow.Get(), 50);
  // Totals stay; only the tick's traffic starts again.
  EXPECT_EQ(SumStatistics().traf_now, 0);
  EXPECT_EQ(proxy.FCounters.FTrafTot.Get(), 5000);
}

TEST_F(MainLoop, TickWritesTheStatisticsTitle) {
  AppGlobals& app = App();
  AddItem(app.FProxyList, true, 3, 120, 2, 1536, 123456789);
  core::StdoutCapture capture;
  RunTick();
  // The title travels in a terminal escape sequence, from ESC ]2; to the BEL character, with no
  // line feed. The comparison covers the whole output, so a tick that wrote anything else would
  // fail here.
  EXPECT_EQ(capture.Stop(),
            "\x1b]2;Wendlock Tarn [ O: 3 | OT: 120 | D: 2 | T: 1.5 KB/s | TT: 117.74 MB ]\x07");
}

TEST_F(MainLoop, TickWithoutStatisticsWritesNothingAndKeepsTheTraffic) {
  core::CoreGlobals& core = core::Core();
  AppGlobals& app = App();
  core.FConfStats = false;
  auto& proxy = AddItem(app.FProxyList, true, 3, 120, 2, 1536, 123456789);
  core::StdoutCapture capture;
  RunTick();
  EXPECT_EQ(capture.Stop(), "");
  // Summing is what clears the tick's traffic. With statistics off no sum is taken, and the 1536
  // bytes stay in the counter.
  EXPECT_EQ(proxy.FCounters.FTrafNow.Get(), 1536);
}

TEST(IsLookupDue, ComparesWholeSecondsEitherWayWithTheInterval) {
  // One reading of the clock serves all cases. A second reading would add a few moments to each
  // offset and upset the ones that lie a millisecond from the limit.
  const platform::DateTime now = platform::Now();
  using std::chrono::milliseconds;
  struct DueCase {
    std::int64_t offset_ms;
    std::int32_t minutes;
    bool due;
  };
  // A positive offset puts the last lookup in the past, a negative one in the future, as after a
  // clock change. The difference is cut to whole seconds towards zero: 59999 ms counts as 59 s and
  // is not due for 1 minute, and -59001 ms as 59 s too, where rounding down would give 60.
  // Intervals of 0 or less are never due.
  const std::vector<DueCase> cases = {
      {60000, 1, true},   {59999, 1, false},    {-60000, 1, true},  {-59001, 1, false},
      {3600000, 1, true}, {-3600000, 60, true}, {299999, 5, false}, {300000, 5, true},
      {600000, 0, false}, {600000, -5, false},  {0, 1, false},
  };
  for (const DueCase& c : cases) {
    EXPECT_EQ(IsLookupDue(now, now - milliseconds(c.offset_ms), c.minutes), c.due)
        << c.offset_ms << " ms, " << c.minutes << " min";
  }
  // The epoch ("never looked up") is due, and the largest interval cannot overflow.
  EXPECT_TRUE(IsLookupDue(now, platform::DateTime{}, 5));
  // The largest interval times 60 is about 1.3e11 seconds, far beyond 32 bits. A product that
  // wrapped round to a negative number could make this lookup seem due.
  EXPECT_FALSE(IsLookupDue(now, now, std::numeric_limits<std::int32_t>::max()));
}

TEST_F(MainLoop, HandlerClearsTheRunningFlagOnlyForTheFourStopSignals) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    // Set again for each signal, since the previous pass has cleared it.
    FRunning.store(true);
    HandleSignals(sig);
    EXPECT_FALSE(FRunning.load()) << sig;
  }
  for (const int sig : {SIGUSR1, SIGPIPE, SIGALRM, 0}) {
    FRunning.store(true);
    HandleSignals(sig);
    EXPECT_TRUE(FRunning.load()) << sig;
  }
}

TEST_F(MainLoop, InstalledHandlerStaysInstalledAfterASignal) {
  InstallSignalHandlers();
  // SIGHUP comes twice on purpose: a handler that fell back to the default after its first signal
  // would let the second end the test process. std::raise returns after the handler has run, so
  // the flag can be read at once.
  for (const int sig : {SIGHUP, SIGHUP, SIGTERM}) {
    FRunning.store(true);
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_FALSE(FRunning.load()) << sig;
  }
  // Restores the default actions, so that an interrupt during a later test ends the process again
  // and does not merely clear a flag.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    std::signal(sig, SIG_DFL);
  }
}

TEST_F(MainLoop, LoopDoesNotRunWhenTheFlagIsAlreadyClear) {
  FRunning.store(false);
  core::StdoutCapture capture;
  // The flag is tested before the first tick. Statistics are on in this fixture, so even one tick
  // would have written a title.
  RunMainLoop();
  EXPECT_EQ(capture.Stop(), "");
}

TEST_F(MainLoop, LoopEndsOnceTheFlagIsCleared) {
  core::Core().FConfStats = false;
  FRunning.store(true);
  // The thread may clear the flag before the loop starts or while it runs, and the loop has to end
  // in both cases. The flag is set before the thread starts; setting it afterwards could undo the
  // stop and leave the loop running.
  std::thread stopper([] { FRunning.store(false); });
  RunMainLoop();
  stopper.join();
  EXPECT_FALSE(FRunning.load());
}

TEST_F(MainLoop, InitVornPreparesPathPatternAndResolverLists) {
  // Puts SIGPIPE back to its default first, so the SIG_IGN found at the end must come from
  // InitVorn.
  std::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(InitVorn());
  const core::CoreGlobals& core = core::Core();
  char directory[4096];
  ASSERT_NE(::getcwd(directory, sizeof directory), nullptr);
  // The path always ends in one slash; for the root directory none is added.
  const std::string expected = std::string(directory) == "/" ? "/" : std::string(directory) + "/";
  EXPECT_EQ(core.FAppPath, expected);

  ASSERT_NE(core.FVerRex, nullptr);
  EXPECT_TRUE(core.FVerRex->Matches("0.0.5.2"));
  // A single line feed at the end is tolerated, a second one or a suffix is not.
  EXPECT_TRUE(core.FVerRex->Matches("0.0.6.0\n"));
  EXPECT_FALSE(core.FVerRex->Matches("0.0.6.0\n\n"));
  EXPECT_FALSE(core.FVerRex->Matches("0.0.6.0-beta"));
  const auto groups = core.FVerRex->MatchNamed("0.0.05.02");
  ASSERT_TRUE(groups.has_value());
  // The groups hold the matched text and not a number, so the leading zero stays.
  EXPECT_EQ(groups->at("VerC"), "05");
  EXPECT_EQ(groups->at("VerD"), "02");

  ASSERT_EQ(core.FDNSv4.size(), 6u);
  ASSERT_EQ(core.FDNSv6.size(), 6u);
  EXPECT_EQ(core.FDNSv4.front(), "1.1.1.1");
  EXPECT_EQ(core.FDNSv6.front(), "2606:4700:4700::1111");
  for (const std::string& server : core.FDNSv4) {
    EXPECT_TRUE(core::IsIPv4(server)) << server;
  }
  for (const std::string& server : core.FDNSv6) {
    EXPECT_TRUE(core::IsIPv6(server) && !core::IsIPv4(server)) << server;
  }

  struct sigaction current {};
  // A null new action makes sigaction report the current one without changing it.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(MainLoop, SaveAndCloseFreesEveryItemAndClosesTheLog) {
  core::CoreGlobals& core = core::Core();
  AppGlobals& app = App();
  core.FConfLog = true;
  AddItem(app.FProxyList, true, 0, 0, 0, 0, 0);
  app.FProxyList.push_back(nullptr);
  AddItem(app.FMapperList, false, 0, 0, 0, 0, 0);
  app.FDomainList.push_back(std::make_unique<TDomainResolver>());
  app.FAccessList.push_back(std::make_unique<TAccessRestriction>());
  core::StdoutCapture capture;
  core::LogLine("before shutdown", false, false);
  // Shows that the log really was open, since otherwise the check after the shutdown would prove
  // nothing.
  ASSERT_TRUE(core::HaveLog());
  // The null proxy slot added above must not stop the shutdown. With false no settings file is
  // written, which the last check confirms.
  SaveAndClose(false);
  capture.Stop();
  EXPECT_FALSE(core::HaveLog());
  EXPECT_TRUE(app.FProxyList.empty());
  EXPECT_TRUE(app.FMapperList.empty());
  EXPECT_TRUE(app.FDomainList.empty());
  EXPECT_TRUE(app.FAccessList.empty());
  EXPECT_TRUE(core.FDNSv4.empty());
  EXPECT_TRUE(core.FDNSv6.empty());
  EXPECT_FALSE(std::filesystem::exists(FDirectory + "/" + core::kSettingsFileName));
}

}  // namespace
}  // namespace wendlock::app

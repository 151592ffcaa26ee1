// ThreadedItemTest: the fixture of the proxy and port mapper item suites, whose items run
// their own threads: the core reset, the HTTP-detail and error lines on, every log line
// captured and shown when the test fails, and the item stopped before the core resets.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/globals.h"
#include "core_items_fixture.h"
#include "log_capture.h"
#include "net_test_support.h"

namespace wendlock::test {

// `Item` is TProxyServer or TPortMapper; the suite sets its fields before it starts it.
template <typename Item>
class ThreadedItemTest : public app::CoreItemsTest {
 protected:
  void SetUp() override {
    CoreItemsTest::SetUp();
    core::Core().FConfHTTPS = true;
    core::Core().FConfError = true;
  }

  void TearDown() override {
    FItem.DoStop();
    // A failure's report went into the capture with the log lines; both are shown then.
    const std::string output = FLog.Stop();
    if (HasFailure()) {
      std::fwrite(output.data(), 1, output.size(), stdout);
    }
    CoreItemsTest::TearDown();
  }

  // Waits until the item has no connection thread left, so every line of its connections
  // has been written.
  [[nodiscard]] bool WaitUntilIdle() const {
    return Eventually(
        [&] { return FItem.FCounters.FOnNow.Get() == 0 && FItem.ConnectionCount() == 0; });
  }

  // Gives the counters FOnTot to FTrafTot and FDeny values that a stop must reset.
  void GiveCountersValues() {
    FItem.FCounters.FOnTot.Set(3);
    FItem.FCounters.FDropTot.Set(2);
    FItem.FCounters.FTrafNow.Set(7);
    FItem.FCounters.FTrafTot.Set(9);
    FItem.FDeny.Set("127.0.0.1:5");
  }

  LogCapture FLog;
  Item FItem;
};

}  // namespace wendlock::test

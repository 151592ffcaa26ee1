// The layers link together.
#include <gtest/gtest.h>

#include "core/globals.h"

// Reads two defaults through Core(), so the core library must really link.
TEST(Layers, CoreGlobalsHaveTheirDefaults) {
  EXPECT_EQ(wendlock::core::Core().FConfTime, "yy-mm-dd hh:nn:ss");
  EXPECT_EQ(wendlock::core::Core().FConfDNSInt, 5);
}

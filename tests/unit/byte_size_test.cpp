// ByteToSize over the worked table and the rounding edges around it; BufferBytes at its clamps.
#include "core/byte_size.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace wendlock::core {
namespace {

struct SizeCase {
  std::int64_t value;
  std::string text;
};

TEST(ByteToSize, GivesTheWorkedValues) {
  const std::vector<SizeCase> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1024 B"},
      {1025, "1 KB"},
      {1152, "1.13 KB"},
      {1536, "1.5 KB"},
      {2047, "2 KB"},
      {1048576, "1024 KB"},
      {1048577, "1 MB"},
      {123456789, "117.74 MB"},
      {std::numeric_limits<std::int64_t>::max(), "8 EB"},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(ByteToSize(c.value, false), c.text) << c.value;
    EXPECT_EQ(ByteToSize(c.value, true), c.text + "/s") << c.value;
  }
}

TEST(ByteToSize, RoundsHalfAwayFromZeroAtTwoDecimals) {
  // 1029/1024 = 1.0048828125 and 1034/1024 = 1.009765625: below and above the half.
  EXPECT_EQ(ByteToSize(1029, false), "1 KB");
  EXPECT_EQ(ByteToSize(1034, false), "1.01 KB");
  // 1034.24 would be the exact half 1.01; 1126.4 / 1024 = 1.1: one decimal left after the cut.
  EXPECT_EQ(ByteToSize(1127, false), "1.1 KB");
  // 1.995 KB exactly (2043 / 1024 = 1.9951171875) carries into the integer part.
  EXPECT_EQ(ByteToSize(2043, false), "2 KB");
  EXPECT_EQ(ByteToSize(1073741824, false), "1024 MB");
  EXPECT_EQ(ByteToSize(1073741825, false), "1 GB");
  EXPECT_EQ(ByteToSize(std::int64_t{1} << 50, false), "1024 TB");
  EXPECT_EQ(ByteToSize((std::int64_t{1} << 60) + 1, false), "1 EB");
}

TEST(ByteToSize, KeepsNegativeCountsInBytes) {
  EXPECT_EQ(ByteToSize(-1, false), "-1 B");
  EXPECT_EQ(ByteToSize(-5000, true), "-5000 B/s");
}

TEST(BufferBytes, MultipliesKilobytesAndClampsToThirtyTwoBits) {
  EXPECT_EQ(BufferBytes(64), 65536);
  EXPECT_EQ(BufferBytes(1), 1024);
  EXPECT_EQ(BufferBytes(0), 0);
  EXPECT_EQ(BufferBytes(-1), -1024);
  EXPECT_EQ(BufferBytes(2097152), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(BufferBytes(std::numeric_limits<std::int32_t>::min()),
            std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace wendlock::core

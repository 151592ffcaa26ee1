// RaiseDescriptorLimit: a lowered soft limit goes up to the hard limit.
#include "platform/process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace wendlock::platform {
namespace {

// Restores the process's descriptor limits when the test ends.
class SavedDescriptorLimit final {
 public:
  SavedDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &FSaved); }
  ~SavedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &FSaved); }
  SavedDescriptorLimit(const SavedDescriptorLimit&) = delete;
  SavedDescriptorLimit& operator=(const SavedDescriptorLimit&) = delete;
  [[nodiscard]] const rlimit& Saved() const { return FSaved; }

 private:
  rlimit FSaved{};
};

rlimit CurrentLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

TEST(ProcessLimits, RaisesALoweredSoftDescriptorLimitToTheHardLimit) {
  const SavedDescriptorLimit saved;
  const rlim_t hard = saved.Saved().rlim_max;
  if (hard < 512) {
    GTEST_SKIP() << "hard descriptor limit " << hard << " leaves no room to lower the soft one";
  }
  rlimit lowered = saved.Saved();
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(RaiseDescriptorLimit(), hard);
  EXPECT_EQ(CurrentLimit().rlim_cur, hard);
  EXPECT_EQ(CurrentLimit().rlim_max, hard);
  // At the hard limit already: nothing changes.
  EXPECT_EQ(RaiseDescriptorLimit(), hard);
  EXPECT_EQ(CurrentLimit().rlim_cur, hard);
}

}  // namespace
}  // namespace wendlock::platform

// The soft limit of open descriptors the service raises at start.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>

#include <cstdint>

#include "sorvane/platform/descriptors.h"

namespace sorvane::descriptors_test {
namespace {

// Puts this process's limit back however the test ends.
class KeepDescriptorLimit {
 public:
  KeepDescriptorLimit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0; }
  ~KeepDescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool ok() const { return ok_; }
  rlimit old() const { return old_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

uint64_t Soft() {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  return now.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(now.rlim_cur);
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOneAndNeverLowered) {
  KeepDescriptorLimit keep;
  ASSERT_TRUE(keep.ok());
  rlimit hard = keep.old();
  uint64_t want = hard.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(hard.rlim_max);
#if defined(__APPLE__)
  if (want > static_cast<uint64_t>(OPEN_MAX)) want = OPEN_MAX;
#endif
  ASSERT_GT(want, 64u) << "the hard limit leaves nothing to raise";

  // As macOS starts a program: a low soft limit under a high hard one.
  rlimit low = hard;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseDescriptorLimit(), want);
  EXPECT_EQ(Soft(), want);
  // Once raised it stays.
  EXPECT_EQ(RaiseDescriptorLimit(), want);
  EXPECT_EQ(Soft(), want);
}

}  // namespace
}  // namespace sorvane::descriptors_test

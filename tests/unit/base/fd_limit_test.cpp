// The open-file limit: the figure asked for from a soft and a hard limit,
// raising it in a child process whose limit the test lowered first, and the
// count of descriptors still free.
#include "core/base/fd_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/proc_counts.h"

namespace qlm {
namespace {

TEST(FdLimit, WantedLimit) {
  struct Case {
    const char* name;
    rlim_t soft, hard, want;
  } cases[] = {
      {"a low hard limit is taken whole", 256, 1024, 1024},
      {"a high hard limit is taken up to 4096", 1024, 524288, 4096},
      {"no hard limit: 4096", 1024, RLIM_INFINITY, 4096},
      {"a soft limit already higher stays", 8192, 524288, 8192},
      {"soft equal to hard stays", 1024, 1024, 1024},
      {"an unlimited soft limit stays", RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wantedFdLimit(c.soft, c.hard), c.want);
  }
}

TEST(FdLimit, RaisesTheSoftLimit) {
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < 512) GTEST_SKIP() << "the hard limit is too low to test";
  const rlim_t expect = wantedFdLimit(256, now.rlim_max);
  // In a child: the limit is the whole process's.
  const int code = testing::runInChild([&] {
    rlimit low = now;
    low.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    raiseFdLimit();
    rlimit after{};
    if (getrlimit(RLIMIT_NOFILE, &after) != 0) return 3;
    return after.rlim_cur == expect ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "1: the soft limit was not raised to " << expect;
}

TEST(FdLimit, FreeDescriptorsCountsWhatIsOpen) {
  const long before = freeDescriptors();
  ASSERT_GT(before, 0);
  const int fd = dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(freeDescriptors(), before - 1);
  close(fd);
  EXPECT_EQ(freeDescriptors(), before);
}

}  // namespace
}  // namespace qlm

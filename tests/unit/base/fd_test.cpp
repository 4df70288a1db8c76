/*
 * Checks who closes a descriptor and how much readAll takes from one. The UniqueFd test asks the
 * kernel whether a number is still open after moves, scope exit and release. The readAll tests
 * share one descriptor across calls, so the file position carries over from one call to the next.
 */
#include "core/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

// F_GETFD changes nothing and fails for a number that is not open, so it serves as a plain probe.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c;
    c = std::move(b);
    // Two moves later the descriptor must still be open: neither emptied owner may close it.
    EXPECT_TRUE(isOpen(p[0]));
  }
  EXPECT_FALSE(isOpen(p[0]));
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  UniqueFd kept(q[0]);
  int raw = kept.release();
  // After release there is nothing left to close, so reset must leave raw alone.
  kept.reset();
  EXPECT_TRUE(isOpen(raw));  // released: not closed
  ::close(raw);
  ::close(q[1]);
}

TEST(ReadAll, ReadsFromThePositionToTheEndWithinTheLimit) {
  testing::TempDir d;
  const std::string path = d.sub("f");
  std::string big(200000, 'x');  // more than one read's buffer
  big[150000] = 'y';
  ASSERT_TRUE(writeFileAtomic(path, big).ok());
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd fd(raw);
  EXPECT_EQ(readAll(fd.get()).value(), big);
  ASSERT_EQ(::lseek(fd.get(), 100, SEEK_SET), 100);
  // Reading starts at the current position, not at the start of the file.
  EXPECT_EQ(readAll(fd.get()).value(), big.substr(100));

  struct Case {
    size_t limit;
    size_t want;  // bytes given
  };
  // Past the limit, one extra byte is given so that a caller can tell "too long" from "just fits":
  // limit 199999 gives 200000 bytes, and limit 200000 gives 200000 as well, which is not over it.
  for (const Case& c : {Case{0, 1}, Case{10, 11}, Case{65536, 65537}, Case{199999, 200000}, Case{200000, 200000},
                        Case{1 << 20, 200000}}) {
    // The previous read moved the position, so each case has to rewind.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto r = readAll(fd.get(), c.limit, path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), big.substr(0, c.want)) << c.limit;
  }
}

TEST(ReadAll, ErrorsNameThePathAndKeepErrno) {
  testing::TempDir d;
  // A directory opens read-only without trouble; it is the read that fails, with EISDIR.
  int raw = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd dir(raw);
  auto r = readAll(dir.get(), 10, d.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + d.path() + ": is a directory");
  EXPECT_TRUE(r.error().isErrno(EISDIR));
  // Without a path the text has no name between "read" and the reason.
  auto bad = readAll(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read: bad file descriptor");
}

}  // namespace
}  // namespace qlm

/*
 * Checks that an error keeps its kind and errno while wrapping adds text in front, and that Result
 * and Status hand a failure on unchanged.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/base/result.h"

namespace qlm {
namespace {

const ErrorKind kTestKind{"the folder is no longer synced"};

TEST(Error, WrappingKeepsIdentityAndBuildsTheText) {
  Error base(kTestKind);
  // Each wrap puts its word and a colon before the inner text, so the outermost step reads first.
  Error wrapped = Error::wrap("pull", Error::wrap("transfer", base));
  EXPECT_EQ(wrapped.message(), "pull: transfer: the folder is no longer synced");
  EXPECT_TRUE(wrapped.is(kTestKind));
  EXPECT_FALSE(Error("the folder is no longer synced").is(kTestKind));  // text alone is no identity
}

TEST(Error, SystemErrorsUseLowerCaseTextsAndKeepErrno) {
  Error e = Error::sys("open", "/x/config.json", EACCES);
  EXPECT_EQ(e.message(), "open /x/config.json: permission denied");
  EXPECT_TRUE(Error::wrap("load", e).isErrno(EACCES));
  // ENOENT also counts as the general kind, so callers can test for a missing file without looking
  // at errno.
  EXPECT_TRUE(Error::sys("open", "/x", ENOENT).is(kErrNotExist));
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(7), 7);
  auto f = [](bool fail) -> Status {
    // On failure QLM_TRY returns the error from the lambda at once; on success control goes on to
    // the empty Status below.
    QLM_TRY(fail ? Status(Error("inner")) : Status());
    return {};
  };
  EXPECT_TRUE(f(false).ok());
  EXPECT_EQ(f(true).error().message(), "inner");
}

}  // namespace
}  // namespace qlm

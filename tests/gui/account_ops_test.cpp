// The account operations the pages reach: every one this core has must be
// found, so that a changed signature cannot quietly take a control away.
#include "app/linux/account_ops.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"

namespace qlm::ui {
namespace {

TEST(AccountOps, TheCoresAccountOperationsAreAllFound) {
  qlm::testing::TempDir dir;
  auto core = openApp(dir.path(), qlm::testing::offlineOptions());
  ASSERT_TRUE(core.ok()) << core.error().message();
  AccountOps ops = accountOps(*core.value());
  EXPECT_TRUE(ops.emailCode);
  EXPECT_TRUE(ops.emailSignIn);
  EXPECT_TRUE(ops.signOut);
  EXPECT_TRUE(ops.deleteAccount);
  EXPECT_TRUE(ops.renameDevice);
  EXPECT_TRUE(ops.removeDevice);
  // The browser sign-in: without these the welcome page has no provider
  // buttons at all.
  EXPECT_TRUE(ops.beginSignIn);
  EXPECT_TRUE(ops.cancelSignIn);
}

}  // namespace
}  // namespace qlm::ui

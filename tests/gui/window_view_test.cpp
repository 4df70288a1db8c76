/*
 * Checks how environment text becomes a window size and a start page, and how a snapshot picks the
 * top view and the badge. The tests call these functions with plain values and need no window.
 */
#include "app/linux/window_view.h"

#include <gtest/gtest.h>

namespace qlm::ui {
namespace {

TEST(WindowView, SizeFromTheEnvironment) {
  struct Case {
    const char* env;
    WindowSize want;
  } cases[] = {
      {nullptr, {900, 720}},         {"1200x800", {1200, 800}},
      {"1200", {900, 720}},  // no "x": the default stays
      {"ax800", {0, 800}},   // not a number: 0, the minimum width
      {"1200x", {1200, 0}},          {"x", {0, 0}},
      {"+640x480", {640, 480}},      {" 640x480", {0, 480}},
      {"1200x800x2", {1200, 0}},     {"-5x800", {0, 800}},  // GTK takes no negative size
      {"99999999999x600", {0, 600}},
  };
  // Width and height are read separately: "1200x800x2" splits at the first "x", and "800x2" is no
  // number, so the height is 0 while 1200 stays.
  for (const Case& c : cases) {
    EXPECT_EQ(windowSize(c.env), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(WindowView, StartPageIsAKnownPageOrFolders) {
  EXPECT_EQ(startPage(nullptr), "folders");
  EXPECT_EQ(startPage(""), "folders");
  EXPECT_EQ(startPage("recovered"), "recovered");
  EXPECT_EQ(startPage("account"), "account");
  // Page names match by exact case.
  EXPECT_EQ(startPage("Account"), "folders");
  EXPECT_EQ(startPage("settings"), "folders");
}

TEST(WindowView, ViewAndBadgeFollowTheSnapshot) {
  Snapshot s;
  EXPECT_STREQ(topView(s), "welcome");
  s.SignedIn = true;
  EXPECT_STREQ(topView(s), "main");

  struct Case {
    int64_t count;
    bool visible;
    const char* text;
  } cases[] = {{0, false, ""}, {-3, false, ""}, {1, true, "1"}, {1234, true, "1234"}};
  for (const Case& c : cases) {
    // Zero and negative counts both hide the badge and leave its text empty.
    s.Recovered = c.count;
    Badge b = recoveredBadge(s);
    EXPECT_EQ(b.visible, c.visible) << c.count;
    EXPECT_EQ(b.text, c.text) << c.count;
  }
}

}  // namespace
}  // namespace qlm::ui

// Display formatting: every case of sizes, counts, lists, times and paths
// as the pages show them.
#include "app/linux/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace qlm::ui {
namespace {

TEST(Format, Thousands) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(thousands(c.n), c.want) << c.n;
}

TEST(Format, Bytes) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},  // no singular form
      {999, "999 bytes"},
      {-5, "-5 bytes"},
      {-1000, "-1,000 bytes"},  // below 1000, so in bytes with separators
      {1000, "1 KB"},
      {1250, "1.2 KB"},  // an exact tie rounds to the even digit
      {1350, "1.4 KB"},  // 1.35 lies just above the tie as a double
      {1500, "1.5 KB"},
      {999999, "1000 KB"},  // the unit is chosen before rounding
      {1049000, "1 MB"},
      {1234567890, "1.2 GB"},
      {1000000000000, "1 TB"},
      {2500000000000000, "2500 TB"},  // TB is the largest unit
      {INT64_MAX, "9223372 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

TEST(Format, JoinAnd) {
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"desk"}), "desk");
  EXPECT_EQ(joinAnd({"desk", "laptop"}), "desk and laptop");
  EXPECT_EQ(joinAnd({"desk", "laptop", "server"}), "desk, laptop and server");
  EXPECT_EQ(joinAnd({"a", "b", "c", "d"}), "a, b, c and d");
}

// Times are checked in a zone with summer time, written as a POSIX rule so
// that no time zone database is needed: UTC+1, UTC+2 from the last Sunday
// of March to the last Sunday of October.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      ::setenv("TZ", oldTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Milliseconds since 1970 of a local wall-clock time.
  static int64_t local(int y, int mon, int d, int h, int min) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm)) * 1000;
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(LocalTime, Ago) {
  const int64_t hour = 3600LL * 1000, minute = 60LL * 1000, day = 24 * hour;
  // 4 Feb 2025, 00:30 local is still 3 Feb in UTC: the date is the local one.
  const int64_t moment = local(2025, 2, 4, 0, 30);
  struct {
    int64_t elapsed;
    const char* want;
  } cases[] = {
      {-5 * minute, "within the last hour"},  // in the future
      {0, "within the last hour"},
      {hour - 1, "within the last hour"},
      {hour, "1 hour ago"},
      {5 * hour, "5 hours ago"},
      {23 * hour + 59 * minute, "23 hours ago"},
      {day, "1 day ago"},
      {2 * day - 1, "1 day ago"},
      {2 * day, "2 days ago"},
      {29 * day + 23 * hour, "29 days ago"},
      {30 * day, "4 Feb 2025"},
      {1000 * day, "4 Feb 2025"},
  };
  for (const auto& c : cases) EXPECT_EQ(ago(moment, moment + c.elapsed), c.want) << c.elapsed;
  EXPECT_EQ(ago(local(2024, 12, 5, 9, 0), local(2025, 3, 1, 9, 0)), "5 Dec 2024");
}

TEST_F(LocalTime, When) {
  // 31 Mar 2025, the first day of summer time: yesterday had only 23 hours,
  // so "yesterday" is a calendar day, not 24 hours back.
  const int64_t now = local(2025, 3, 31, 0, 30);
  struct {
    int64_t moment;
    const char* want;
  } cases[] = {
      {local(2025, 3, 31, 0, 15), "today 12:15 am"},
      {local(2025, 3, 31, 0, 30), "today 12:30 am"},
      {local(2025, 3, 31, 12, 30), "today 12:30 pm"},  // later today
      {local(2025, 3, 31, 23, 59), "today 11:59 pm"},
      {local(2025, 3, 30, 13, 0), "yesterday 1:00 pm"},
      {local(2025, 3, 30, 0, 15), "yesterday 12:15 am"},
      {local(2025, 3, 29, 23, 59), "29 Mar, 11:59 pm"},
      {local(2025, 3, 5, 9, 5), "5 Mar, 9:05 am"},
      {local(2023, 12, 25, 18, 0), "25 Dec, 6:00 pm"},  // no year, however old
      {local(2025, 4, 1, 9, 5), "1 Apr, 9:05 am"},      // tomorrow
  };
  for (const auto& c : cases) EXPECT_EQ(when(c.moment, now), c.want) << c.want;
  // The first of a month: yesterday is the last day of the month before.
  EXPECT_EQ(when(local(2025, 2, 28, 13, 0), local(2025, 3, 1, 8, 0)), "yesterday 1:00 pm");
}

TEST(Format, TildePath) {
  const std::string home = "/home/ann";
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/ann", "~"},
      {"/home/ann/", "~"},
      {"/home/ann/Documents", "~/Documents"},
      {"/home/ann/a b/c", "~/a b/c"},
      {"/home/ann/../bob/x", "/home/ann/../bob/x"},  // outside after cleaning
      {"/home/anna/x", "/home/anna/x"},              // a sibling, not inside
      {"/home", "/home"},
      {"/media/disk/Photos", "/media/disk/Photos"},
      {"relative/dir", "relative/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(tildePath(c.path, home), c.want) << c.path;
  EXPECT_EQ(tildePath("/home/ann/x", ""), "/home/ann/x");  // no home directory
}

TEST(Format, ExpandTilde) {
  const std::string home = "/home/ann";
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"  ~/Documents  ", "/home/ann/Documents"},
      {"~", "/home/ann"},
      {"~/", "/home/ann"},
      {"~/a//b/../c/", "/home/ann/a/c"},
      {"Documents", "Documents"},
      {" /srv/data ", "/srv/data"},
      {"~bob/x", "~bob/x"},  // another user's home is not expanded
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.text, home), c.want) << c.text;
  EXPECT_EQ(expandTilde("~/x", ""), "~/x");  // no home directory
}

TEST(Format, HomeComesFromTheEnvironment) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(tildePath("/home/ann/Music"), "~/Music");
  EXPECT_EQ(expandTilde("~/Music"), "/home/ann/Music");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(Format, AboutDuration) {
  const std::pair<int64_t, const char*> cases[] = {
      {-1, ""},
      {0, "less than a minute"},
      {59, "less than a minute"},
      {60, "about 1 minute"},
      {89, "about 1 minute"},
      {90, "about 2 minutes"},
      {7 * 60 + 10, "about 7 minutes"},
      {23 * 60, "about 25 minutes"},
      {57 * 60, "about 55 minutes"},
      {58 * 60, "about 1 hour"},
      {100 * 60, "about 2 hours"},
      {35 * 3600, "about 35 hours"},
      {36 * 3600, "about 2 days"},
      {10 * 86400, "about 10 days"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(aboutDuration(secs), text) << secs;
}

TEST(Format, ErrStringCarriesTheTextUnchanged) {
  EXPECT_EQ(errString("This folder is inside another synced folder.").message(),
            "This folder is inside another synced folder.");
}

}  // namespace
}  // namespace qlm::ui

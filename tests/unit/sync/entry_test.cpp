/*
 * Tests the rule that decides whether a peer's entry should replace the local one, and the order
 * value behind it. Small builders make live files, directories and tombstones, and a table pairs a
 * local with a remote entry and the expected answer. Dates are set relative to one fixed time, so
 * no result depends on the clock.
 */
#include "core/sync/entry.h"

#include <gtest/gtest.h>

#include <limits>

namespace qlm {
namespace {

constexpr int64_t S = 1'000'000'000;  // one second in ns
constexpr int64_t T = 1'700'000'000 * S;

// An omitted base is 0, which leaves the order to the date for anything after 1970.
Entry file(int64_t mtime, int64_t size, int64_t base = 0) { return Entry{size, mtime, false, false, "", base}; }
Entry dir(int64_t mtime) { return Entry{0, mtime, false, true, "", 0}; }
Entry gone(int64_t mtime, bool isDir = false) { return Entry{0, mtime, true, isDir, "", 0}; }

// When haveLocal is false there is no local entry, and `local` is only a filler.
struct WantsCase {
  const char* name;
  bool haveLocal;
  Entry local;
  Entry remote;
  bool want;
};

// Between files, a remote date 1.5 s newer wins outright. With a smaller gap the larger size wins,
// so at 1 s apart 6 bytes beat 5 but 4 do not. Against a tombstone the order counts: a file dated
// T - 100 s with base T has order T, which is not older than a deletion at T, so it is wanted;
// without the base it loses.
TEST(Wants, FollowsTheTable) {
  const WantsCase cases[] = {
      // remote tombstone
      {"tombstone over tombstone", true, gone(T), gone(T + 9 * S), false},
      {"tombstone over nothing", false, {}, gone(T), false},
      {"tombstone newer than live file", true, file(T, 5), gone(T + 1), true},
      {"tombstone at the file's own date", true, file(T, 5), gone(T), false},
      {"tombstone older than the base of a live file", true, file(T - 9 * S, 5, T), gone(T - S), false},
      {"tombstone newer than a live directory", true, dir(T), gone(T + 1, true), true},
      // remote live over a tombstone or nothing
      {"live over nothing", false, {}, file(T, 1), true},
      {"directory over nothing", false, {}, dir(T), true},
      {"live dated before 1970 over nothing (its order counts the base, 0)", false, {}, file(-S, 1), true},
      {"live with an order before 1970 over nothing", false, {}, file(-2 * S, 1, -S), false},
      {"re-creation with the deletion as base", true, gone(T), file(T - 100 * S, 1, T), true},
      {"old-dated copy without base loses to the deletion", true, gone(T), file(T - 100 * S, 1), false},
      {"live at the deletion's time", true, gone(T), file(T, 1), true},
      // both live, a directory involved
      {"directory over directory", true, dir(T), dir(T + 99 * S), false},
      {"file over directory", true, dir(T), file(T + 99 * S, 1), false},
      {"directory over file", true, file(T, 1), dir(T + 99 * S), false},
      // two files: dates and sizes
      {"1.4 s apart, same size", true, file(T, 5), file(T + 1400 * S / 1000, 5), false},
      {"1.5 s newer remote", true, file(T, 5), file(T + 1500 * S / 1000, 5), true},
      {"1.5 s older remote", true, file(T, 5), file(T - 1500 * S / 1000, 9), false},
      {"1 s apart, remote larger", true, file(T, 5), file(T + S, 6), true},
      {"1 s apart, remote smaller", true, file(T, 5), file(T + S, 4), false},
      {"same date and size: never fetched twice", true, file(T, 5), file(T, 5), false},
      {"base does not count between files", true, file(T, 5), file(T - 5 * S, 5, T + 99 * S), false},
      {"extreme dates do not overflow", true, file(std::numeric_limits<int64_t>::min(), 1),
       file(std::numeric_limits<int64_t>::max(), 1), true},
      {"extreme dates, reversed", true, file(std::numeric_limits<int64_t>::max(), 1),
       file(std::numeric_limits<int64_t>::min(), 1), false},
  };
  for (const WantsCase& c : cases) {
    // The name is printed on failure, since all rows share this one check.
    EXPECT_EQ(wants(c.local, c.haveLocal, c.remote), c.want) << c.name;
  }
}

TEST(Wants, OrderIsTheLaterOfDateAndBaseForLiveEntries) {
  // The base is one second later than the date, so it wins; in the next check it is earlier and
  // the date stands.
  EXPECT_EQ(order(file(T, 1, T + S)), T + S);
  EXPECT_EQ(order(file(T, 1, T - S)), T);
  Entry t = gone(T);
  t.Base = T + S;  // a tombstone's base never counts
  EXPECT_EQ(order(t), T);
}

}  // namespace
}  // namespace qlm

// Entry: one path of a folder index (a live file or directory, or the
// tombstone of a deleted one), the comparison `wants` that decides whether a
// peer's entry replaces the local one, and the entry's JSON form with the
// one-letter keys shared by the index file and the sync stream. Plain values;
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qlm {

struct Entry {
  int64_t Size = 0;      // "s": bytes; 0 for directories and tombstones
  int64_t MTime = 0;     // "m": ns since 1970 UTC (file date, first record of a directory, time of deletion)
  bool Deleted = false;  // "d": a tombstone
  bool Dir = false;      // "dir": is (or was) a directory
  std::string Origin;    // "o": device where this version arose; carried along only
  int64_t Base = 0;      // "b": ns; lets a re-created old-dated version win over its deletion
  bool operator==(const Entry&) const = default;
};

// Two modification times less than this apart count as the same.
inline constexpr int64_t kMTimeWindow = 1'500'000'000;

// The order of an entry: a tombstone's MTime, else the later of MTime and Base.
int64_t order(const Entry& e);

// Whether `remote` must be applied over the local entry. `haveLocal` false
// means there is no local entry (it then counts as a tombstone with every
// field 0).
bool wants(const Entry& local, bool haveLocal, const Entry& remote);

// True when the two times are less than kMTimeWindow apart (no overflow for
// any pair of values).
bool sameMTime(int64_t a, int64_t b);

// The current wall-clock time in nanoseconds since 1970.
int64_t nowNanos();

}  // namespace qlm

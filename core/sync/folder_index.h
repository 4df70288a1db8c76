// FolderIndex: the table of one folder's entries, keyed by relative path.
//
// Entries are never taken out of an index (a tombstone stays for as long as
// the folder is synced), which lets the index keep every path in an
// append-only arena and every origin device ID once in a small table, so a
// loaded index costs little more than its path bytes. Lookups take a
// string_view and allocate nothing.
//
// A plain value: copying gives an independent index. Not synchronised; the
// owner (FolderState) guards it with its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sync/entry.h"

namespace qlm {

class FolderIndex {
 public:
  // The stored form of an entry: the origin is an id into the origin table.
  struct Rec {
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t base = 0;
    uint32_t origin = 0;
    bool deleted = false;
    bool dir = false;
    mutable uint8_t seen = 0;  // scan round marker, see newSeenRound
  };

  FolderIndex();
  FolderIndex(const FolderIndex& o);
  FolderIndex& operator=(const FolderIndex& o);
  FolderIndex(FolderIndex&&) noexcept;
  FolderIndex& operator=(FolderIndex&&) noexcept;
  ~FolderIndex();

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(size_t n) { map_.reserve(n); }

  bool contains(std::string_view path) const { return map_.count(path) != 0; }
  std::optional<Entry> get(std::string_view path) const;
  // Inserts or replaces the entry of `path`; gives the stored record.
  const Rec* put(std::string_view path, const Entry& e);

  // Calls f(std::string_view path, const Entry&) for every entry, in no
  // particular order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [path, rec] : map_) f(path, toEntry(rec));
  }

  // Number of live files (neither tombstones nor directories) and the sum
  // of their sizes.
  int64_t liveFiles() const { return liveFiles_; }
  int64_t liveBytes() const { return static_cast<int64_t>(liveBytes_); }

  // ---- compact access, for the scan's hot loop ----
  const Rec* find(std::string_view path) const;
  const Rec* putRec(std::string_view path, const Rec& r);
  template <class F>
  void forEachRec(F&& f) const {
    for (const auto& [path, rec] : map_) f(path, rec);
  }
  uint32_t originId(std::string_view origin);
  const std::string& originText(uint32_t id) const { return origins_[id]; }
  Entry toEntry(const Rec& r) const;
  Rec toRec(const Entry& e);

  // Seen marks: a scan starts a round, marks what it met, then asks.
  void newSeenRound();
  void markSeen(const Rec* r) const { r->seen = round_; }
  bool seen(const Rec& r) const { return r.seen == round_; }

 private:
  struct Hash {
    size_t operator()(std::string_view s) const noexcept;
  };
  std::string_view store(std::string_view path);
  void count(const Rec& r, int sign);
  void copyFrom(const FolderIndex& o);

  // Path bytes, in chunks that never move.
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkUsed_ = 0;
  size_t chunkSize_ = 0;

  std::unordered_map<std::string_view, Rec, Hash> map_;
  std::vector<std::string> origins_;
  std::unordered_map<std::string, uint32_t> originIds_;
  int64_t liveFiles_ = 0;
  uint64_t liveBytes_ = 0;  // wraps rather than overflowing on absurd sizes
  uint8_t round_ = 1;
};

}  // namespace qlm

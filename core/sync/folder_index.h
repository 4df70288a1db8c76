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

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void reserve(size_t n);

  bool contains(std::string_view path) const { return find(path) != nullptr; }
  std::optional<Entry> get(std::string_view path) const;
  // Inserts or replaces the entry of `path`; gives the stored record.
  const Rec* put(std::string_view path, const Entry& e);

  // Calls f(std::string_view path, const Entry&) for every entry, in the
  // order the paths were first added.
  template <class F>
  void forEach(F&& f) const {
    for (size_t i = 0; i < count_; ++i) f(item(i).path(), toEntry(item(i).rec));
  }

  // Number of live files (neither tombstones nor directories) and the sum
  // of their sizes.
  int64_t liveFiles() const { return liveFiles_; }
  int64_t liveBytes() const { return static_cast<int64_t>(liveBytes_); }

  // ---- compact access, for the scan's hot loop ----
  // Records stay where they are for the life of the index: a pointer from
  // find or put stays valid while other paths are added.
  const Rec* find(std::string_view path) const;
  // The same, first trying the entry added after the last one this found:
  // a scan meets paths in the order an earlier scan added them, so most of
  // its lookups need no hashing. Not for concurrent use, even of a const
  // index.
  const Rec* findNext(std::string_view path);
  const Rec* putRec(std::string_view path, const Rec& r);
  template <class F>
  void forEachRec(F&& f) const {
    for (size_t i = 0; i < count_; ++i) f(item(i).path(), item(i).rec);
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
  struct Item {
    const char* text;  // the path, in the arena
    uint32_t len;
    uint32_t hash;
    Rec rec;
    std::string_view path() const { return {text, len}; }
  };
  static constexpr size_t kItemShift = 8;  // 256 items per block
  static constexpr size_t kItemsPerBlock = size_t{1} << kItemShift;

  const Item& item(size_t i) const { return blocks_[i >> kItemShift][i & (kItemsPerBlock - 1)]; }
  Item& item(size_t i) { return blocks_[i >> kItemShift][i & (kItemsPerBlock - 1)]; }
  static uint32_t hashOf(std::string_view s);
  // The slot that holds `path`, or the empty slot where it would go.
  size_t slotFor(std::string_view path, uint32_t hash) const;
  void grow(size_t minSlots);
  std::string_view store(std::string_view path);
  void count(const Rec& r, int sign);

  // Path bytes, in chunks that never move.
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkUsed_ = 0;
  size_t chunkSize_ = 0;

  // Entries in blocks that never move, in the order they were added, and
  // an open-addressing table over them: each slot holds the hash and
  // (item number + 1), 0 when empty. Entries are never removed.
  std::vector<std::unique_ptr<Item[]>> blocks_;
  size_t count_ = 0;
  std::vector<uint64_t> slots_;

  std::vector<std::string> origins_;
  std::unordered_map<std::string, uint32_t> originIds_;
  uint32_t lastOrigin_ = 0;  // the last id looked up, tried first
  size_t cursor_ = 0;        // where findNext looks first
  int64_t liveFiles_ = 0;
  uint64_t liveBytes_ = 0;  // wraps rather than overflowing on absurd sizes
  uint8_t round_ = 1;
};

}  // namespace qlm

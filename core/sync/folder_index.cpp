/*
 * Keeps entries as fixed-size records in blocks and finds them through a hash table of item
 * numbers, with path bytes in separate chunks and origin texts replaced by small ids. New and
 * changed records go through putRec, which makes room, finds the slot, then overwrites the record
 * or appends an item, keeping the live totals in step. Growing rebuilds only the slots, so
 * pointers to records and path text stay good. An origin id has meaning only in the index that
 * gave it, or in a copy of that index.
 */
#include "core/sync/folder_index.h"

#include <cstring>
#include <functional>

namespace qlm {

namespace {
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMinSlots = 64;
}  // namespace

FolderIndex::FolderIndex() {
  // Id 0 is the empty origin from the start, so a default Rec already refers to a valid origin.
  origins_.emplace_back();
  originIds_.emplace("", 0);
}

FolderIndex::~FolderIndex() = default;
FolderIndex::FolderIndex(FolderIndex&&) noexcept = default;
FolderIndex& FolderIndex::operator=(FolderIndex&&) noexcept = default;

FolderIndex::FolderIndex(const FolderIndex& o)
    : origins_(o.origins_), originIds_(o.originIds_), liveFiles_(o.liveFiles_), liveBytes_(o.liveBytes_) {
  // Same items in the same order, so the slots can be taken as they are.
  slots_ = o.slots_;
  blocks_.reserve(o.blocks_.size());
  for (size_t i = 0; i < o.count_; ++i) {
    if ((i & (kItemsPerBlock - 1)) == 0) blocks_.push_back(std::make_unique<Item[]>(kItemsPerBlock));
    Item& it = item(i);
    it = o.item(i);
    // The pointer just copied leads into the other index's arena, so the path is stored again in
    // this one.
    it.text = store(o.item(i).path()).data();
    // round_ is not copied but starts at 1, so marks from the other index's rounds could read as
    // current.
    it.rec.seen = 0;
  }
  count_ = o.count_;
}

FolderIndex& FolderIndex::operator=(const FolderIndex& o) {
  if (this != &o) {
    // The copy is completed first, so a failed allocation leaves this index as it was.
    FolderIndex fresh(o);
    *this = std::move(fresh);
  }
  return *this;
}

uint32_t FolderIndex::hashOf(std::string_view s) {
  size_t h = std::hash<std::string_view>{}(s);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Probes linearly from hash & mask, wrapping at the end. The table must be a non-empty power of
// two with a free slot, or the search for an absent path would never end; putRec ensures this by
// its load limit.
size_t FolderIndex::slotFor(std::string_view path, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return i;
    if (static_cast<uint32_t>(s >> 32) == hash) {
      const Item& it = item(static_cast<uint32_t>(s) - 1);
      if (it.len == path.size() && std::memcmp(it.text, path.data(), path.size()) == 0) return i;
    }
  }
}

// Never shrinks the table. Items carry their hash and have distinct paths, so they are placed
// again without reading or comparing any path.
void FolderIndex::grow(size_t minSlots) {
  size_t n = kMinSlots;
  while (n < minSlots) n <<= 1;
  if (n <= slots_.size()) return;
  std::vector<uint64_t> fresh(n, 0);
  const size_t mask = n - 1;
  for (size_t k = 0; k < count_; ++k) {
    const uint32_t h = item(k).hash;
    size_t i = h & mask;
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = (static_cast<uint64_t>(h) << 32) | static_cast<uint64_t>(k + 1);
  }
  slots_ = std::move(fresh);
}

// A table filled to 3/4 needs a third more slots than items: for 300 paths this asks for 401 and
// gets 512.
void FolderIndex::reserve(size_t n) { grow(n + n / 3 + 1); }

std::string_view FolderIndex::store(std::string_view path) {
  if (path.size() > kChunk / 4) {
    // A long path gets a chunk of its own, kept in front of the current one.
    auto big = std::make_unique<char[]>(path.size());
    std::memcpy(big.get(), path.data(), path.size());
    std::string_view v(big.get(), path.size());
    // chunks_.back() must stay the chunk that chunkUsed_ measures. If the big chunk is the first
    // of all, chunkSize_ is still 0, so the next non-empty short path opens a regular chunk.
    chunks_.insert(chunks_.end() - (chunks_.empty() ? 0 : 1), std::move(big));
    return v;
  }
  if (chunks_.empty() || chunkUsed_ + path.size() > chunkSize_) {
    chunks_.push_back(std::make_unique<char[]>(kChunk));
    chunkUsed_ = 0;
    chunkSize_ = kChunk;
  }
  char* at = chunks_.back().get() + chunkUsed_;
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  chunkUsed_ += path.size();
  return std::string_view(at, path.size());
}

void FolderIndex::count(const Rec& r, int sign) {
  if (r.deleted || r.dir) return;
  liveFiles_ += sign;
  // A sign of -1 becomes 2^64 - 1, and multiplying by it subtracts the size modulo 2^64, so
  // removing a record exactly undoes adding it.
  liveBytes_ += static_cast<uint64_t>(r.size) * static_cast<uint64_t>(static_cast<int64_t>(sign));
}

const FolderIndex::Rec* FolderIndex::find(std::string_view path) const {
  // An index without entries may have no slots at all, which slotFor cannot probe.
  if (count_ == 0) return nullptr;
  const uint64_t s = slots_[slotFor(path, hashOf(path))];
  return s == 0 ? nullptr : &item(static_cast<uint32_t>(s) - 1).rec;
}

const FolderIndex::Rec* FolderIndex::findNext(std::string_view path) {
  if (cursor_ < count_) {
    Item& next = item(cursor_);
    if (next.len == path.size() && std::memcmp(next.text, path.data(), path.size()) == 0) {
      ++cursor_;
      return &next.rec;
    }
  }
  if (count_ == 0) return nullptr;
  const uint64_t s = slots_[slotFor(path, hashOf(path))];
  // A miss leaves cursor_ alone, so a path new to the index does not spoil the guess for the one
  // after it.
  if (s == 0) return nullptr;
  cursor_ = static_cast<uint32_t>(s);  // the item after the one found
  return &item(cursor_ - 1).rec;
}

std::optional<Entry> FolderIndex::get(std::string_view path) const {
  const Rec* r = find(path);
  if (!r) return std::nullopt;
  return toEntry(*r);
}

const FolderIndex::Rec* FolderIndex::putRec(std::string_view path, const Rec& r) {
  const uint32_t hash = hashOf(path);
  // Must come before slotFor, as growing changes slot numbers. With 64 slots the 49th item
  // triggers it (196 > 192), and grow(98) makes 128.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow((count_ + 1) * 2);  // load at most 3/4
  const size_t slot = slotFor(path, hash);
  if (slots_[slot] != 0) {
    Rec& old = item(static_cast<uint32_t>(slots_[slot]) - 1).rec;
    count(old, -1);
    // The mark belongs to this index's current round, not to the incoming record: a path already
    // met by a scan stays seen when its entry is replaced.
    const uint8_t seen = old.seen;
    old = r;
    old.seen = seen;
    count(old, +1);
    return &old;
  }
  if ((count_ & (kItemsPerBlock - 1)) == 0) blocks_.push_back(std::make_unique<Item[]>(kItemsPerBlock));
  Item& it = item(count_);
  it.text = store(path).data();
  it.len = static_cast<uint32_t>(path.size());
  it.hash = hash;
  it.rec = r;
  it.rec.seen = 0;
  ++count_;
  // count_ was raised just above, so it is already the item number + 1 that a slot holds.
  slots_[slot] = (static_cast<uint64_t>(hash) << 32) | static_cast<uint64_t>(count_);
  count(it.rec, +1);
  return &it.rec;
}

const FolderIndex::Rec* FolderIndex::put(std::string_view path, const Entry& e) { return putRec(path, toRec(e)); }

uint32_t FolderIndex::originId(std::string_view origin) {
  if (origin.empty()) return 0;
  if (origins_[lastOrigin_] == origin) return lastOrigin_;
  std::string key(origin);
  auto it = originIds_.find(key);
  if (it == originIds_.end()) {
    it = originIds_.emplace(key, static_cast<uint32_t>(origins_.size())).first;
    origins_.push_back(std::move(key));
  }
  lastOrigin_ = it->second;
  return lastOrigin_;
}

Entry FolderIndex::toEntry(const Rec& r) const {
  Entry e;
  e.Size = r.size;
  e.MTime = r.mtime;
  e.Deleted = r.deleted;
  e.Dir = r.dir;
  e.Origin = origins_[r.origin];
  e.Base = r.base;
  return e;
}

FolderIndex::Rec FolderIndex::toRec(const Entry& e) {
  Rec r;
  r.size = e.Size;
  r.mtime = e.MTime;
  r.base = e.Base;
  r.origin = originId(e.Origin);
  r.deleted = e.Deleted;
  r.dir = e.Dir;
  return r;
}

// Rounds run from 1 to 255 and never use 0, so a newly added record, whose mark is 0, reads as
// unseen until it is marked.
void FolderIndex::newSeenRound() {
  if (round_ == 255) {
    // Marks left from 255 rounds ago would read as fresh: clear them all.
    for (size_t i = 0; i < count_; ++i) item(i).rec.seen = 0;
    round_ = 1;
  } else {
    ++round_;
  }
}

}  // namespace qlm

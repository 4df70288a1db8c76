#include "core/sync/folder_index.h"

#include <cstring>
#include <functional>

namespace qlm {

namespace {
constexpr size_t kChunk = 256 * 1024;
}

FolderIndex::FolderIndex() {
  origins_.emplace_back();
  originIds_.emplace("", 0);
}

FolderIndex::~FolderIndex() = default;
FolderIndex::FolderIndex(FolderIndex&&) noexcept = default;
FolderIndex& FolderIndex::operator=(FolderIndex&&) noexcept = default;

FolderIndex::FolderIndex(const FolderIndex& o) : FolderIndex() { copyFrom(o); }

FolderIndex& FolderIndex::operator=(const FolderIndex& o) {
  if (this != &o) {
    FolderIndex fresh(o);
    *this = std::move(fresh);
  }
  return *this;
}

void FolderIndex::copyFrom(const FolderIndex& o) {
  origins_ = o.origins_;
  originIds_ = o.originIds_;
  map_.reserve(o.map_.size());
  for (const auto& [path, rec] : o.map_) {
    Rec r = rec;
    r.seen = 0;
    map_.emplace(store(path), r);
  }
  liveFiles_ = o.liveFiles_;
  liveBytes_ = o.liveBytes_;
}

size_t FolderIndex::Hash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

std::string_view FolderIndex::store(std::string_view path) {
  if (path.size() > kChunk / 4) {
    // A long path gets a chunk of its own, kept in front of the current one.
    auto big = std::make_unique<char[]>(path.size());
    std::memcpy(big.get(), path.data(), path.size());
    std::string_view v(big.get(), path.size());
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
  liveBytes_ += static_cast<uint64_t>(r.size) * static_cast<uint64_t>(static_cast<int64_t>(sign));
}

const FolderIndex::Rec* FolderIndex::find(std::string_view path) const {
  auto it = map_.find(path);
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<Entry> FolderIndex::get(std::string_view path) const {
  const Rec* r = find(path);
  if (!r) return std::nullopt;
  return toEntry(*r);
}

const FolderIndex::Rec* FolderIndex::putRec(std::string_view path, const Rec& r) {
  auto it = map_.find(path);
  if (it != map_.end()) {
    count(it->second, -1);
    uint8_t seen = it->second.seen;
    it->second = r;
    it->second.seen = seen;
  } else {
    it = map_.emplace(store(path), r).first;
    it->second.seen = 0;
  }
  count(it->second, +1);
  return &it->second;
}

const FolderIndex::Rec* FolderIndex::put(std::string_view path, const Entry& e) { return putRec(path, toRec(e)); }

uint32_t FolderIndex::originId(std::string_view origin) {
  if (origin.empty()) return 0;
  auto it = originIds_.find(std::string(origin));
  if (it != originIds_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(origins_.size());
  origins_.emplace_back(origin);
  originIds_.emplace(std::string(origin), id);
  return id;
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

void FolderIndex::newSeenRound() {
  if (round_ == 255) {
    // Marks left from 255 rounds ago would read as fresh: clear them all.
    for (auto& [path, rec] : map_) rec.seen = 0;
    round_ = 1;
  } else {
    ++round_;
  }
}

}  // namespace qlm

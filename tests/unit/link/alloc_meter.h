// Counts the bytes held through the global operator new (live, and the peak
// since the last reset), so a test can assert that hostile input made the
// process allocate little, also under the address sanitizer where resident
// memory and mallinfo say nothing useful. One translation unit of a test
// binary writes QLM_DEFINE_ALLOC_METER at file scope.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qlm::testing {

inline std::atomic<int64_t> gAllocLive{0};
inline std::atomic<int64_t> gAllocPeak{0};

inline void noteAlloc(void* p) {
  const int64_t now =
      gAllocLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gAllocPeak.load();
  while (now > peak && !gAllocPeak.compare_exchange_weak(peak, now)) {
  }
}
inline void noteFree(void* p) {
  if (p) gAllocLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
inline void* meteredNew(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
inline void* meteredNewNoThrow(std::size_t n) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p) noteAlloc(p);
  return p;
}
inline void meteredDelete(void* p) noexcept {
  noteFree(p);
  std::free(p);
}

// Starts a new peak at the bytes live now, and returns them.
inline int64_t resetAllocPeak() {
  const int64_t live = gAllocLive.load();
  gAllocPeak.store(live);
  return live;
}
inline int64_t allocPeak() { return gAllocPeak.load(); }
inline int64_t allocLive() { return gAllocLive.load(); }

// Whether the replacement operators are in this binary: a 4 MiB buffer
// must show.
inline bool allocMeterWorks() {
  const int64_t before = resetAllocPeak();
  {
    auto* p = new char[4 << 20];
    p[0] = 1;
    delete[] p;
  }
  return allocPeak() - before >= (4 << 20);
}

}  // namespace qlm::testing

#define QLM_DEFINE_ALLOC_METER                                                                                       \
  void* operator new(std::size_t n) { return qlm::testing::meteredNew(n); }                                          \
  void* operator new[](std::size_t n) { return qlm::testing::meteredNew(n); }                                        \
  void operator delete(void* p) noexcept { qlm::testing::meteredDelete(p); }                                         \
  void operator delete[](void* p) noexcept { qlm::testing::meteredDelete(p); }                                       \
  void operator delete(void* p, std::size_t) noexcept { qlm::testing::meteredDelete(p); }                            \
  void operator delete[](void* p, std::size_t) noexcept { qlm::testing::meteredDelete(p); }                          \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return qlm::testing::meteredNewNoThrow(n); }   \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return qlm::testing::meteredNewNoThrow(n); } \
  void operator delete(void* p, const std::nothrow_t&) noexcept { qlm::testing::meteredDelete(p); }                  \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { qlm::testing::meteredDelete(p); }

/*
 * Applies the process-wide malloc settings at most once and hands free heap memory back to the
 * system on request.
 */
#include "core/base/heap.h"

#include <malloc.h>

#include <mutex>

namespace qlm {

void configureHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, kHeapArenas);
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 10);
  });
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace qlm

#include "core/base/heap.h"

#include <malloc.h>

namespace qlm {

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace qlm

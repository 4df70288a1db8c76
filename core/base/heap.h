// The process heap: giving freed memory back to the system.
#pragma once

namespace qlm {

// Returns to the system the memory the allocator holds free, in every
// arena, not only at the top of the heap. Work on a large index (a copy, its
// text encoded or decoded, a pull's list) frees megabytes in the middle of
// the heap that the allocator would otherwise keep resident for good. It
// walks the allocator's free lists: call it after such work, not for every
// small step. Safe from any thread.
void releaseFreeMemory();

}  // namespace qlm

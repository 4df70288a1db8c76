// The process heap: how the allocator keeps memory, and giving freed memory
// back to the system.
#pragma once

namespace qlm {

// Sets the allocator's rules for this process, once (later calls do
// nothing); the engine calls it when it is made, so both front ends and
// every engine in a test or benchmark run with them: at most kHeapArenas
// arenas (a pull's many threads would otherwise each take one, holding
// freed memory apart), blocks of 128 KiB and more (an index's text, a
// large receive buffer) mapped on their own and unmapped when freed, and
// an arena's free top given back beyond 512 KiB, both figures fixed rather
// than raised by the allocator after a large block is freed. Measured with
// 100,000 files indexed and idle: about 50 MiB resident down to 19 MiB on
// both the serving and the pulling computer, the pull no slower.
void configureHeap();
inline constexpr int kHeapArenas = 2;

// Returns to the system the memory the allocator holds free, in every
// arena, not only at the top of the heap. Work on a large index (a copy, its
// text encoded or decoded, a pull's list) frees megabytes in the middle of
// the heap that the allocator would otherwise keep resident for good. It
// walks the allocator's free lists: call it after such work, not for every
// small step. Safe from any thread.
void releaseFreeMemory();

}  // namespace qlm

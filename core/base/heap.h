// The process heap: how the allocator keeps memory, and giving freed memory
// back to the system.
#pragma once

namespace qlm {

// Sets the allocator's rules for this process, once (later calls do
// nothing); the engine calls it when it is made, so both front ends and
// every engine in a test or benchmark run with them:
//   - at most kHeapArenas arenas: a pull's many short-lived threads would
//     otherwise each leave an arena of their own, holding memory apart;
//   - blocks of 128 KiB and more (an index's text, a large receive buffer)
//     mapped on their own and unmapped when freed, and an arena's free top
//     given back beyond 512 KiB. Fixed figures: left to itself the
//     allocator raises both after a large block is freed (up to 32 and
//     64 MiB), and an arena other than the main one then keeps that much
//     resident for good, since releaseFreeMemory cannot shrink its top.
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

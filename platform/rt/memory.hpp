#pragma once

// What the allocator keeps of memory the program freed. glibc gives every
// thread that meets contention an arena of its own, up to eight a CPU, and
// keeps what was freed in each for that arena's next use: after a sync
// session or the save of a big note, memory that the run time's workers
// freed stayed with the process. Measured side by side on a device serving
// 1,100 notes of 256 KB (bench/memory): two arenas held its peak to 35 MiB
// over idle, where the default held 125 MiB and kept it, jemalloc 136 MiB.

namespace vael::rt {

// Bounds the allocator to two arenas for the rest of the process. Called by
// every Runtime before its workers start; idempotent.
void bound_allocator_arenas();

// Hands the free pages the allocator holds back to the system. For the end
// of large work (a sync session, a big save): it walks every arena, which
// costs a few milliseconds on a large heap.
void give_back_memory();

}  // namespace vael::rt

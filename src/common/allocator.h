#pragma once
// How the process's allocator hands memory back to the system.

namespace zarivo::allocator {

// Downloads hold each body whole (pictures and depth maps of a few hundred KB to a few MB), and
// their bytes pass through buffers of that size. By default glibc maps each such block on its own
// and unmaps it when freed, and returns the free top of a heap to the system as soon as it passes
// a few hundred KB, so every download faulted its pages in anew, and every unmap interrupted each
// of the process's threads. From this call on, blocks up to 4 MiB come from the heaps and up to
// 8 MiB of free memory stays at a heap's top for the next ones. Call it first thing in main.
void keep_freed_blocks_for_reuse();

}  // namespace zarivo::allocator

#pragma once
// How the process's allocator hands memory back to the system, and how many arenas it keeps.

namespace zarivo::allocator {

// Downloads hold each body whole (pictures and depth maps of a few hundred KB to a few MB), and
// their bytes pass through buffers of that size. By default glibc maps each such block on its own
// and unmaps it when freed, and returns the free top of a heap to the system as soon as it passes
// a few hundred KB, so every download faulted its pages in anew, and every unmap interrupted each
// of the process's threads. From this call on, blocks up to 4 MiB come from the heaps and up to
// 8 MiB of free memory stays at a heap's top for the next ones. Call it first thing in main.
void keep_freed_blocks_for_reuse();

// The arenas a process of ours allocates from. By default glibc gives a thread that allocates an
// arena of its own, up to eight per core, and each arena keeps the free memory its threads left;
// the program's and the web process's few dozen threads, most of them asleep, so kept a few MB
// more with every new thread that took one, all day. Two arenas serve these threads.
inline constexpr int kArenas = 2;

// This process keeps to kArenas from this call on. Call it first thing in main, before any thread
// starts.
void limit_arenas();

// The processes this one starts from now on keep to kArenas (MALLOC_ARENA_MAX in the environment
// they inherit); the web and network processes start with the web context. A value the user has
// set is kept.
void limit_arenas_of_children();

}  // namespace zarivo::allocator

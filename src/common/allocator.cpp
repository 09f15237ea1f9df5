/*
 * Tunes glibc malloc with mallopt for this process's reuse thresholds and arena count, and through
 * an inherited MALLOC_ARENA_MAX for processes it later starts.
 */
#include "common/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <string>

namespace zarivo::allocator {

void keep_freed_blocks_for_reuse() {
  constexpr int kMappedFrom = 4 << 20;
  constexpr int kTrimmedFrom = 8 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimmedFrom);
}

void limit_arenas() { ::mallopt(M_ARENA_MAX, kArenas); }

void limit_arenas_of_children() {
  ::setenv("MALLOC_ARENA_MAX", std::to_string(kArenas).c_str(), 0);
}

}  // namespace zarivo::allocator

#include "common/allocator.h"

#include <malloc.h>

namespace zarivo::allocator {

void keep_freed_blocks_for_reuse() {
  constexpr int kMappedFrom = 4 << 20;
  constexpr int kTrimmedFrom = 8 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimmedFrom);
}

}  // namespace zarivo::allocator

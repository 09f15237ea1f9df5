#pragma once
// Counts the bytes that malloc, and everything built on it (operator new, libpng, libwebp, zlib),
// holds in this test program, and the most it held at once, so a test can bound the real peak of
// a piece of work. Linked into one test program only: it stands in front of the C library's
// allocator there (or, under AddressSanitizer, hooks into the sanitizer's allocator).

#include <cstdint>

namespace zarivo::test {

// Measures from its construction: `bytes()` is the most bytes held at once since then, beyond
// those held at the start. One measurement at a time.
class AllocationPeak {
 public:
  AllocationPeak();
  uint64_t bytes() const;

 private:
  uint64_t start_;
};

}  // namespace zarivo::test

/*
 * Keeps two process-wide counters, the bytes held now and the most held at once, fed by every
 * allocation and release in the program. Without AddressSanitizer it defines malloc, free and the
 * other allocation functions to forward to the C library's __libc_ functions and count each
 * block's usable size. Under AddressSanitizer it registers hooks with the sanitizer instead.
 * AllocationPeak takes the held count as its base and resets the maximum to it. Because all
 * instances share the counters, overlapping measurements disturb each other.
 */
#include "depth/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<uint64_t> held{0};
std::atomic<uint64_t> most{0};

void count_taken(uint64_t bytes) {
  // fetch_add returns the old value, so adding bytes again gives the new total.
  const uint64_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  uint64_t seen = most.load(std::memory_order_relaxed);
  // A failed compare_exchange reloads seen, and the loop stops once this total is stored or a
  // larger one is already there. For example, with held 100 and most 120, taking 50 stores 150.
  while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void count_given_back(uint64_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

// AddressSanitizer owns malloc here; it tells every allocation and release to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
// The release hook gets no size, so the size is asked of the sanitizer.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);

namespace {

void on_allocation(const volatile void*, size_t size) { count_taken(size); }
void on_release(const volatile void* pointer) {
  if (pointer) count_given_back(__sanitizer_get_allocated_size(pointer));
}

// The initialiser installs the hooks during static initialisation, before any test runs.
[[maybe_unused]] const bool hooked =
    __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release) != 0;

}  // namespace

#else

// The C library's allocator under its own names; the functions below stand in front of it for the
// whole program and count the usable size of every block.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {

void* counted(void* block) {
  // The usable size includes the allocator's rounding, and a null (failed) block counts nothing.
  if (block) count_taken(malloc_usable_size(block));
  return block;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }

void* realloc(void* block, size_t size) {
  const size_t before = block ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  // A failed resize leaves the old block held, so no count changes.
  if (moved == nullptr && size != 0) return nullptr;  // the old block stays
  // The old size is given back and the new block counted, so growing a 24-byte block to 1000 bytes
  // gives back 24 and counts at least 1000.
  count_given_back(before);
  return counted(moved);
}

void free(void* block) {
  if (block) count_given_back(malloc_usable_size(block));
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }

void* aligned_alloc(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  // Only a power of two at least as large as a pointer is accepted, because x & (x−1) is zero only
  // for powers of two.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = counted(__libc_memalign(alignment, size));
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(size_t size) { return counted(__libc_valloc(size)); }

void* pvalloc(size_t size) { return counted(__libc_pvalloc(size)); }

}  // extern "C"

#endif

namespace zarivo::test {

// Resetting most to the current holding makes earlier peaks count for nothing.
AllocationPeak::AllocationPeak() : start_(held.load()) { most.store(start_); }

// The peak since construction minus the base: a base of 5 MB and a peak of 6 MB give 1 MB.
uint64_t AllocationPeak::bytes() const { return most.load() - start_; }

}  // namespace zarivo::test

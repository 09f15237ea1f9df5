// The arena limit, checked in glibc's own report of this process's arenas. The cases run in a
// process of their own (this executable holds nothing else), whose only threads are the ones a
// case starts.

#include "common/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace zarivo {
namespace {

// The arenas in malloc_info's report: one <heap nr="..."> element each.
int arenas_in_use() {
  char* text = nullptr;
  size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (!report) return -1;
  ::malloc_info(0, report);
  std::fclose(report);
  const std::string xml(text, size);
  std::free(text);
  int count = 0;
  for (auto at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1))
    ++count;
  return count;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcAllocates = false;
#else
constexpr bool kGlibcAllocates = true;
#endif

TEST(Allocator, ManyThreadsAllocatingAtOnceShareTheFewArenas) {
  if (!kGlibcAllocates) GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
  allocator::limit_arenas();
  // Every thread holds a block until all have one: glibc would give each an arena of its own.
  constexpr int kThreads = 12;
  std::latch all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all_hold, i] {
      std::vector<std::string> titles(64, std::string(200 + i, 'x'));
      all_hold.arrive_and_wait();
    });
  }
  for (auto& thread : threads) thread.join();
  const int arenas = arenas_in_use();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, allocator::kArenas);
}

}  // namespace
}  // namespace zarivo

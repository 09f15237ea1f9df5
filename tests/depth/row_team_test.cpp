// The row team: every row is handed out exactly once, and a failing chunk reaches the caller.

#include "depth/row_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

namespace zarivo::depth {
namespace {

TEST(RowTeam, EveryRowOnceWhateverTheChunkAndTeamSize) {
  for (const size_t members : {1u, 3u, 8u}) {
    RowTeam team(members);
    for (const size_t chunk : {0u, 1u, 7u, 1000u}) {
      std::vector<std::atomic<int>> seen(997);
      for (int job = 0; job < 3; ++job) {
        team.for_rows(
            seen.size(),
            [&](size_t first, size_t last) {
              for (size_t i = first; i < last; ++i) ++seen[i];
            },
            chunk);
      }
      for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], 3) << "members " << members << " chunk " << chunk << " row " << i;
      }
    }
  }
}

TEST(RowTeam, AFailingChunkIsRethrownToTheCaller) {
  RowTeam team(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(team.for_rows(
                   64,
                   [&](size_t first, size_t) {
                     ++ran;
                     if (first == 8) throw std::bad_alloc();
                   },
                   1),
               std::bad_alloc);
  // The team still works afterwards.
  std::atomic<size_t> rows{0};
  team.for_rows(100, [&](size_t first, size_t last) { rows += last - first; });
  EXPECT_EQ(rows, 100u);
}

}  // namespace
}  // namespace zarivo::depth

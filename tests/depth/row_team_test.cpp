// The row team: every row is handed out exactly once, and a failing chunk reaches the caller.

#include "depth/row_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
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

// start() returns while the helpers work (the caller is free meanwhile), finish() joins in and
// rethrows; a team whose job is never finished waits for the chunks running and drops the rest.
TEST(RowTeam, AStartedJobRunsWhileTheCallerWorksAndFinishJoinsIt) {
  RowTeam team(4);
  std::atomic<size_t> rows{0};
  std::atomic<bool> released{false};
  std::atomic<bool> held_too_long{false};
  team.start(
      64,
      [&](size_t first, size_t last) {
        // Every chunk waits until the caller, back from start(), lets them go (a start() that
        // ran the job itself would wait here until the limit).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!released && !held_too_long) {
          if (std::chrono::steady_clock::now() > limit) held_too_long = true;
          std::this_thread::yield();
        }
        rows += last - first;
      },
      1);
  EXPECT_FALSE(held_too_long);
  released = true;
  team.finish();
  EXPECT_FALSE(held_too_long);
  EXPECT_EQ(rows, 64u);

  team.start(
      8,
      [&](size_t first, size_t) {
        if (first == 3) throw std::bad_alloc();
      },
      1);
  EXPECT_THROW(team.finish(), std::bad_alloc);

  std::atomic<int> running{0};
  {
    RowTeam abandoned(3);
    abandoned.start(
        1000,
        [&](size_t, size_t) {
          ++running;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --running;
        },
        1);
  }
  EXPECT_EQ(running, 0);  // nothing runs once the team is gone
}

// Chunks that are not available yet are never taken, whatever the helpers do meanwhile; the
// ones made available run on the helpers before finish(), which runs the rest.
TEST(RowTeam, OnlyAvailableChunksAreTaken) {
  RowTeam team(4);
  std::vector<std::atomic<int>> ran(20);
  std::atomic<int> count{0};
  team.start(
      ran.size(),
      [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) ++ran[i];
        count += static_cast<int>(last - first);
      },
      1, 0);
  team.make_available(5);
  if (team.size() > 1) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count < 5 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(count, 5) << "the helpers did not take the available chunks";
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i < 5 ? 1 : 0) << i;
  }
  team.finish();
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], 1) << i;
}

}  // namespace
}  // namespace zarivo::depth

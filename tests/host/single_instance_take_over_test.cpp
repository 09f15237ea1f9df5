// The single-instance guard handed to a new version of the program: the running one starts it with
// the guard's lock and socket, and it takes them over instead of handing its start to the running
// one; a later start then reaches the new version.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/single_instance.h"
#include "support/temp_dir.h"

namespace zarivo::host {
namespace {

namespace fs = std::filesystem;

// One byte from `fd` within a generous limit; 0 when none came.
char read_byte(int fd) {
  pollfd wait{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&wait, 1, 60000) != 1 || ::read(fd, &byte, 1) != 1) return 0;
  return byte;
}

TEST(SingleInstanceTakeOver, ANewVersionStartedByTheHolderTakesTheGuardOver) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  auto guard = InstanceGuard::acquire(folder, {});
  ASSERT_TRUE(guard && *guard);
  ASSERT_TRUE((*guard)->serve([](StartRequest) {}));
  const auto inheritance = let_go_for_successor();
  ASSERT_TRUE(inheritance);

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new version, with what it inherited: it takes the guard and serves later starts.
    ::close(report[0]);
    auto taken = InstanceGuard::acquire(folder, {{"zarivo"}, "/"}, std::chrono::milliseconds(2000),
                                        *inheritance);
    const bool took = taken && *taken;
    if (took) (void)(*taken)->serve([&](StartRequest) { (void)!::write(report[1], "d", 1); });
    (void)!::write(report[1], took ? "t" : "f", 1);
    for (;;) ::pause();
  }
  // Whatever the outcome, the stand-in for the new version ends with the test.
  struct Ends {
    pid_t pid;
    void now() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Ends() { now(); }
  } ends{child};
  ::close(report[1]);
  ASSERT_EQ(read_byte(report[0]), 't') << "the new version did not take the guard over";

  // The old version lets go; a later start reaches the new one.
  guard->reset();
  EXPECT_FALSE(let_go_for_successor());
  const auto later = InstanceGuard::acquire(folder, {{"/usr/bin/zarivo"}, "/home/王/桌面"});
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later) << "handed over";
  EXPECT_EQ(read_byte(report[0]), 'd');
  ::close(report[0]);
  ends.now();

  // With the new version gone, the guard is free again.
  const auto after = InstanceGuard::acquire(folder, {});
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after);
}

TEST(SingleInstanceTakeOver, DescriptorsThatAreNotThisFoldersGuardAreNotTakenOver) {
  testing::TempDir root;
  auto other = InstanceGuard::acquire(root / "other", {});
  ASSERT_TRUE(other && *other);
  const auto inheritance = let_go_for_successor();
  ASSERT_TRUE(inheritance);
  // Copies of another folder's guard, then of things that are no guard at all.
  const int lock = ::dup(inheritance->lock);
  const int listener = ::dup(inheritance->listener);
  const int null_a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (const auto& [first, second] : {std::pair{lock, listener}, std::pair{null_a, null_b}}) {
    const fs::path folder = root / ("guard-" + std::to_string(first));
    auto guard = InstanceGuard::acquire(folder, {}, kHandOverLimit, InheritedGuard{first, second});
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE(*guard) << "a first start in its folder";
    // The strange descriptors are closed, not kept (the new guard's may have their numbers).
    const auto own = let_go_for_successor();
    ASSERT_TRUE(own);
    for (const int fd : {first, second}) {
      const bool reused = fd == own->lock || fd == own->listener;
      EXPECT_TRUE(reused || ::fcntl(fd, F_GETFD) == -1) << fd;
    }
  }
  // The other folder's guard is untouched: a later start there still reaches it.
  ASSERT_TRUE((*other)->serve([](StartRequest) {}));
  ASSERT_TRUE((*other)->resume());
  const auto later = InstanceGuard::acquire(root / "other", {{"zarivo"}, "/"});
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later);
}

}  // namespace
}  // namespace zarivo::host

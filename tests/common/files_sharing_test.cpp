// The data folder's shared files: replacing a file step by step, the folder's save lock across
// processes, files kept aside, and a file each process removes only while it is its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "common/files.h"
#include "common/folder_lock.h"
#include "common/owned_file.h"
#include "support/folder_entries.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::entries_of;

// One byte through a pipe, waited for up to a minute: false when none came.
bool await_byte(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, 60000) == 1 && ::read(fd, &byte, 1) == 1;
}

// A child process that takes the folder's lock, says so, and lets go when told to (or when the
// parent's end of the pipe closes).
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& folder) {
    int to_child[2], to_parent[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(to_parent), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      auto lock = FolderLock::take(folder);
      if (!lock || ::write(to_parent[1], "L", 1) != 1) ::_exit(1);
      await_byte(to_child[0]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    tell_ = to_child[1];
    hear_ = to_parent[0];
  }
  ~LockHolder() {
    release();
    ::close(hear_);
  }
  bool holds() { return await_byte(hear_); }
  void release() {
    if (tell_ < 0) return;
    (void)!::write(tell_, "R", 1);
    ::close(tell_);
    tell_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int tell_ = -1;
  int hear_ = -1;
};

TEST(FolderLock, AnotherProcessWaitsForItAndGivesUpAtItsLimit) {
  testing::TempDir folder;
  LockHolder holder(folder.path());
  ASSERT_TRUE(holder.holds());
  const auto started = std::chrono::steady_clock::now();
  auto refused = FolderLock::take(folder.path(), std::chrono::milliseconds(300));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "等待数据目录锁超时: " + (folder / "saves.lock").string());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  holder.release();
  EXPECT_TRUE(FolderLock::take(folder.path(), std::chrono::milliseconds(0)));

  // Two holders in one process take turns as well.
  auto first = FolderLock::take(folder.path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(FolderLock::take(folder.path(), std::chrono::milliseconds(0)));

  auto missing = FolderLock::take(folder / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, AReplacementTellsWhichStepFailedAndLeavesNoTemporaryFile) {
  testing::TempDir folder;
  const auto write = [](int fd) { return files::write_all(fd, "新的内容"); };
  auto no_folder = files::replace_file_by_steps(folder / "missing" / "config.json", write);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, files::ReplaceStep::write);
  EXPECT_EQ(no_folder.error().text, "No such file or directory (os error 2)");

  auto refused = files::replace_file_by_steps(
      folder / "config.json", [](int) -> Result<> { return fail("the writer gave up"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, files::ReplaceStep::write);
  EXPECT_EQ(refused.error().text, "the writer gave up");

  std::filesystem::create_directories(folder / "config.json" / "occupied");
  auto occupied = files::replace_file_by_steps(folder / "config.json", write);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().step, files::ReplaceStep::rename);
  EXPECT_THAT(occupied.error().text, HasSubstr("os error"));
  EXPECT_EQ(entries_of(folder.path()), std::vector<std::string>{"config.json"});
}

TEST(Files, AFileSetAsideKeepsItsBytesAndReplacesNothing) {
  testing::TempDir folder;
  const std::string half = R"({"sources":[{"name":"国际新闻","url":"https://ex)";
  std::vector<std::filesystem::path> kept;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(files::replace_file(folder / "config.json", half + std::to_string(round)));
    auto aside = files::set_aside(folder / "config.json", "unreadable");
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(aside->parent_path(), folder.path());
    EXPECT_THAT(aside->filename().string(), StartsWith("config.json.unreadable-"));
    EXPECT_EQ(*files::read_file(*aside), half + std::to_string(round));
    kept.push_back(*aside);
  }
  // Set aside within one second, each got a name of its own.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(std::unique(kept.begin(), kept.end()), kept.end());
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json"));
  EXPECT_FALSE(files::set_aside(folder / "config.json", "unreadable"));
}

// An old version that quits while a new one runs leaves the new one's picture alone.
TEST(OwnedFile, IsRemovedOnlyWhileItIsTheFileWrittenByItsOwner) {
  testing::TempDir folder;
  const auto path = folder / "zarivo-tray.png";
  auto old_version = OwnedFile::write(path, "\x89PNG old");
  ASSERT_TRUE(old_version) << old_version.error();
  auto new_version = OwnedFile::write(path, "\x89PNG new");
  ASSERT_TRUE(new_version) << new_version.error();
  old_version->remove();
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(*files::read_file(path), "\x89PNG new");
  new_version->remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Written again by a third start, it stays until that one removes it.
  auto third = OwnedFile::write(path, "\x89PNG third");
  ASSERT_TRUE(third);
  new_version->remove();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(OwnedFile::write(folder / "missing" / "zarivo-tray.png", "x"));
}

}  // namespace
}  // namespace zarivo

/*
 * Tests the installer against a throwaway installation folder, <prefix>/lib/zarivo with version
 * 0.3.7 installed and a relative "current" link to it. They check how the running program finds
 * its installation and its lasting path, how install_version unpacks a gzipped tar beside the
 * running version, how switch_current and undo_install move the link, and how the .hand-over
 * record drives recover_unfinished_hand_over. Most failure cases end by checking that the running
 * version's bytes and the current link are unchanged. Process marks come from forked children: a
 * reaped one (ended_process) or a live sleep (Sleeper) killed at the end of its scope.
 */
#include "installer/installation.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/files.h"
#include "installer/tar_archive.h"
#include "support/temp_dir.h"

namespace zarivo::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarivo::testing::TarArchive;

// <prefix>/lib/zarivo with 0.3.7 installed and current, as `cmake --install` leaves it.
class InstallationTest : public ::testing::Test {
 protected:
  // The link target is the bare name "0.3.7", which current() reads back verbatim.
  void SetUp() override {
    fs::create_directories(root / "0.3.7");
    EXPECT_TRUE(files::write_file(root / "0.3.7" / "zarivo", running_program_bytes));
    fs::permissions(root / "0.3.7" / "zarivo", fs::perms(0755));
    fs::create_symlink("0.3.7", root / "current");
  }

  // On failure this records the error and returns an empty Installation, so the test carries on to
  // its own checks.
  Installation installation() {
    auto found = find_installation(root / "0.3.7" / "zarivo");
    EXPECT_TRUE(found) << found.error();
    return found.value_or(Installation{});
  }

  // The package goes in temp, outside root, so names() sees only the installation's own entries.
  fs::path package(const TarArchive& archive) {
    const fs::path path = temp / "zarivo-0.4.0-linux-x86_64.tar.gz";
    EXPECT_TRUE(files::write_file(path, archive.gzipped()));
    return path;
  }

  std::string current() { return fs::read_symlink(root / "current").string(); }

  // The names in the installation's folder.
  std::vector<std::string> names() {
    std::vector<std::string> found;
    // directory_iterator's order is unspecified; the sort makes the vector comparisons stable.
    for (const auto& entry : fs::directory_iterator(root)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  void expect_running_version_untouched() {
    EXPECT_EQ(current(), "0.3.7");
    EXPECT_EQ(files::read_file(root / "0.3.7" / "zarivo").value_or(""), running_program_bytes);
  }

  zarivo::testing::TempDir temp;
  fs::path root = temp / "prefix" / "lib" / "zarivo";
  // The literal is split because a hex escape takes every hex digit after it; "\x7fELF" would read
  // the E into the escape.
  const std::string running_program_bytes =
      "\x7f"
      "ELF zarivo 0.3.7";
  const std::string new_program_bytes =
      "\x7f"
      "ELF zarivo 0.4.0";
};

TEST_F(InstallationTest, TheRunningProgramsInstallationIsFound) {
  const Installation found = installation();
  EXPECT_EQ(found.root, root);
  EXPECT_EQ(found.running_version, "0.3.7");
}

// An installed program maps to root/current/zarivo, a path that follows later switches; a path
// outside an installation comes back unchanged, even one that does not exist.
TEST_F(InstallationTest, WhatStartsTheProgramFollowsTheCurrentVersion) {
  EXPECT_EQ(lasting_program(root / "0.3.7" / "zarivo"), root / "current" / "zarivo");
  const fs::path build_tree = temp / "build" / "release" / "src" / "zarivo";
  EXPECT_EQ(lasting_program(build_tree), build_tree);
}

// Each case fails: a build tree program, a version folder that current does not name, another file
// name in the current folder, and an empty path. The link named not-current, outside root,
// installs nothing.
TEST_F(InstallationTest, AProgramThatIsNotInstalledSaysSo) {
  fs::create_directories(temp / "build" / "release" / "src");
  fs::create_symlink("0.3.7", temp / "prefix" / "lib" / "not-current");
  fs::create_directories(root / "0.3.6");
  for (const fs::path& program :
       {temp / "build" / "release" / "src" / "zarivo", root / "0.3.6" / "zarivo",
        root / "0.3.7" / "zarivo-test", fs::path()}) {
    auto found = find_installation(program);
    ASSERT_FALSE(found) << program;
    EXPECT_THAT(found.error(), StartsWith("此程序不是安装版（"));
    EXPECT_THAT(found.error(), HasSubstr("不能自行安装更新：请用 cmake --install 安装后再更新"));
  }
}

// The old 0.3.5 folder and the leftover .install-old must be gone afterwards, per names(). The new
// program is not found as installed until switch_current points current at it.
TEST_F(InstallationTest, AnUpdateIsUnpackedBesideTheRunningVersionWhichStaysCurrent) {
  fs::create_directories(root / "0.3.5");  // an older version nothing starts any more
  fs::create_directories(root / ".install-old");
  const fs::path program = [&] {
    auto installed =
        install_version(installation(), "0.4.0",
                        package(TarArchive()
                                    .folder("zarivo-0.4.0/")
                                    .file("zarivo-0.4.0/zarivo", new_program_bytes, 0755)
                                    .file("zarivo-0.4.0/README.txt", "zarivo 0.4.0\n")));
    EXPECT_TRUE(installed) << installed.error();
    return installed.value_or(fs::path());
  }();
  EXPECT_EQ(program, root / "0.4.0" / "zarivo");
  // Current until the new version has taken over.
  EXPECT_EQ(current(), "0.3.7");
  EXPECT_EQ(files::read_file(root / "0.4.0" / "zarivo").value_or(""), new_program_bytes);
  EXPECT_EQ(files::read_file(root / "0.4.0" / "README.txt").value_or(""), "zarivo 0.4.0\n");
  // The running version is still there (it is running), the unused ones are gone.
  EXPECT_EQ(files::read_file(root / "0.3.7" / "zarivo").value_or(""), running_program_bytes);
  EXPECT_EQ(names(), (std::vector<std::string>{"0.3.7", "0.4.0", "current"}));
  // The new version's program finds itself installed once it is current.
  EXPECT_FALSE(find_installation(program));
  ASSERT_TRUE(switch_current(root, "0.4.0"));
  auto from_new = find_installation(program);
  ASSERT_TRUE(from_new) << from_new.error();
  EXPECT_EQ(from_new->running_version, "0.4.0");
}

// A program at the archive's top level still lands in root/0.4.0, and that folder gets mode 0755.
TEST_F(InstallationTest, APackageWithItsFilesAtTheTopInstallsToo) {
  auto installed = install_version(installation(), "0.4.0",
                                   package(TarArchive().file("zarivo", new_program_bytes, 0755)));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(files::read_file(root / "0.4.0" / "zarivo").value_or(""), new_program_bytes);
  // Readable by all, as the version folders of packages with one folder are.
  EXPECT_EQ(fs::status(root / "0.4.0").permissions(), fs::perms(0755));
}

TEST_F(InstallationTest, APackageThatCannotBeInstalledLeavesTheRunningVersionAlone) {
  // Each failing case must leave this folder present but empty. A program without execute bits
  // (0644) fails with the same error as one that is missing.
  fs::create_directories(root / "0.4.0");  // a leftover of an earlier attempt is replaced, not used
  struct Case {
    const char* what;
    TarArchive archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a parent step",
       TarArchive()
           .folder("zarivo-0.4.0/")
           .file("zarivo-0.4.0/zarivo", new_program_bytes, 0755)
           .file("zarivo-0.4.0/../0.3.7/zarivo", "replaced"),
       "更新包无法解压: 条目 \"zarivo-0.4.0/../0.3.7/zarivo\" 路径含有 \"..\""},
      {"a link out of the tree",
       TarArchive().folder("zarivo-0.4.0/").symlink("zarivo-0.4.0/zarivo", "../0.3.7/zarivo"),
       "更新包无法解压: 条目 \"zarivo-0.4.0/zarivo\" 是符号链接"},
      {"no program", TarArchive().folder("zarivo-0.4.0/").file("zarivo-0.4.0/README.txt", "x"),
       "更新包中没有可执行的程序 zarivo"},
      {"a program that cannot run",
       TarArchive().folder("zarivo-0.4.0/").file("zarivo-0.4.0/zarivo", new_program_bytes, 0644),
       "更新包中没有可执行的程序 zarivo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = install_version(installation(), "0.4.0", package(c.archive));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    expect_running_version_untouched();
    EXPECT_EQ(names(), (std::vector<std::string>{"0.3.7", "0.4.0", "current"}));
    EXPECT_TRUE(fs::is_empty(root / "0.4.0"));
  }

  // Installing over the running version, or under a version name containing "../", is refused
  // before any unpacking; a package file that does not exist fails on opening.
  auto running = install_version(installation(), "0.3.7",
                                 package(TarArchive().file("zarivo", new_program_bytes, 0755)));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "该版本正在运行: 0.3.7");
  auto escaping = install_version(installation(), "../0.3.7",
                                  package(TarArchive().file("zarivo", new_program_bytes, 0755)));
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error(), "版本号不能作为文件夹名: ../0.3.7");
  const fs::path missing = temp / "missing.tar.gz";
  auto unreadable = install_version(installation(), "0.4.0", missing);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), StartsWith("更新包无法解压: 无法打开更新包 "));
  expect_running_version_untouched();
}

TEST_F(InstallationTest, UndoingAnInstallMakesTheRunningVersionCurrentAgain) {
  const Installation running = installation();
  auto installed = install_version(running, "0.4.0",
                                   package(TarArchive().file("zarivo", new_program_bytes, 0755)));
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(switch_current(root, "0.4.0"));  // it had taken over, then failed
  // After current had moved to 0.4.0, the undo points it back at the running version and removes
  // the 0.4.0 folder.
  ASSERT_TRUE(undo_install(running, "0.4.0"));
  expect_running_version_untouched();
  EXPECT_EQ(names(), (std::vector<std::string>{"0.3.7", "current"}));
}

// A process that has ended: the mark of a reaped child.
ProcessMark ended_process() {
  // The mark is read while the child is still unreaped, so its pid still exists; {child, 0} is
  // kept if that read fails. After waitpid the mark names a process that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ProcessMark mark{child, 0};
  if (const auto live = mark_of(child)) mark = *live;
  ::waitpid(child, nullptr, 0);
  return mark;
}

// pid is set by fork in its initializer before the body runs; the child becomes sleep 600, or
// exits with 127 if exec fails. The destructor kills and reaps it whatever the test did.
struct Sleeper {
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ProcessMark mark() const { return mark_of(pid).value_or(ProcessMark{}); }
  // WNOWAIT checks without reaping, so the destructor's waitpid still reaps. With WNOHANG a live
  // child gives 0 with si_pid 0, hence the pid comparison.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  }
};

// Rejected texts: one without a "new" line, an empty file, and one whose "to" version holds "../".
TEST_F(InstallationTest, TheHandOverRecordIsReadAsWrittenAndNothingElseIsOne) {
  const UnfinishedHandOver record{"0.3.7", "0.4.0", {4242, 17}, {4243, 18}};
  ASSERT_TRUE(record_hand_over(root, record));
  EXPECT_EQ(read_hand_over(root), record);
  for (const std::string text :
       {"from 0.3.7\nto 0.4.0\nold 1 2\n", "", "from 0.3.7\nto ../x\nold 1 2\nnew 3 4\n"}) {
    ASSERT_TRUE(files::write_file(root / ".hand-over", text));
    EXPECT_FALSE(read_hand_over(root)) << text;
  }
  remove_hand_over_record(root);
  EXPECT_FALSE(fs::exists(root / ".hand-over"));
  EXPECT_EQ(mark_of(::getpid())->pid, ::getpid());
  EXPECT_FALSE(is_running(ended_process()));
}

TEST_F(InstallationTest, AStartAfterAHandOverWhoseOldSideWasKilledStopsTheNewOneAndGoesOn) {
  const fs::path program = root / "0.3.7" / "zarivo";
  // The old side is always an ended process; the new side is either a live sleep or an ended one.
  // Each pass recreates 0.4.0 because the previous recovery removed it.
  for (const bool new_one_hangs : {true, false}) {
    SCOPED_TRACE(new_one_hangs ? "the new version hangs" : "the new version has ended");
    fs::create_directories(root / "0.4.0");
    Sleeper hung;
    const ProcessMark new_side = new_one_hangs ? hung.mark() : ended_process();
    ASSERT_TRUE(record_hand_over(root, {"0.3.7", "0.4.0", ended_process(), new_side}));
    const auto told = recover_unfinished_hand_over(program);
    ASSERT_TRUE(told);
    const std::string why =
        new_one_hangs
            ? "上次更新到 v0.4.0 没有完成（新版本没有报告启动完成，已停止它），继续使用 v0.3.7"
            : "上次更新到 v0.4.0 没有完成（新版本在启动完成前结束），继续使用 v0.3.7";
    EXPECT_EQ(told->line, "[更新] " + why);
    EXPECT_EQ(told->warning, "更新失败: " + why);
    if (new_one_hangs) {
      // Recovery must have killed the hung new version before returning.
      EXPECT_TRUE(hung.ended()) << "stopped before the start goes on";
    }
    EXPECT_FALSE(fs::exists(root / ".hand-over"));
    expect_running_version_untouched();
    EXPECT_EQ(names(), (std::vector<std::string>{"0.3.7", "current"}));
    EXPECT_FALSE(recover_unfinished_hand_over(program)) << "told once";
  }
}

// With the old side still alive, recovery returns nothing and leaves the record, the new folder
// and the new process as they are.
TEST_F(InstallationTest, AHandOverWhoseOldSideRunsIsLeftToIt) {
  fs::create_directories(root / "0.4.0");
  Sleeper old_side, new_side;
  ASSERT_TRUE(record_hand_over(root, {"0.3.7", "0.4.0", old_side.mark(), new_side.mark()}));
  EXPECT_FALSE(recover_unfinished_hand_over(root / "0.3.7" / "zarivo"));
  EXPECT_TRUE(fs::exists(root / ".hand-over"));
  EXPECT_TRUE(fs::exists(root / "0.4.0"));
  EXPECT_FALSE(new_side.ended());
}

}  // namespace
}  // namespace zarivo::installer

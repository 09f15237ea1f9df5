// The hand-over to a new version, with shell scripts standing in for it: one that reports its
// set-up done runs on with what it was handed; one that exits, crashes, cannot run or never reports
// is an error naming why, and nothing of it is left running.

#include "installer/successor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "support/temp_dir.h"

namespace zarivo::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// True when every child of this process has been collected.
// The end of a new version's script that runs on until it is stopped or this process ends.
constexpr std::string_view kRunsOn = "exec tail --pid=$PPID -f /dev/null";

bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class SuccessorTest : public ::testing::Test {
 protected:
  // An executable shell script in the test's folder.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = temp / name;
    EXPECT_TRUE(files::write_file(path, "#!/bin/sh\n" + body + "\n"));
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  zarivo::testing::TempDir temp;
};

TEST_F(SuccessorTest, ANewVersionThatReportsRunsOnWithWhatItWasHandedAndAFreshStartsSignals) {
  // The guard's lock as the running version holds it (close-on-exec, as all its descriptors
  // are), and a descriptor that some library left inheritable.
  const fs::path lock_path = temp / "instance.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ::setenv("ZARIVO_TEST_KEPT", "同一个数据文件夹", 1);
  ::setenv("ZARIVO_TEST_REPLACED", "old", 1);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  struct sigaction ignore {
  }, pipe_before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &pipe_before);

  const fs::path report = temp / "report";
  const fs::path program =
      script("zarivo", "grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + report.string() +
                           "'\n"
                           "echo \"args: $0|$1|$2\" >> '" +
                           report.string() +
                           "'\n"
                           "echo \"env: $ZARIVO_TEST_KEPT|$ZARIVO_TEST_REPLACED\" >> '" +
                           report.string() +
                           "'\n"
                           "echo \"channel: $ZARIVO_STARTED_FD\" >> '" +
                           report.string() +
                           "'\n"
                           "echo fds: >> '" +
                           report.string() +
                           "'\n"
                           "ls /proc/$$/fd >> '" +
                           report.string() +
                           "'\n"
                           "echo started >&$ZARIVO_STARTED_FD\n" +
                           std::string(kRunsOn));
  auto started =
      start_successor(program, {program.string(), "--no-such-option-kept", "新闻 壁纸"},
                      Inheritance{{lock}, {"ZARIVO_TEST_REPLACED=交接", "ZARIVO_TEST_ADDED=1"}});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGPIPE, &pipe_before, nullptr);
  ::unsetenv("ZARIVO_TEST_KEPT");
  ::unsetenv("ZARIVO_TEST_REPLACED");
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = *started;

  // It reported after writing everything: all of it is there.
  const std::string seen = files::read_file(report).value_or("");
  EXPECT_THAT(seen, HasSubstr("SigBlk:\t0000000000000000"));
  EXPECT_THAT(seen, HasSubstr("SigIgn:\t0000000000000000"));
  EXPECT_THAT(seen, HasSubstr("args: " + program.string() + "|--no-such-option-kept|新闻 壁纸\n"));
  EXPECT_THAT(seen, HasSubstr("env: 同一个数据文件夹|交接\n"));
  // Its descriptors: standard input, output and error, the handed lock and the report channel.
  std::set<int> descriptors;
  int channel = -1;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "channel:") words >> channel;
    if (word == "fds:") {
      // The shell's own (it reads its script from 10 on) are not what it was given.
      for (int fd; lines >> fd;)
        if (fd < 10) descriptors.insert(fd);
    }
  }
  ASSERT_LT(std::max({lock, leaked, channel}), 10);
  EXPECT_EQ(descriptors, (std::set<int>{0, 1, 2, lock, channel})) << seen;
  EXPECT_FALSE(descriptors.contains(leaked));

  // It holds the lock with this process: closing ours leaves the lock taken.
  ::close(lock);
  const int other = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  stop(pid);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  ::close(leaked);
  EXPECT_TRUE(no_child_left());
}

TEST_F(SuccessorTest, ANewVersionThatEndsOrCannotRunIsAnErrorNamingWhy) {
  const fs::path not_a_program = temp / "not-a-program";
  ASSERT_TRUE(files::write_file(not_a_program,
                                "\x7f"
                                "ELF zarivo 0.4.0"));
  fs::permissions(not_a_program, fs::perms(0755));
  struct Case {
    const char* what;
    fs::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exits at once", script("exits", "exit 3"), "新版本启动后退出（退出码 3），未完成启动"},
      {"fails its set-up",
       script("fails", "echo 'error while running the application' >&2\nexit 101"),
       "新版本启动后退出（退出码 101），未完成启动"},
      {"crashes", script("crashes", "kill -SEGV $$"), "新版本启动时崩溃（信号 SIGSEGV）"},
      {"aborts", script("aborts", "kill -ABRT $$"), "新版本启动时崩溃（信号 SIGABRT）"},
      {"closes the channel and ends",
       script("closes", "eval \"exec $ZARIVO_STARTED_FD>&-\"\nexit 0"),
       "新版本启动后退出（退出码 0），未完成启动"},
      {"is no program", not_a_program,
       "无法启动新版本 " + not_a_program.string() + ": Exec format error (os error 8)"},
      {"is missing", temp / "missing" / "zarivo",
       "无法启动新版本 " + (temp / "missing" / "zarivo").string() +
           ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = start_successor(c.program, {c.program.string()});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_TRUE(no_child_left());
  }
}

TEST_F(SuccessorTest, ANewVersionThatDoesNotReportInTimeIsStopped) {
  for (const std::string& body :
       {std::string(kRunsOn), "eval \"exec $ZARIVO_STARTED_FD>&-\"\n" + std::string(kRunsOn)}) {
    SCOPED_TRACE(body);
    const fs::path program = script("hangs", body);
    auto started = start_successor(program, {program.string()}, {}, std::chrono::milliseconds(300));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "新版本在 1 秒内没有完成启动，已停止它");
    EXPECT_TRUE(no_child_left());
  }
}

TEST(HandOverEnvironment, BothEntriesAreReadOnceAndTakenOutOfTheEnvironment) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::setenv("ZARIVO_STARTED_FD", std::to_string(pair[1]).c_str(), 1);
  ::setenv("ZARIVO_INSTANCE_GUARD", "7,9", 1);
  const HandOver hand_over = HandOver::from_environment();
  EXPECT_EQ(std::getenv("ZARIVO_STARTED_FD"), nullptr);
  EXPECT_EQ(std::getenv("ZARIVO_INSTANCE_GUARD"), nullptr);
  EXPECT_TRUE(hand_over.is_successor());
  ASSERT_TRUE(hand_over.inherited_guard());
  EXPECT_EQ(hand_over.inherited_guard()->lock, 7);
  EXPECT_EQ(hand_over.inherited_guard()->listener, 9);
  // Not inherited by what this process starts.
  EXPECT_EQ(::fcntl(pair[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(pair[0]);
  ::close(pair[1]);

  // Entries that name no descriptor are no hand-over.
  for (const char* guard : {"7", "7,7", "1,9", "7,9x", ""}) {
    ::setenv("ZARIVO_STARTED_FD", "2", 1);
    ::setenv("ZARIVO_INSTANCE_GUARD", guard, 1);
    const HandOver none = HandOver::from_environment();
    EXPECT_FALSE(none.is_successor()) << guard;
    EXPECT_FALSE(none.inherited_guard()) << guard;
  }
  EXPECT_FALSE(HandOver::from_environment().is_successor());
}

class HandOverReportTest : public SuccessorTest {
 protected:
  void SetUp() override {
    fs::create_directories(root / "0.3.7");
    fs::create_directories(root / "0.4.0");
    fs::create_symlink("0.3.7", root / "current");
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::setenv("ZARIVO_STARTED_FD", std::to_string(pair[1]).c_str(), 1);
  }
  void TearDown() override { ::close(pair[0]); }

  std::string received() {
    char text[64];
    const ssize_t got = ::recv(pair[0], text, sizeof text, 0);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
  }

  fs::path root = temp / "lib" / "zarivo";
  int pair[2] = {-1, -1};
};

TEST_F(HandOverReportTest, TheNewVersionEndsTheRecordReportsAndBecomesCurrent) {
  ASSERT_TRUE(record_hand_over(root, {"0.3.7", "0.4.0", {1, 1}, {2, 2}}));
  HandOver hand_over = HandOver::from_environment();
  ASSERT_TRUE(hand_over.report_taken_over(root / "0.4.0" / "zarivo"));
  EXPECT_EQ(received(), "started\n");
  EXPECT_EQ(received(), "") << "one report, then the channel is closed";
  EXPECT_FALSE(fs::exists(root / ".hand-over"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.4.0");
  // Once only.
  ASSERT_TRUE(hand_over.report_taken_over(root / "0.4.0" / "zarivo"));
}

TEST_F(HandOverReportTest, AVersionTheRecordDoesNotNameReportsButStaysNonCurrent) {
  // The old side gave up on it (and removed the record), or the record is another's.
  HandOver hand_over = HandOver::from_environment();
  ASSERT_TRUE(hand_over.report_taken_over(root / "0.4.0" / "zarivo"));
  EXPECT_EQ(received(), "started\n");
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.3.7");
}

TEST_F(HandOverReportTest, AVersionWhoseStarterIsGoneGoesOn) {
  ::close(pair[0]);
  pair[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(record_hand_over(root, {"0.3.7", "0.4.0", {1, 1}, {2, 2}}));
  HandOver hand_over = HandOver::from_environment();
  ASSERT_TRUE(hand_over.report_taken_over(root / "0.4.0" / "zarivo"));  // no SIGPIPE
  EXPECT_EQ(::fcntl(pair[1], F_GETFD), -1);                             // the channel is closed
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.4.0");
}

}  // namespace
}  // namespace zarivo::installer

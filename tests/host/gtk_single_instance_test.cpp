// The single-instance guard between real processes: a second start hands over its arguments and
// working directory and ends with 0; a guard left behind by kill -9 does not block the next start.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <mutex>

#include "host/gtk_fixture.h"

extern char** environ;

namespace zarivo::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Child start_probe(const std::vector<std::string>& arguments, const std::filesystem::path& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> all = {ZARIVO_PROBE_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, ZARIVO_PROBE_PATH, &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

// The next line the child prints (empty at its end).
std::string next_line(const Child& child) {
  std::string line;
  char c = 0;
  while (::read(child.out, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int wait_for(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Handed {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> starts;
  size_t size() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
};

host::AppBuilder recording_builder(Handed& handed, bool& on_main) {
  host::AppBuilder builder;
  builder.on_second_instance = [&handed, &on_main](host::AppHandle& app,
                                                   std::vector<std::string> arguments,
                                                   std::string cwd) {
    on_main = host::x11_window_id(app, "main").has_value();  // a query that would wait elsewhere
    std::lock_guard lock(handed.mutex);
    handed.starts.emplace_back(std::move(arguments), std::move(cwd));
  };
  return builder;
}

TEST_F(GtkHostTest, SecondStartHandsOverItsArgumentsAndEndsWithZero) {
  Handed handed;
  bool on_main = false;
  const auto cwd = root_->path() / "工作 目录";
  std::filesystem::create_directories(cwd);
  const int status = run(recording_builder(handed, on_main), [&](host::AppHandle&) {
    Child second = start_probe({"--autostart", "国际新闻"}, cwd);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(next_line(second), "") << "the second start opens no windows";
    EXPECT_EQ(wait_for(second), 0);
    EXPECT_TRUE(wait_until([&] { return handed.size() == 1; }));
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(handed.starts.size(), 1u);
  EXPECT_EQ(handed.starts[0].first,
            (std::vector<std::string>{ZARIVO_PROBE_PATH, "--autostart", "国际新闻"}));
  EXPECT_EQ(handed.starts[0].second, cwd.string());
  EXPECT_TRUE(on_main);
}

TEST_F(GtkHostTest, GuardLeftByAKilledInstanceDoesNotBlock) {
  Child first = start_probe({}, root_->path());
  ASSERT_GT(first.pid, 0);
  ASSERT_EQ(next_line(first), "ready");
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_for(first), 128 + SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(runtime_folder() / "com.zarivo.app" / "instance.sock"));

  Handed handed;
  bool on_main = false;
  const int status = run(recording_builder(handed, on_main), [&](host::AppHandle&) {
    Child second = start_probe({"again"}, root_->path());
    EXPECT_EQ(wait_for(second), 0);
    EXPECT_TRUE(wait_until([&] { return handed.size() == 1; }));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(handed.size(), 1u);
}

}  // namespace
}  // namespace zarivo::testing

// The single-instance guard between real processes: a second start hands over its arguments and
// working directory and ends with 0; a guard left behind by kill -9 does not block the next start;
// slow or silent peers on the socket never hold up the main loop; starts beside a stopped
// instance, a start without the guard, or without a display, stop with status 101; a logout or
// Ctrl+C ends the program as its quit does.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "host/gtk_fixture.h"
#include "support/unix_socket.h"

extern char** environ;

namespace zarivo::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// The environment with `changes` applied: "NAME=value" sets, "NAME" removes.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> all;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry; ++entry) {
    const std::string each = *entry;
    if (std::ranges::none_of(changes, [&](const auto& c) { return name_of(c) == name_of(each); }))
      all.push_back(each);
  }
  for (const auto& change : changes)
    if (change.find('=') != std::string::npos) all.push_back(change);
  return all;
}

// The process group a child starts in. A child that is to stay stopped belongs in a group of its
// own, linked to the session by this process: in this process's group the kernel would wake it
// (SIGHUP, then SIGCONT) as soon as the shell or job runner that links that group ends.
enum class Group { this_process, own };

// Starts the probe in `cwd`; its standard error goes to `errors` when given.
Child start_probe(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                  const std::vector<std::string>& environment_changes = {},
                  const std::filesystem::path& errors = {}, Group group = Group::this_process,
                  const std::string& program = ZARIVO_PROBE_PATH) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (group == Group::own) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_with(environment_changes);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) !=
      0)
    child.pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

// How long a child may take to print its next line or to end, on a loaded machine.
constexpr auto kChildPatience = std::chrono::seconds(60);

// The next line the child prints (empty at its end). One that does not come within the patience
// fails the test and reads "<nothing within 60 s>"; the child is killed.
std::string next_line(const Child& child) {
  const auto limit = std::chrono::steady_clock::now() + kChildPatience;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    pollfd wait{child.out, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(child.pid, SIGKILL);
      ADD_FAILURE() << "child " << child.pid << " printed no line within 60 s";
      return "<nothing within 60 s>";
    }
    char c = 0;
    const ssize_t got = ::read(child.out, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || c == '\n') return line;
    line += c;
  }
}

// True when the child has one of the changes of state in `flags` to report.
bool reported(const Child& child, int flags) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, flags | WNOHANG) == 0 &&
         info.si_pid == child.pid;
}

// Reaps the child: its exit status, or 128 + the signal that ended it. A child that has not ended
// within the patience (it is killed then), or that cannot be waited for, fails the test and
// gives -1.
int wait_for(Child& child) {
  int status = 0;
  pid_t got = 0;
  int error = 0;
  const auto reaped = [&] {
    got = ::waitpid(child.pid, &status, WNOHANG);
    error = errno;
    return got != 0 && !(got < 0 && error == EINTR);
  };
  const bool ended = wait_until(reaped);
  if (!ended) {
    ADD_FAILURE() << "child " << child.pid << " did not end within 60 s; it is killed";
    ::kill(child.pid, SIGKILL);
    if (!wait_until(reaped)) ADD_FAILURE() << "child " << child.pid << " outlived SIGKILL";
  }
  ::close(child.out);
  if (got != child.pid) {
    ADD_FAILURE() << "cannot wait for child " << child.pid << ": " << std::strerror(error);
    return -1;
  }
  if (!ended) return -1;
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

TEST_F(GtkHostTest, SlowPeersOnTheSocketDoNotStallTheMainLoop) {
  Handed handed;
  bool on_main = false;
  const int status = run(recording_builder(handed, on_main), [&](host::AppHandle& app) {
    const auto socket = runtime_folder() / "com.zarivo.app" / "instance.sock";
    const int silent = connect_to(socket);
    // Drips one byte every 100 ms for a minute, unless the instance hangs up on it first.
    constexpr int kDrops = 600;
    std::atomic<int> dripped{0};
    std::thread dripper([&] {
      const int fd = connect_to(socket);
      for (int i = 0; i < kDrops; ++i) {
        if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
        ++dripped;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::close(fd);
    });
    ASSERT_TRUE(wait_until([&] { return dripped >= 5; }));
    // A main-thread query is answered while both peers are connected.
    EXPECT_TRUE(host::x11_window_id(app, "main"));
    EXPECT_LT(dripped.load(), kDrops) << "the main loop waited for the dripping peer";
    EXPECT_EQ(page_invoke(app, "main", "app.version")["ok"], true);
    EXPECT_LT(dripped.load(), kDrops);
    // A proper hand-over after them still arrives.
    Child second = start_probe({"后来"}, root_->path());
    EXPECT_EQ(wait_for(second), 0);
    EXPECT_TRUE(wait_until([&] { return handed.size() == 1; }));
    dripper.join();
    ::close(silent);
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed.starts[0].first, (std::vector<std::string>{ZARIVO_PROBE_PATH, "后来"}));
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the probe with `changes` to the environment until it ends: its status, standard output
// and standard error.
struct Ended {
  int status = -1;
  std::string out, err;
};
Ended run_probe(const std::filesystem::path& folder, const std::vector<std::string>& changes) {
  const auto errors = folder / "stderr.txt";
  Child child = start_probe({}, folder, changes, errors);
  Ended ended;
  for (std::string line = next_line(child); !line.empty(); line = next_line(child)) {
    ended.out += line + "\n";
    if (line == "ready") ::kill(child.pid, SIGKILL);  // it runs: the test has failed
  }
  ended.status = wait_for(child);
  ended.err = file_text(errors);
  return ended;
}

TEST_F(GtkHostTest, StartsBesideAStoppedInstanceEachEndWith101) {
  Child first = start_probe({}, root_->path(), {}, {}, Group::own);
  ASSERT_GT(first.pid, 0);
  ASSERT_EQ(next_line(first), "ready");
  // Frozen, every thread of it: it takes no connections, and each start leaves some in its
  // listener's backlog.
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  EXPECT_TRUE(wait_until([&] { return reported(first, WSTOPPED); })) << "it did not stop";
  const auto errors = root_->path() / "stopped-stderr.txt";
  const std::string silence =
      "error while running the application: single-instance guard unavailable: the running "
      "instance does not answer on " +
      (runtime_folder() / "com.zarivo.app").string() + "\n";
  for (const char* argument : {"第一", "第二", "第三"}) {
    SCOPED_TRACE(argument);
    Child later = start_probe({argument}, root_->path(), {}, errors);
    ASSERT_GT(later.pid, 0);
    EXPECT_EQ(wait_for(later), 101);
    EXPECT_EQ(file_text(errors), silence);
    if (reported(first, WEXITED | WCONTINUED | WNOWAIT)) {
      ADD_FAILURE() << "the stopped instance was continued or has ended";
      break;
    }
  }
  // Continued, it finds the refused starts' requests in its queue: their answers cannot reach
  // anyone, so none is carried out. A start made now is, after them.
  ::kill(first.pid, SIGCONT);
  Child later = start_probe({"继续之后"}, root_->path());
  EXPECT_EQ(wait_for(later), 0);
  const std::string carried = next_line(first);
  EXPECT_TRUE(carried.starts_with("second [\"" ZARIVO_PROBE_PATH "\",\"继续之后\"]")) << carried;
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_for(first), 128 + SIGKILL);
}

TEST_F(GtkHostTest, LogoutAndCtrlCEndTheProgramAsItsQuitDoes) {
#if defined(__SANITIZE_ADDRESS__)
  // libayatana-appindicator reads out of bounds in a main-loop callback of its own under
  // AddressSanitizer: there the program runs without its tray icon.
  const bool tray = false;
#else
  const bool tray = true;
#endif
  const auto tray_file = runtime_folder() / "com.zarivo.app" / "tray" / "zarivo-tray.png";
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(number));
    // Each round is a first start: the round before released the guard.
    Child program = start_probe(
        tray ? std::vector<std::string>{"--tray"} : std::vector<std::string>{}, root_->path());
    ASSERT_GT(program.pid, 0);
    ASSERT_EQ(next_line(program), "ready");
    EXPECT_EQ(std::filesystem::exists(tray_file), tray);
    ASSERT_EQ(::kill(program.pid, number), 0);
    EXPECT_EQ(next_line(program), "loop end 0");
    EXPECT_EQ(wait_for(program), 0);
    EXPECT_FALSE(std::filesystem::exists(tray_file));
  }
}

TEST_F(GtkHostTest, AStorageWriteJustBeforeTheQuitSurvivesIt) {
  // The program ends its process as soon as its loop has ended.
  for (int round = 0; round < 3; ++round) {
    const std::string value = "0.4." + std::to_string(round) + " 不再提醒此版本";
    SCOPED_TRACE(value);
    Child writer = start_probe({"--store", value}, root_->path());
    ASSERT_GT(writer.pid, 0);
    EXPECT_EQ(next_line(writer), "\"stored\"");
    EXPECT_EQ(next_line(writer), "loop end 0");
    EXPECT_EQ(wait_for(writer), 0);
    Child reader = start_probe({"--read"}, root_->path());
    ASSERT_GT(reader.pid, 0);
    EXPECT_EQ(next_line(reader), nlohmann::json(value).dump());
    EXPECT_EQ(next_line(reader), "loop end 0");
    EXPECT_EQ(wait_for(reader), 0);
  }
}

TEST_F(GtkHostTest, WithoutTheGuardTheProgramDoesNotRun) {
  // No runtime folder: the guard lives in the user's cache folder. Another user's folder there,
  // or a link in its place, is not ours: the program stops before it opens a window.
  const auto cache = root_->path() / "guard-cache";
  const auto elsewhere = root_->path() / "guard-elsewhere";
  std::filesystem::create_directories(cache);
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  std::filesystem::create_symlink(elsewhere, cache / "com.zarivo.app");
  const std::vector<std::string> changes = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME=" + cache.string()};
  const std::string refusal =
      "error while running the application: single-instance guard "
      "unavailable: the single-instance folder " +
      (cache / "com.zarivo.app").string() + " is not private to this user\n";
  Ended linked = run_probe(root_->path(), changes);
  EXPECT_EQ(linked.status, 101);
  EXPECT_EQ(linked.out, "") << "no window opens";
  EXPECT_EQ(linked.err, refusal);

  if (::geteuid() == 0) {
    std::filesystem::remove(cache / "com.zarivo.app");
    std::filesystem::create_directories(cache / "com.zarivo.app");
    ::chmod((cache / "com.zarivo.app").c_str(), 0700);
    ASSERT_EQ(::chown((cache / "com.zarivo.app").c_str(), 65534, 65534), 0);
    Ended foreign = run_probe(root_->path(), changes);
    EXPECT_EQ(foreign.status, 101);
    EXPECT_EQ(foreign.out, "");
    EXPECT_EQ(foreign.err, refusal);
  }
}

TEST_F(GtkHostTest, WithoutADisplayTheProgramStopsWithAFatalMessage) {
  const auto runtime = root_->path() / "runtime-without-display";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  Ended ended = run_probe(root_->path(),
                          {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + runtime.string()});
  EXPECT_EQ(ended.status, 101);
  EXPECT_EQ(ended.out, "");
  EXPECT_THAT(ended.err, ::testing::EndsWith(
                             "error while running the application: cannot open the X display\n"));
}

// ---- The hand-over to a new version, between real processes: the probe installed as two
// versions of the program.

namespace fs = std::filesystem;

// <prefix>/lib/zarivo with the probe as 0.3.7 (current) and as 0.4.0, which behaves as told.
struct ProbeInstallation {
  fs::path root;
  ProbeInstallation(const fs::path& prefix, const std::string& new_behaviour) : root(prefix) {
    fs::remove_all(root);
    for (const char* version : {"0.3.7", "0.4.0"}) {
      fs::create_directories(root / version);
      fs::copy_file(ZARIVO_PROBE_PATH, root / version / "zarivo");
    }
    std::ofstream(root / "0.4.0" / "behaviour") << new_behaviour;
    fs::create_directory_symlink("0.3.7", root / "current");
  }
  std::string launcher() const { return (root / "current" / "zarivo").string(); }
  std::string current() const { return fs::read_symlink(root / "current").string(); }
};

// The lines that the old version and the new one (which inherits its output) print.
struct Lines {
  Child& child;
  std::vector<std::string> seen;
  // The next line that starts with `prefix` (the ones before it are kept too).
  std::string until(const std::string& prefix) {
    for (;;) {
      std::string line = next_line(child);
      if (line.empty() || line == "<nothing within 60 s>") return line;
      seen.push_back(line);
      if (line.starts_with(prefix)) return line;
    }
  }
};

// The process id at the end of a "started <version> <pid>" line.
pid_t started_pid(const std::string& line) {
  return static_cast<pid_t>(std::atol(line.substr(line.rfind(' ') + 1).c_str()));
}

void end_process(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

// What became of the starts made during one hand-over.
struct HandOverRound {
  int made = 0, failed = 0, lost = 0, repeated = 0, to_old = 0;
};

// One hand-over to a new version that takes 1 s more to load its pages, with a start every 50 ms
// from the moment the old version lets go until ten after the new one is ready. A start is lost
// when it ended with 0 but no running version carried it out.
HandOverRound hand_over_with_starts(const fs::path& prefix, const fs::path& cwd) {
  ProbeInstallation installed(prefix, "delay 1000");
  HandOverRound round;
  Child old = start_probe({"--hand-over-to", "0.4.0"}, cwd, {}, {}, Group::this_process,
                          installed.launcher());
  Lines lines{old, {}};
  EXPECT_EQ(lines.until("let go"), "let go");
  std::atomic<bool> ready{false};
  std::vector<Child> starts;
  std::thread starter([&] {
    int after_ready = 0;
    const auto limit = std::chrono::steady_clock::now() + kChildPatience;
    while (after_ready < 10 && std::chrono::steady_clock::now() < limit) {
      starts.push_back(start_probe({"--start", std::to_string(starts.size())}, cwd, {}, {},
                                   Group::this_process, installed.launcher()));
      if (ready) ++after_ready;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::string took = lines.until("ready 0.4.0");
  ready = true;
  starter.join();
  std::string said;
  for (const std::string& line : lines.seen)
    if (!line.starts_with("second")) said += line + "\n";
  EXPECT_EQ(took, "ready 0.4.0") << said;
  round.made = static_cast<int>(starts.size());
  std::vector<int> status;
  for (Child& start : starts) status.push_back(wait_for(start));
  // Every start that ended with 0 is carried out by the new version, once.
  std::map<std::string, int> carried;
  const auto started = std::ranges::find_if(
      lines.seen, [](const std::string& line) { return line.starts_with("started 0.4.0 "); });
  const pid_t new_version = started == lines.seen.end() ? -1 : started_pid(*started);
  const auto count = [&](const std::string& line) {
    const size_t at = line.find("\"--start\",\"");
    if (at == std::string::npos) return;
    const std::string number = line.substr(at + 11, line.find('"', at + 11) - at - 11);
    if (line.starts_with("second 0.4.0 ")) ++carried[number];
    if (line.starts_with("second 0.3.7 ")) ++round.to_old;
  };
  for (const std::string& line : lines.seen) count(line);
  for (size_t k = 0; k < starts.size(); ++k) {
    if (status[k] != 0) ++round.failed;
    while (status[k] == 0 && carried[std::to_string(k)] == 0) {
      // Still on its way to the new version's main thread.
      const std::string line = lines.until("second");
      if (!line.starts_with("second")) break;
      count(line);
    }
    if (status[k] == 0 && carried[std::to_string(k)] == 0) ++round.lost;
    if (carried[std::to_string(k)] > 1) ++round.repeated;
  }
  EXPECT_EQ(wait_for(old), 0) << "the old version ends once the new one took over";
  EXPECT_EQ(::kill(new_version, 0), 0) << "the new version runs on";
  EXPECT_EQ(installed.current(), "0.4.0");
  EXPECT_FALSE(fs::exists(installed.root / ".hand-over"));
  end_process(new_version);
  return round;
}

TEST_F(GtkHostTest, StartsMadeDuringAHandOverAllReachTheNewVersion) {
  // ZARIVO_HAND_OVER_ROUNDS=100 measures; the figures go to standard output.
  const char* asked = std::getenv("ZARIVO_HAND_OVER_ROUNDS");
  const int rounds = asked ? std::max(1, std::atoi(asked)) : 1;
  HandOverRound total;
  for (int k = 0; k < rounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    const auto round =
        hand_over_with_starts(root_->path() / "prefix" / "lib" / "zarivo", root_->path());
    EXPECT_GE(round.made, 10);
    EXPECT_EQ(round.failed, 0);
    EXPECT_EQ(round.lost, 0);
    EXPECT_EQ(round.repeated, 0);
    EXPECT_EQ(round.to_old, 0) << "the old version answered a start after it let go";
    total.made += round.made;
    total.failed += round.failed;
    total.lost += round.lost;
    total.repeated += round.repeated;
    total.to_old += round.to_old;
  }
  std::printf(
      "hand-overs: %d, starts made: %d, lost: %d, repeated: %d, failed: %d, answered by "
      "the old version: %d\n",
      rounds, total.made, total.lost, total.repeated, total.failed, total.to_old);
}

// The ids of the viewable X windows of process `pid` that are dialogs titled `title`.
std::vector<std::string> dialogs_shown(pid_t pid, const std::string& title) {
  std::vector<std::string> found;
  std::istringstream tree(command_output("xwininfo -root -children 2>&1"));
  for (std::string line; std::getline(tree, line);) {
    std::istringstream words(line);
    std::string id;
    words >> id;
    if (!id.starts_with("0x") || line.find(" \"" + title + "\": ") == std::string::npos) continue;
    const std::string properties =
        command_output("xprop -id " + id + " _NET_WM_PID _NET_WM_WINDOW_TYPE 2>&1");
    const bool ours = properties.find("_NET_WM_PID(CARDINAL) = " + std::to_string(pid) + "\n") !=
                          std::string::npos &&
                      properties.find("= _NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos;
    if (ours && command_output("xwininfo -id " + id + " 2>&1").find("Map State: IsViewable") !=
                    std::string::npos)
      found.push_back(id);
  }
  return found;
}

// How a hand-over goes wrong, and what the next start through the launcher then reaches.
struct Mishap {
  const char* what;
  std::string behaviour;                 // of the new version
  std::vector<std::string> old_options;  // beside --hand-over-to 0.4.0
  std::string kill_old_at, kill_new_at;  // the line at which a kill -9 comes
  std::string failure;                   // what the old version then says ("": it is killed)
  std::string current_after;             // the version the launcher then starts or reaches
};

TEST_F(GtkHostTest, AHandOverThatGoesWrongLeavesTheLauncherReachingAVersionThatRuns) {
  const std::vector<Mishap> mishaps = {
      {"the old version killed right after the install", "", {}, "started 0.4.0", "", "", "0.4.0"},
      {"the new version killed while its pages load",
       "delay 5000",
       {},
       "",
       "started 0.4.0",
       "hand-over failed: 新版本启动时崩溃（信号 SIGKILL）",
       "0.3.7"},
      {"the new version crashes after its set-up",
       "crash 4000",
       {},
       "",
       "",
       "hand-over failed: 新版本启动时崩溃（信号 SIGABRT）",
       "0.3.7"},
      {"the new version hangs",
       "hang",
       {"--limit-ms", "3000"},
       "",
       "",
       "hand-over failed: 新版本在 3 秒内没有完成启动，已停止它",
       "0.3.7"},
      {"the old version killed while the new one hangs",
       "hang",
       {},
       "hanging 0.4.0",
       "",
       "",
       "0.3.7"},
  };
  for (const Mishap& mishap : mishaps) {
    SCOPED_TRACE(mishap.what);
    ProbeInstallation installed(root_->path() / "mishap" / "lib" / "zarivo", mishap.behaviour);
    std::vector<std::string> options = {"--hand-over-to", "0.4.0"};
    options.insert(options.end(), mishap.old_options.begin(), mishap.old_options.end());
    Child old =
        start_probe(options, root_->path(), {}, {}, Group::this_process, installed.launcher());
    Lines lines{old, {}};
    const std::string started = lines.until("started 0.4.0");
    ASSERT_TRUE(started.starts_with("started 0.4.0 ")) << started;
    const pid_t new_version = started_pid(started);
    if (mishap.kill_new_at == "started 0.4.0") ::kill(new_version, SIGKILL);
    if (mishap.kill_old_at == "started 0.4.0") ::kill(old.pid, SIGKILL);
    // A start made while the new version has loaded its pages but not yet reported (it crashes
    // 4 s later: time for the start to connect) waits: the new version reads none before it
    // reports, so it answers none that it then drops.
    std::optional<Child> during;
    if (mishap.behaviour.starts_with("crash")) {
      EXPECT_EQ(lines.until("crashing 0.4.0"), "crashing 0.4.0");
      during = start_probe({"--start", "崩溃之前"}, root_->path(), {}, {}, Group::own,
                           installed.launcher());
    }
    if (!mishap.kill_old_at.empty() && mishap.kill_old_at != "started 0.4.0") {
      EXPECT_EQ(lines.until(mishap.kill_old_at), mishap.kill_old_at);
      ::kill(old.pid, SIGKILL);
    }
    if (!mishap.failure.empty()) {
      EXPECT_EQ(lines.until("hand-over failed"), mishap.failure);
    }
    if (during) {
      EXPECT_EQ(wait_for(*during), 0);
      const std::string carried = lines.until("second");
      EXPECT_TRUE(carried.starts_with("second 0.3.7 [")) << carried;
      EXPECT_NE(carried.find("\"崩溃之前\""), std::string::npos) << carried;
    }
    // The one that took over (the new version after the old was killed) says so first.
    if (mishap.current_after == "0.4.0") {
      EXPECT_EQ(lines.until("ready 0.4.0"), "ready 0.4.0");
    }

    Child next =
        start_probe({"--start", "之后"}, root_->path(), {}, {}, Group::own, installed.launcher());
    const bool recovers = mishap.behaviour == "hang" && !mishap.kill_old_at.empty();
    if (recovers) {
      // Nobody watches the new version: this start ends the hand-over and runs itself.
      const std::string why =
          "上次更新到 v0.4.0 没有完成（新版本没有报告启动完成，已停止它），继续使用 v0.3.7";
      EXPECT_EQ(next_line(next), "started 0.3.7 " + std::to_string(next.pid));
      EXPECT_EQ(next_line(next), "recovered [更新] " + why);
      // Told in a window as well, which the program runs beside.
      EXPECT_EQ(next_line(next), "message warning zarivo: 更新失败: " + why);
      EXPECT_EQ(next_line(next), "ready 0.3.7");
      EXPECT_TRUE(wait_until([&] { return dialogs_shown(next.pid, "zarivo").size() == 1; }))
          << command_output("xwininfo -root -children 2>&1");
      ::kill(next.pid, SIGKILL);
      EXPECT_EQ(wait_for(next), 128 + SIGKILL);
    } else {
      EXPECT_EQ(wait_for(next), 0);
      const std::string carried = lines.until("second");
      EXPECT_TRUE(carried.starts_with("second " + mishap.current_after + " [")) << carried;
      EXPECT_NE(carried.find("\"之后\""), std::string::npos) << carried;
    }
    EXPECT_EQ(installed.current(), mishap.current_after);
    EXPECT_TRUE(std::ranges::none_of(lines.seen, [](const std::string& line) {
      return line.starts_with("message");
    })) << "only a start that ended the hand-over itself shows a window of it";
    EXPECT_EQ(fs::exists(installed.root / "0.4.0"), mishap.current_after == "0.4.0");
    EXPECT_FALSE(fs::exists(installed.root / ".hand-over"));
    end_process(new_version);
    ::kill(old.pid, SIGKILL);
    (void)wait_for(old);
  }
}

}  // namespace
}  // namespace zarivo::testing

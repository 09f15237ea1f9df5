#include "installer/successor.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/file_descriptor.h"
#include "common/files.h"

extern char** environ;

namespace zarivo::installer {
namespace {

using Clock = std::chrono::steady_clock;

// The environment entries that name the report channel and the guard's descriptors ("<lock>,
// <listener>") to the new version.
constexpr std::string_view kReportVariable = "ZARIVO_STARTED_FD";
constexpr std::string_view kGuardVariable = "ZARIVO_INSTANCE_GUARD";
constexpr std::string_view kReportText = "started\n";
// How long a killed or failed child gets to be gone before it is left to the system.
constexpr auto kReapLimit = std::chrono::seconds(10);

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `inheritance`'s entries in place of any of the same names and
// the report channel's entry.
std::vector<std::string> successor_environment(const Inheritance& inheritance, int report) {
  std::vector<std::string> added = inheritance.environment;
  added.push_back(std::string(kReportVariable) + "=" + std::to_string(report));
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view name = variable_name(*entry);
    bool replaced = false;
    for (const std::string& each : added) replaced = replaced || variable_name(each) == name;
    if (!replaced) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the forked child, before exec: a fresh start's signals, and every descriptor but standard
// input, output, error and `kept` closed when the new program starts. Only async-signal-safe calls.
[[noreturn]] void become_successor(const char* program, char* const* argv, char* const* envp,
                                   const std::vector<int>& kept, int highest, int exec_error,
                                   int go) {
  // The starting version says when: a byte, or the pipe closed without one (it gave up).
  char byte = 0;
  ssize_t got;
  while ((got = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got != 1) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)sigaction(signal, &fresh, nullptr);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= highest; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (const int fd : kept) (void)::fcntl(fd, F_SETFD, 0);
  ::execve(program, argv, envp);
  const int failure = errno;
  (void)!::write(exec_error, &failure, sizeof failure);
  ::_exit(127);
}

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? "SIG" + std::string(abbreviation) : std::to_string(signal);
}

// Why a child that ended before reporting did, from its wait status.
std::string end_text(std::optional<int> status) {
  if (!status) return "新版本启动后结束，未报告启动完成";
  if (WIFEXITED(*status)) {
    return "新版本启动后退出（退出码 " + std::to_string(WEXITSTATUS(*status)) + "），未完成启动";
  }
  if (WIFSIGNALED(*status))
    return "新版本启动时崩溃（信号 " + signal_name(WTERMSIG(*status)) + "）";
  return "新版本启动后结束，未报告启动完成";
}

// Waits up to `limit` for the child to end and collects it; its wait status when it could.
std::optional<int> reap(pid_t pid, int pidfd, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;  // collected elsewhere
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd wait{pidfd, POLLIN, 0};
    (void)::poll(&wait, 1, static_cast<int>(left));
  }
}

int highest_descriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65535;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
}

}  // namespace

Result<pid_t> start_successor(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const Inheritance& inheritance, std::chrono::milliseconds limit,
                              const std::function<Result<>(pid_t)>& before_exec) {
  const std::string failed_start = "无法启动新版本 " + program.string() + ": ";
  int report_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report_pair) != 0) {
    return fail(failed_start + files::system_error_text(errno));
  }
  FileDescriptor report(report_pair[0]), report_end(report_pair[1]);
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0)
    return fail(failed_start + files::system_error_text(errno));
  FileDescriptor exec_error(error_pipe[0]), exec_error_end(error_pipe[1]);
  int go_pipe[2];
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) return fail(failed_start + files::system_error_text(errno));
  FileDescriptor go_end(go_pipe[0]), go(go_pipe[1]);

  std::vector<std::string> argument_texts = arguments;
  if (argument_texts.empty()) argument_texts.push_back(program.string());
  const std::vector<std::string> environment = successor_environment(inheritance, report_end.get());
  const std::vector<char*> argv = pointers(argument_texts);
  const std::vector<char*> envp = pointers(environment);
  std::vector<int> kept = inheritance.descriptors;
  kept.push_back(report_end.get());
  const int highest = highest_descriptor();

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(failed_start + files::system_error_text(errno));
  if (pid == 0) {
    become_successor(program.c_str(), argv.data(), envp.data(), kept, highest, exec_error_end.get(),
                     go_end.get());
  }
  report_end.reset();
  exec_error_end.reset();
  go_end.reset();
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    const int saved = errno;
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);  // killed: it ends at once
    return fail(failed_start + files::system_error_text(saved));
  }
  if (before_exec) {
    if (auto ready = before_exec(pid); !ready) {
      go.reset();  // it ends without running the program
      (void)reap(pid, pidfd.get(), kReapLimit);
      return fail(ready.error());
    }
  }
  if (auto released = files::write_all(go.get(), "g"); !released) {
    ::kill(pid, SIGKILL);
    (void)reap(pid, pidfd.get(), kReapLimit);
    return fail(failed_start + released.error());
  }
  go.reset();

  const auto until = Clock::now() + limit;
  bool exec_done = false, report_open = true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd waits[3] = {{pidfd.get(), POLLIN, 0},
                       {report_open ? report.get() : -1, POLLIN, 0},
                       {exec_done ? -1 : exec_error.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 3, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (waits[2].revents != 0) {
      int failure = 0;
      const ssize_t got = ::read(exec_error.get(), &failure, sizeof failure);
      if (got == static_cast<ssize_t>(sizeof failure)) {
        (void)reap(pid, pidfd.get(), kReapLimit);
        return fail(failed_start + files::system_error_text(failure));
      }
      exec_done = true;  // the pipe closed on exec: the new program runs
    }
    // One that has ended has not started, whatever it reported before.
    if (waits[0].revents != 0) return fail(end_text(reap(pid, pidfd.get(), kReapLimit)));
    if (waits[1].revents != 0) {
      char text[32];
      const ssize_t got = ::recv(report.get(), text, sizeof text, MSG_DONTWAIT);
      if (got > 0) return pid;  // set-up done: it runs on
      // Closed without a report: it may be ending; if not, the limit ends it.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) report_open = false;
    }
  }
  ::kill(pid, SIGKILL);
  (void)reap(pid, pidfd.get(), kReapLimit);
  return fail("新版本在 " + std::to_string((limit.count() + 999) / 1000) +
              " 秒内没有完成启动，已停止它");
}

namespace {

// The value of `name` in this process's environment, removed from it.
std::optional<std::string> take_variable(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  std::string text = value;
  ::unsetenv(key.c_str());
  return text;
}

// A descriptor number handed down: above standard error, below a sane bound.
std::optional<int> descriptor_number(std::string_view text) {
  int fd = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= 2 || fd >= (1 << 20))
    return std::nullopt;
  return fd;
}

}  // namespace

HandOver HandOver::from_environment() {
  HandOver hand_over;
  if (const auto report = take_variable(kReportVariable)) {
    const auto fd = descriptor_number(*report);
    if (fd && ::fcntl(*fd, F_SETFD, FD_CLOEXEC) == 0) hand_over.report_ = *fd;
  }
  if (const auto guard = take_variable(kGuardVariable)) {
    const std::string_view text = *guard;
    const size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
      const auto lock = descriptor_number(text.substr(0, comma));
      const auto listener = descriptor_number(text.substr(comma + 1));
      if (lock && listener && *lock != *listener)
        hand_over.guard_ = GuardDescriptors{*lock, *listener};
    }
  }
  return hand_over;
}

Result<> HandOver::report_taken_over(const std::filesystem::path& executable) {
  if (report_ < 0) return {};
  const std::filesystem::path folder = executable.parent_path();
  const std::filesystem::path root = folder.parent_path();
  const std::string version = folder.filename().string();
  const auto record = read_hand_over(root);
  const bool ours = record && record->to == version;
  // The record goes first: once the old version has the report it ends, and a start that then
  // found the record with the old side gone would take this version for one that hung.
  if (ours) remove_hand_over_record(root);
  // No SIGPIPE when the version that started this one is gone.
  (void)::send(report_, kReportText.data(), kReportText.size(), MSG_NOSIGNAL);
  ::close(report_);
  report_ = -1;
  if (!ours) return {};
  if (auto switched = switch_current(root, version); !switched) return switched;
  return {};
}

Result<> HandOver::hand_over(const Installation& installation, const std::string& version,
                             const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             const Predecessor& predecessor, std::chrono::milliseconds limit) {
  const auto self = mark_of(::getpid());
  if (!self) return fail("无法启动新版本: 读不到本进程的状态");
  Inheritance inheritance;
  const auto guard = predecessor.let_go ? predecessor.let_go() : std::nullopt;
  if (guard) {
    inheritance.descriptors = {guard->lock, guard->listener};
    inheritance.environment.push_back(std::string(kGuardVariable) + "=" +
                                      std::to_string(guard->lock) + "," +
                                      std::to_string(guard->listener));
  }
  // The record is whole on disk before the new version runs: a start after a kill -9 of this
  // process finds it.
  auto record = [&](pid_t pid) -> Result<> {
    const auto child = mark_of(pid);
    if (!child) return fail("无法启动新版本: 读不到新进程的状态");
    return record_hand_over(installation.root,
                            {installation.running_version, version, *self, *child});
  };
  auto started = start_successor(program, arguments, inheritance, limit, record);
  if (started) return {};
  remove_hand_over_record(installation.root);
  std::string why = started.error();
  if (auto undone = undo_install(installation, version); !undone) why += "；" + undone.error();
  if (predecessor.take_back) predecessor.take_back();
  return fail(why);
}

std::filesystem::path running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace zarivo::installer

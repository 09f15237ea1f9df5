#pragma once
// Programs a test starts beside itself: each ends with the test process however that ends
// (PR_SET_PDEATHSIG), reads nothing (standard input on /dev/null) and writes where the test says.
// A server that says when it accepts clients by a line on descriptor 3 (Xvfb's -displayfd,
// dbus-daemon's --print-address=3) is waited for with a limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarivo::testing {

// Where a child's standard output and error go.
struct ChildOutput {
  enum class To { inherit, null, file, descriptor } to = To::null;
  std::filesystem::path file;  // for To::file, truncated first
  int descriptor = -1;         // for To::descriptor

  static ChildOutput inherited() { return {To::inherit, {}, -1}; }
  static ChildOutput discarded() { return {To::null, {}, -1}; }
  static ChildOutput into(std::filesystem::path path) { return {To::file, std::move(path), -1}; }
  static ChildOutput onto(int descriptor) { return {To::descriptor, {}, descriptor}; }
};

struct ChildStart {
  explicit ChildStart(std::vector<std::string> program) : command(std::move(program)) {}

  std::vector<std::string> command;
  ChildOutput output = ChildOutput::discarded();  // standard output
  ChildOutput errors = ChildOutput::inherited();  // standard error
  // The whole environment ("NAME=value" entries); none: the test's own.
  std::optional<std::vector<std::string>> environment;
  // In the child, descriptor 3 is this one (-1: none).
  int descriptor_3 = -1;
};

namespace detail {

inline void redirect_in_child(const ChildOutput& where, int target, int null) {
  if (where.to == ChildOutput::To::null) ::dup2(null, target);
  if (where.to == ChildOutput::To::descriptor) ::dup2(where.descriptor, target);
  if (where.to == ChildOutput::To::file) {
    const int file = ::open(where.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) ::dup2(file, target);
  }
}

}  // namespace detail

// Starts the program and answers its process id (a failed exec ends the child with 127).
inline pid_t start_child(const ChildStart& start) {
  std::vector<char*> argv;
  for (const auto& part : start.command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (start.environment) {
    for (const auto& entry : *start.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    detail::redirect_in_child(start.output, 1, null);
    // Both into one file: one opening, so that neither writes over the other.
    if (start.errors.to == ChildOutput::To::file && start.output.to == ChildOutput::To::file &&
        start.errors.file == start.output.file)
      ::dup2(1, 2);
    else
      detail::redirect_in_child(start.errors, 2, null);
    // dup2 onto itself keeps the close-on-exec flag: clear it then.
    if (start.descriptor_3 == 3) ::fcntl(3, F_SETFD, 0);
    if (start.descriptor_3 >= 0 && start.descriptor_3 != 3) ::dup2(start.descriptor_3, 3);
    if (start.environment)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Stops a child with SIGTERM and reaps it.
inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Starts a server that writes one line on descriptor 3 once it accepts clients, and answers its
// process id and that line (without its line break). Fails with `not_started` when the server
// ends or closes the descriptor without a line, and names `what` when no line came within `limit`.
struct ReadyServer {
  pid_t pid = -1;
  std::string line;
};

inline ReadyServer start_ready_server(ChildStart start, const std::string& what,
                                      const std::string& not_started,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  start.descriptor_3 = fds[1];
  ReadyServer server;
  server.pid = start_child(start);
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended_line = false;
  while (!ended_line) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fds[0], POLLIN, 0};
    const int polled = left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      ::close(fds[0]);
      stop_child(server.pid);
      throw std::runtime_error(what + " did not say it accepts clients within " +
                               std::to_string(limit.count()) + " s");
    }
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n')
      ended_line = true;
    else
      server.line += c;
  }
  ::close(fds[0]);
  if (!ended_line || server.line.empty()) {
    stop_child(server.pid);
    throw std::runtime_error(not_started);
  }
  return server;
}

}  // namespace zarivo::testing

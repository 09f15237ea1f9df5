#include "installer/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/files.h"

namespace zarivo::installer {
namespace {

// Marks every descriptor above standard error close-on-exec: at once where the kernel can (5.11
// on), else one by one from /proc/self/fd.
bool mark_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return false;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(folder);  // its own descriptor was opened close-on-exec
  return true;
}

}  // namespace

Result<> restart_into(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);
  // A fresh start's signals: nothing blocked (this thread may block some), none ignored.
  sigset_t none, before;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &before);
  std::array<struct sigaction, NSIG> dispositions{};
  std::array<bool, NSIG> reset{};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigaction(signal, nullptr, &dispositions[signal]) == 0 &&
        dispositions[signal].sa_handler == SIG_IGN) {
      struct sigaction fresh {};
      fresh.sa_handler = SIG_DFL;
      reset[signal] = sigaction(signal, &fresh, nullptr) == 0;
    }
  }
  // Every descriptor closes when the new program starts (and stays open if it does not).
  const bool marked = mark_close_on_exec();
  if (marked) ::execv(program.c_str(), argv.data());
  const int failure = errno;  // of execv, or of reading the descriptors

  for (int signal = 1; signal < NSIG; ++signal) {
    if (reset[signal]) sigaction(signal, &dispositions[signal], nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return fail("无法启动新版本 " + program.string() + ": " + files::system_error_text(failure));
}

std::filesystem::path running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace zarivo::installer

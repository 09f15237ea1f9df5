#pragma once
// A headless Wayland compositor of Debian's for a test: sway (WLR_BACKENDS=headless, no input
// devices, software rendering) or weston (its headless backend), started in a runtime folder of
// its own and ended (SIGTERM, SIGKILL after 10 s) with the object or the test process. sway refuses
// to run as root, so under root both run as the user "nobody", who then owns the folder and must be
// able to read the pictures given to it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "linux_desktop/private_session.h"
#include "runtime/eventually.h"

namespace zarivo::testing {

class Compositor {
 public:
  enum class Kind { sway, weston };

  // `folder` is made for the compositor (its runtime folder and its log).
  Compositor(Kind kind, const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(runtime());
    ::chmod(folder_.c_str(), 0755);
    ::chmod(runtime().c_str(), 0700);
    const bool root = ::geteuid() == 0;
    if (root && ::chown(runtime().c_str(), kNobody, kNobody) != 0) {
      throw std::runtime_error("cannot give the runtime folder to nobody");
    }
    std::vector<std::string> command;
    if (root) {
      command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime().string(),
                                            "HOME=" + folder_.string(),
                                            "PATH=" + std::string(std::getenv("PATH"))};
    if (kind == Kind::sway) {
      const auto config = folder_ / "sway.config";
      FILE* file = std::fopen(config.c_str(), "w");
      if (file == nullptr) throw std::runtime_error("cannot write the sway configuration");
      std::fputs("xwayland disable\noutput * bg #202020 solid_color\n", file);
      std::fclose(file);
      ::chmod(config.c_str(), 0644);
      for (const char* setting :
           {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}) {
        environment.emplace_back(setting);
      }
      environment.push_back("SWAYSOCK=" + ipc_socket().string());
      command.insert(command.end(), {"sway", "-c", config.string()});
    } else {
      command.insert(command.end(), {"weston", "--backend=headless-backend.so",
                                     "--socket=wayland-1", "--idle-time=0"});
    }
    start(command, environment);
    const bool ready = static_cast<bool>(eventually([&] {
      return ended() || (std::filesystem::exists(display()) &&
                         (kind == Kind::weston || std::filesystem::exists(ipc_socket())));
    }));
    if (!ready || ended()) {
      throw std::runtime_error("the compositor did not start (are sway and weston installed?): " +
                               log());
    }
  }
  ~Compositor() {
    if (ended()) return;
    // sway now and then lets a SIGTERM that comes early in its life pass: asked again, then
    // killed after a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < give_up) {
      ::kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  std::filesystem::path runtime() const { return folder_ / "runtime"; }
  // The Wayland socket, as an absolute WAYLAND_DISPLAY.
  std::filesystem::path display() const { return runtime() / "wayland-1"; }
  std::filesystem::path ipc_socket() const { return runtime() / "sway-ipc.sock"; }

  // A Wayland client of the compositor, run to its end: grim, swaymsg.
  CommandResult client(std::vector<std::string> command) const {
    command.insert(command.begin(),
                   {"env", "XDG_RUNTIME_DIR=" + runtime().string(),
                    "WAYLAND_DISPLAY=" + display().string(), "SWAYSOCK=" + ipc_socket().string()});
    return run(command);
  }

  std::string log() const {
    std::string text;
    if (FILE* file = std::fopen((folder_ / "compositor.log").c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
      std::fclose(file);
    }
    return text;
  }

  bool ended() {
    int status = 0;
    if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

 private:
  static constexpr uid_t kNobody = 65534;

  void start(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    ChildStart start(command);
    start.output = start.errors = ChildOutput::into(folder_ / "compositor.log");
    start.environment = environment;
    pid_ = start_child(start);
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace zarivo::testing

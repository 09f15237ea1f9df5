#pragma once
// A private desktop session for the tests of the desktop's own settings: a session bus of its own
// (dbus-daemon, which starts dconf-service and xfconfd on demand) and fresh XDG folders, so that
// nothing reaches the real user's settings. Started once per test process, before its first test
// (and any use of GIO), and torn down when the process ends; `run` starts a command-line tool in it
// and returns its output.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"

namespace zarivo::testing {

struct CommandResult {
  int status = -1;     // the exit status (-1: did not end normally)
  std::string output;  // standard output and standard error
};

inline CommandResult run(const std::vector<std::string>& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ChildStart start(command);
  start.output = start.errors = ChildOutput::onto(fds[1]);
  const pid_t pid = start_child(start);
  ::close(fds[1]);
  CommandResult result;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// A dbus-daemon of the test's own, ending with the test process however that ends: the session
// bus (`config` empty, which activates the desktops' services) or one with the given
// configuration file.
class Bus {
 public:
  explicit Bus(const std::filesystem::path& config = {}) {
    const std::string config_option =
        config.empty() ? std::string("--session") : "--config-file=" + config.string();
    const auto daemon = start_ready_server(
        ChildStart({"dbus-daemon", config_option, "--nofork", "--print-address=3"}), "dbus-daemon",
        "dbus-daemon did not start (is dbus installed?)");
    pid_ = daemon.pid;
    address_ = daemon.line;
  }
  ~Bus() { stop_child(pid_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const std::string& address() const { return address_; }

  // The configuration of a session bus that starts no service: whatever is not running is absent.
  static std::filesystem::path write_config_without_services(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto config = folder / "no-services.conf";
    FILE* file = std::fopen(config.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + config.string());
    std::fprintf(
        file,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
        "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
        "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n",
        folder.c_str());
    std::fclose(file);
    return config;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A program started in the background for a test, ended (SIGTERM) when the object goes and with
// the test process however that ends.
class Child {
 public:
  explicit Child(const std::vector<std::string>& command)
      : pid_(start_child(ChildStart(command))) {}
  ~Child() {
    if (!ended_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the program has ended (it is then reaped).
  bool ended() {
    int status = 0;
    if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

class PrivateSession {
 public:
  static PrivateSession& get() {
    static PrivateSession session;
    return session;
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config_home() const { return folder_ / "config"; }

  // Gives the desktops' settings back their state in a new session, so that no test sees what
  // the one before it wrote: the backgrounds of GNOME, Cinnamon and MATE and XFCE's whole desktop
  // channel.
  static void reset_settings() {
    for (const char* schema : {"org.gnome.desktop.background", "org.cinnamon.desktop.background",
                               "org.mate.background"}) {
      const CommandResult reset = run({"gsettings", "reset-recursively", schema});
      if (reset.status != 0) throw std::runtime_error("gsettings reset failed: " + reset.output);
    }
    // An empty channel has nothing to reset and says so; what is left is checked instead.
    run({"xfconf-query", "-c", "xfce4-desktop", "-p", "/", "-r", "-R"});
    const CommandResult left = run({"xfconf-query", "-c", "xfce4-desktop", "-l"});
    if (left.status == 0 && !left.output.empty()) {
      throw std::runtime_error("the xfce4-desktop channel kept: " + left.output);
    }
  }

 private:
  PrivateSession() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarivo-session-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    for (const char* name : {"config", "data", "cache", "runtime", "home"}) {
      std::filesystem::create_directory(folder_ / name);
    }
    ::chmod((folder_ / "runtime").c_str(), 0700);
    ::setenv("HOME", (folder_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    bus_ = std::make_unique<Bus>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // GLib reads these folders once per process: read now, they are the session's for good (dconf
    // reads its database from there), whatever a test later sets in the environment.
    g_get_home_dir();
    g_get_user_config_dir();
    g_get_user_data_dir();
    g_get_user_cache_dir();
    g_get_user_runtime_dir();
  }

  ~PrivateSession() {
    // The process's own bus connection must not end the process when the bus goes away.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
  std::unique_ptr<Bus> bus_;
};

// The session is made before the first test, whichever runs first.
class PrivateSessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { PrivateSession::get(); }
};
inline ::testing::Environment* const kPrivateSessionEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateSessionEnvironment);

}  // namespace zarivo::testing

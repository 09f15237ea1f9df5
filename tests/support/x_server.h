#pragma once
// A private X server (Xvfb) for the GTK tests: started on a free display number that the server
// picks itself (-displayfd), DISPLAY pointed at it, stopped at the end.

#include <cstdlib>
#include <string>

#include "support/child_process.h"

namespace zarivo::testing {

class XServer {
 public:
  XServer() {
    ChildStart start({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                      "-noreset", "+extension", "GLX"});
    start.errors = ChildOutput::discarded();
    const auto server =
        start_ready_server(start, "Xvfb", "Xvfb did not start (is the xvfb package installed?)");
    pid_ = server.pid;
    display_ = ":" + server.line;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~XServer() { stop_child(pid_); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace zarivo::testing

// Opening an X display within a time limit: a server that takes the connection and never answers
// it (a listener of the test's own on the abstract socket Xlib tries first for ":<n>").

#include "platform/x11/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "common/file_descriptor.h"
#include "runtime/eventually.h"
#include "support/x_server.h"

namespace zarivo::x11 {
namespace {

using namespace std::chrono_literals;

// A display ":<n>" whose server accepts connections and says nothing until it goes.
class SilentServer {
 public:
  SilentServer() {
    for (int number = 7000 + ::getpid() % 1000; number < 9000 && !socket_; ++number) {
      FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // An abstract name: a NUL, then the path.
      const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                       "/tmp/.X11-unix/X%d", number);
      const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
          ::listen(fd.get(), 16) == 0) {
        socket_ = std::move(fd);
        char name[16];
        std::snprintf(name, sizeof name, ":%d", number);
        name_ = name;
      }
    }
  }
  const std::string& name() const { return name_; }
  explicit operator bool() const { return static_cast<bool>(socket_); }

 private:
  FileDescriptor socket_;
  std::string name_;
};

// "the X display <name> <what>" (built up in steps: g++ 12 warns wrongly of a literal + string).
std::string said(const std::string& name, const char* what) {
  std::string text = "the X display ";
  text += name;
  text += ' ';
  text += what;
  return text;
}

TEST(OpenDisplay, AServerThatNeverAnswersIsGivenUpAtTheLimitAndHoldsUpNoOtherCall) {
  std::optional<SilentServer> silent(std::in_place);
  ASSERT_TRUE(*silent);
  const auto start = std::chrono::steady_clock::now();
  auto opened = open_display(silent->name(), 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), said(silent->name(), "did not answer within 300 ms"));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 5s);

  // While that opening still waits, the next one is refused at once.
  const auto again = open_display(silent->name(), 10s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), said(silent->name(), "did not answer an earlier connection yet"));

  // The server goes: the waiting opening ends, and a server that answers opens again.
  silent.reset();
  testing::XServer server;
  ASSERT_TRUE(
      testing::eventually([&] { return static_cast<bool>(open_display(server.display())); }));
}

TEST(OpenDisplay, ADisplayWithoutAServerFailsAtOnce) {
  const auto opened = open_display(":6999", 10s);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "cannot open the X display :6999");
}

}  // namespace
}  // namespace zarivo::x11

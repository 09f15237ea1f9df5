// The wallpaper on Wayland sessions: the i3-ipc messages and sway's command for a background
// (pure), then the whole call under Debian's headless sway with two outputs, read back from the
// screen with grim, and under headless weston, where no way is known and every switch fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "linux_desktop/compositor.h"
#include "linux_desktop/private_session.h"
#include "platform/linux_desktop/desktop_wallpaper.h"
#include "platform/linux_desktop/sway_ipc.h"
#include "platform/stand_in_fixture.h"
#include "platform/win32/desktop_mirror.h"
#include "platform/win32/win32.h"
#include "support/capture_output.h"
#include "support/temp_dir.h"

namespace zarivo::linux_desktop {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::run;

// The payload "output * bg 红.png fill" is 24 bytes, not 22 characters: "output * bg " is 12, 红
// takes 3 bytes in UTF-8, ".png" 4 and " fill" 5. So the length field counts bytes. The header of
// kSwayHeaderSize bytes comes before the payload, and sway_header gives nothing for a wrong magic
// or for a header one byte short.
TEST(SwayIpc, AMessageIsTheMagicTheLengthTheTypeAndThePayload) {
  const std::string message = sway_message(kSwayRunCommand, "output * bg 红.png fill");
  ASSERT_EQ(message.size(), kSwayHeaderSize + 24);
  EXPECT_EQ(message.substr(0, 6), "i3-ipc");
  const auto header = sway_header(message);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->length, 24u);
  EXPECT_EQ(header->type, kSwayRunCommand);
  EXPECT_EQ(message.substr(kSwayHeaderSize), "output * bg 红.png fill");
  EXPECT_FALSE(sway_header("i3-ipX" + message.substr(6)));
  EXPECT_FALSE(sway_header(message.substr(0, kSwayHeaderSize - 1)));
}

// A reply succeeds only when it is a non-empty list whose every element has "success" set to true.
// The first failing element's "error" text is the outcome. A "success" that is not a boolean gets
// a fixed text, and anything that is not a parsable list gets a text with the raw reply appended.
TEST(SwayIpc, TheRepliesSuccessIsEveryCommandsSuccess) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;  // nothing: success
  };
  const std::vector<Case> cases = {
      {R"([ { "success": true } ])", std::nullopt},
      {R"([{"success":true},{"success":true}])", std::nullopt},
      {R"([ { "success": false, "error": "unable to access background file '/a.png'" } ])",
       "unable to access background file '/a.png'"},
      {R"([{"success":true},{"success":false,"parse_error":true,"error":"Invalid syntax"}])",
       "Invalid syntax"},
      {R"([{"success":"yes"}])", "sway refused the command"},
      {R"([])", "sway's reply is not a list of results: []"},
      {R"({"success":true})", R"(sway's reply is not a list of results: {"success":true})"},
      {"[{", "sway's reply is not a list of results: [{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto outcome = sway_command_outcome(c.reply);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
    }
  }
}

// The path goes inside single quotes and that whole argument inside double quotes, so spaces, CJK,
// "$", ";" and "," reach sway unchanged. A single quote becomes '\'' and a double quote becomes
// '\"' between closed and reopened single quotes. span has no sway mode of its own and maps to
// "fill".
TEST(SwayIpc, TheBackgroundCommandKeepsThePathAsItIsAndNamesTheMode) {
  using win32::native::WallpaperFill;
  EXPECT_EQ(sway_background_command("/data/缓存 cache/a1.png", WallpaperFill::fill),
            R"(output * bg "'/data/缓存 cache/a1.png'" fill)");
  EXPECT_EQ(sway_background_command(R"(/d/it's "q" $HOME;x,y.png)", WallpaperFill::fit),
            R"(output * bg "'/d/it'\''s '\"'q'\"' $HOME;x,y.png'" fit)");
  const std::vector<std::pair<WallpaperFill, std::string>> modes = {
      {WallpaperFill::center, "center"},   {WallpaperFill::fill, "fill"},
      {WallpaperFill::fit, "fit"},         {WallpaperFill::span, "fill"},
      {WallpaperFill::stretch, "stretch"}, {WallpaperFill::tile, "tile"}};
  for (const auto& [fill, mode] : modes) EXPECT_EQ(sway_background_mode(fill), mode);
}

// Sets (or unsets, for nothing) the variables of a session and gives the old values back.
class ScopedEnvironment {
 public:
  // Each variable's previous value is recorded before it is changed, so the destructor can put it
  // back. The names are kept as the given pointers, so they must outlive this object; the tests
  // pass string literals.
  explicit ScopedEnvironment(
      const std::vector<std::pair<const char*, std::optional<std::string>>>& values) {
    for (const auto& [name, value] : values) {
      const char* previous = std::getenv(name);
      // getenv's text is copied into a std::string here because the setenv or unsetenv just below
      // may invalidate that pointer.
      previous_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Restores in the order recorded. An entry holding nothing unsets the variable again, so a
  // variable that was absent before is absent afterwards.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : previous_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Copies are deleted so that the old values are restored exactly once.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Name pointer and value before the change; nothing means the variable was unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> previous_;
};

// The colour (0xRRGGBB) at the middle of a binary PPM picture; nothing when it is not one.
std::optional<std::uint32_t> middle_pixel(const std::string& ppm) {
  // In the sscanf format, the spaces match any run of whitespace. %n records the bytes read up to
  // the whitespace byte that ends the header, and it is not counted in the return of 3. A maximum
  // of 255 means each sample is one byte.
  int width = 0, height = 0, maximum = 0, consumed = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &maximum, &consumed) != 3 ||
      maximum != 255 || width <= 0 || height <= 0) {
    return std::nullopt;
  }
  // The +1 skips the single whitespace byte between the header and the samples.
  const std::size_t start = static_cast<std::size_t>(consumed) + 1;
  // Row height/2, column width/2, 3 bytes per pixel. For a 64x36 picture: (18*64 + 32)*3 = 3552
  // bytes after start.
  const std::size_t at = start + (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
  // A truncated picture gives nothing instead of reading past the end of the string.
  if (at + 3 > ppm.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(ppm[i]));
  };
  // Packs R, G and B as 0xRRGGBB so the result compares directly with 0xC81E3Cu.
  return byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
}

class WaylandWallpaperTest : public win32::testing::StandInTest {
 protected:
  void SetUp() override {
    testing::PrivateSession::get();
    StandInTest::SetUp();
    // The compositor's user reads the pictures: a folder anyone may enter.
    ::chmod(shared_.path().c_str(), 0755);
    // A space, CJK, a single quote and double quotes in the folder and file names exercise the
    // quoting that sway_background_command does.
    picture_ = shared_.path() / "新闻 壁纸" / "红色 it's \"red\".png";
    std::filesystem::create_directories(picture_.parent_path());
    ::chmod(picture_.parent_path().c_str(), 0755);
    // Needs ImageMagick's convert. It paints a solid 64x36 picture in #C81E3C, the colour the sway
    // test later expects at the middle of each output.
    ASSERT_EQ(run({"convert", "-size", "64x36", "xc:#C81E3C", picture_.string()}).status, 0);
    ::chmod(picture_.c_str(), 0644);
  }
  void TearDown() override {
    win32::native::set_desktop_wallpaper({});
    win32::native::set_startup_mirror(nullptr);
    StandInTest::TearDown();
  }

  // The program's start on the session of `environment`.
  void follow_session() {
    follow_desktop({"zarivo", "com.zarivo.app", "zarivo", "com.zarivo.app"});
  }

  // The path is passed as UTF-16, as SystemParametersInfoW takes it. The const_cast is needed only
  // because the call takes a non-const pointer. The switch counts as done only when the call
  // returns 1.
  bool set_wallpaper(const std::filesystem::path& picture) {
    const std::u16string path = text::to_utf16(picture.string());
    return win32::SystemParametersInfoW(win32::SPI_SETDESKWALLPAPER, 0,
                                        const_cast<char16_t*>(path.c_str()),
                                        win32::SPIF_UPDATEINIFILE | win32::SPIF_SENDCHANGE) == 1;
  }

  // Holds the picture, each compositor's folder and the grim screenshots.
  testing::TempDir shared_;
  std::filesystem::path picture_;
};

TEST_F(WaylandWallpaperTest, SwayShowsThePictureOnBothOutputsThroughItsIpc) {
  // A second headless output is created through swaymsg, and the test waits until get_outputs
  // lists HEADLESS-2. This way the wallpaper must reach both outputs, not just the first.
  testing::Compositor sway(testing::Compositor::Kind::sway, shared_.path() / "sway");
  const auto created = sway.client({"swaymsg", "create_output"});
  ASSERT_EQ(created.status, 0) << created.output;
  ASSERT_TRUE(testing::eventually([&] {
    return sway.client({"swaymsg", "-t", "get_outputs", "-r"}).output.find("HEADLESS-2") !=
           std::string::npos;
  }));
  // DISPLAY is set as well, yet the start-up line must name sway's IPC socket.
  const ScopedEnvironment session({{"XDG_CURRENT_DESKTOP", "sway"},
                                   {"WAYLAND_DISPLAY", sway.display().string()},
                                   {"SWAYSOCK", sway.ipc_socket().string()},
                                   {"DISPLAY", ":0"}});
  testing::CaptureOutput output;
  follow_session();
  EXPECT_THAT(output.out(),
              Contains("The wallpaper goes to sway's IPC at " + sway.ipc_socket().string() +
                       " on the Wayland session (sway)"));
  // The picture's path holds quotes and a space, so success here also shows the quoting survived
  // sway's parser.
  ASSERT_TRUE(set_wallpaper(picture_)) << ::testing::PrintToString(output.err());
  EXPECT_TRUE(output.err().empty()) << ::testing::PrintToString(output.err());
  // Each output is captured with grim as a PPM and checked at its middle pixel. This is retried
  // through eventually, and on failure it prints the last colour seen in hex along with sway's
  // log.
  for (const std::string name : {"HEADLESS-1", "HEADLESS-2"}) {
    SCOPED_TRACE(name);
    const auto shot = shared_.path() / (name + ".ppm");
    std::optional<std::uint32_t> middle;
    // swaybg draws the picture a moment after sway took the command.
    ASSERT_TRUE(testing::eventually([&] {
      if (sway.client({"grim", "-t", "ppm", "-o", name, shot.string()}).status != 0) return false;
      auto bytes = files::read_file(shot);
      middle = bytes ? middle_pixel(*bytes) : std::nullopt;
      return middle == 0xC81E3Cu;
    })) << std::hex
        << middle.value_or(0) << "\n"
        << sway.log();
  }
}

TEST_F(WaylandWallpaperTest, APictureSwayCannotReadFailsTheSwitch) {
  testing::Compositor sway(testing::Compositor::Kind::sway, shared_.path() / "sway");
  // With XDG_CURRENT_DESKTOP and DISPLAY unset, sway is still reached through SWAYSOCK. The error
  // text below names sway.
  const ScopedEnvironment session({{"XDG_CURRENT_DESKTOP", std::nullopt},
                                   {"WAYLAND_DISPLAY", sway.display().string()},
                                   {"SWAYSOCK", sway.ipc_socket().string()},
                                   {"DISPLAY", std::nullopt}});
  testing::CaptureOutput output;
  follow_session();
  const auto missing = shared_.path() / "gone.png";
  // The last error is cleared first, so ERROR_ACCESS_DENIED below can only come from this failed
  // switch.
  win32::SetLastError(0);
  EXPECT_FALSE(set_wallpaper(missing));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  // Exactly one error line, carrying sway's own reason for the missing file (os error 2).
  ASSERT_EQ(output.err().size(), 1u);
  EXPECT_EQ(output.err()[0], "The desktop refused the wallpaper: sway cannot show " +
                                 missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(WaylandWallpaperTest, SwayGoneFailsTheSwitchNamingTheSessionAndNeverPaintsTheRootWindow) {
  // No compositor runs: WAYLAND_DISPLAY and SWAYSOCK name paths where nothing listens. DISPLAY is
  // still ":0", and the check at the end shows that no root-window drawing is tried instead.
  const ScopedEnvironment session({{"XDG_CURRENT_DESKTOP", "sway"},
                                   {"WAYLAND_DISPLAY", (shared_.path() / "wayland-9").string()},
                                   {"SWAYSOCK", (shared_.path() / "sway-gone.sock").string()},
                                   {"DISPLAY", ":0"}});
  testing::CaptureOutput output;
  follow_session();
  EXPECT_FALSE(set_wallpaper(picture_));
  EXPECT_THAT(output.err(),
              Contains("The wallpaper was not set: no way is known to set the wallpaper on the "
                       "Wayland session (sway)"));
  for (const std::string& line : output.err()) EXPECT_THAT(line, Not(HasSubstr("root window")));
}

TEST_F(WaylandWallpaperTest, WestonHasNoWayAndEverySwitchFailsNamingIt) {
  testing::Compositor weston(testing::Compositor::Kind::weston, shared_.path() / "weston");
  // Weston with no SWAYSOCK: the start-up line already says no way is known.
  const ScopedEnvironment session({{"XDG_CURRENT_DESKTOP", std::nullopt},
                                   {"WAYLAND_DISPLAY", weston.display().string()},
                                   {"SWAYSOCK", std::nullopt},
                                   {"DISPLAY", ":0"}});
  testing::CaptureOutput output;
  follow_session();
  EXPECT_THAT(output.out(), Contains("No way is known to set the wallpaper on the Wayland session "
                                     "(weston): every switch of the wallpaper fails"));
  // Two switches, each failing with ERROR_ACCESS_DENIED and each adding its own identical error
  // line. The failure is reported on every switch, not only the first.
  for (int i = 0; i < 2; ++i) {
    win32::SetLastError(0);
    EXPECT_FALSE(set_wallpaper(picture_));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  }
  EXPECT_THAT(output.err(), ::testing::ElementsAre(
                                "The wallpaper was not set: no way is known to set the wallpaper "
                                "on the Wayland session (weston)",
                                "The wallpaper was not set: no way is known to set the wallpaper "
                                "on the Wayland session (weston)"));
}

}  // namespace
}  // namespace zarivo::linux_desktop

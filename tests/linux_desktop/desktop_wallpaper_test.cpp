// The wallpaper call on real desktop peers in a private session: GNOME's, Cinnamon's and MATE's
// settings through dconf (read back with gsettings), XFCE's xfconfd (read back with xfconf-query)
// and a Plasma shell of the test's own that records the script it runs.

#include "platform/linux_desktop/desktop_wallpaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "linux_desktop/fake_bus_service.h"
#include "linux_desktop/private_session.h"
#include "platform/stand_in_fixture.h"
#include "platform/win32/desktop_mirror.h"
#include "platform/win32/registry_helpers.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"
#include "runtime/eventually.h"
#include "support/capture_output.h"
#include "support/x_server.h"

// Xlib's macros (None, Status, Bool...) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarivo::linux_desktop {
namespace {

using testing::PrivateSession;
using testing::run;

// A text as gsettings prints it.
std::string quoted(const std::string& text) {
  // No escaping is added: a.png becomes 'a.png', which matches gsettings' output only for texts
  // whose printed form needs no escapes.
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

// The check on the exit status does not stop the test, so a failed read still returns its output,
// and the comparison that follows fails on that text. Trailing newlines are stripped so the value
// compares equal to quoted(...) or to a bare literal such as "'zoom'".
std::string setting(const std::string& schema, const std::string& key) {
  const auto result = run({"gsettings", "get", schema, key});
  EXPECT_EQ(result.status, 0) << result.output;
  std::string value = result.output;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The property is a full xfconf path in the xfce4-desktop channel, e.g.
// "/backdrop/screen0/monitor0/workspace0/last-image". Like setting(), it returns the printed value
// without its trailing newlines.
std::string xfconf(const std::string& property) {
  const auto result = run({"xfconf-query", "-c", "xfce4-desktop", "-p", property});
  EXPECT_EQ(result.status, 0) << result.output;
  std::string value = result.output;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// Sets DISPLAY (or unsets it, for nothing) and gives the previous value back at the end.
class ScopedDisplay {
 public:
  // The previous value is captured before DISPLAY is changed. A nullopt argument leaves DISPLAY
  // unset for the object's life.
  explicit ScopedDisplay(const std::optional<std::string>& display) {
    if (const char* previous = std::getenv("DISPLAY")) previous_ = previous;
    if (display) {
      ::setenv("DISPLAY", display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // Restores DISPLAY as it was, including leaving it unset when it had no value at construction.
  ~ScopedDisplay() {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // Not copyable, so DISPLAY is restored exactly once.
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Deleter that lets a unique_ptr close the X connection on every return path of the helpers below.
struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The colour (0xRRGGBB) shown at (x, y) on $DISPLAY's screen.
std::uint32_t screen_pixel(int x, int y) {
  // With no X server reachable the answer is 0. A test waiting for a colour such as 0xC81E3C
  // simply keeps waiting.
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return 0;
  XImage* image =
      XGetImage(display.get(), DefaultRootWindow(display.get()), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  // Keeps the low 24 bits and drops anything above them, e.g. 0xFFC81E3C becomes 0xC81E3C.
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
  XDestroyImage(image);
  return pixel;
}

// The window manager's number of workspaces on $DISPLAY (0 before it has said).
int workspaces() {
  // The answer is 0 when there is no display, when the property is missing, or when it does not
  // hold exactly one CARDINAL item.
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return 0;
  const Atom property = XInternAtom(display.get(), "_NET_NUMBER_OF_DESKTOPS", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  int count = 0;
  // Only one 32-bit item is asked for (offset 0, length 1), and the property is not deleted.
  if (XGetWindowProperty(display.get(), DefaultRootWindow(display.get()), property, 0, 1, False,
                         XA_CARDINAL, &type, &format, &items, &left, &data) == Success &&
      items == 1) {
    // Xlib hands back format-32 property data as an array of long, hence the cast through long.
    count = static_cast<int>(*reinterpret_cast<long*>(data));
  }
  // Freed whenever Xlib handed back data, including when the item count was not the one expected.
  if (data != nullptr) XFree(data);
  return count;
}

class DesktopWallpaperTest : public win32::testing::StandInTest {
 protected:
  void SetUp() override {
    PrivateSession::get();
    PrivateSession::reset_settings();
    StandInTest::SetUp();
    // A path with a non-ASCII folder, a space and a date folder. The file itself is not created
    // here; only the xfdesktop test writes a real picture.
    picture_ = folder() / "缓存 cache" / "20261216" / "a1b2c3d4e5f60718.png";
  }
  void TearDown() override {
    // The hook's fallback captures this fixture, so it is cleared before the fixture goes away.
    win32::native::set_desktop_wallpaper({});
    StandInTest::TearDown();
  }

  // The wallpaper hook as the program installs it, for the desktop named `xdg_current_desktop`,
  // with a fallback that records what it was asked to paint.
  void follow(const std::string& xdg_current_desktop) {
    // The fallback records the picture and returns a default SetOutcome. In the tests below a call
    // that only paints still makes set_wallpaper() return true.
    win32::native::set_desktop_wallpaper(
        DesktopWallpaper(make_wallpaper_setter(choose_desktop(xdg_current_desktop)),
                         {"painting the X root window instead",
                          [this](const std::filesystem::path& picture, Deadline) -> SetOutcome {
                            painted_.push_back(picture);
                            return {};
                          }}));
  }

  // SystemParametersInfoW(SPI_SETDESKWALLPAPER) as the wallpaper switch calls it.
  bool set_wallpaper(const std::filesystem::path& picture) {
    // The API takes a non-const pointer, hence the const_cast. The call counts as a success only
    // when it returns exactly 1.
    const std::u16string path = text::to_utf16(picture.string());
    return win32::SystemParametersInfoW(win32::SPI_SETDESKWALLPAPER, 0,
                                        const_cast<char16_t*>(path.c_str()),
                                        win32::SPIF_UPDATEINIFILE | win32::SPIF_SENDCHANGE) == 1;
  }

  // Writes the fill style of "Control Panel\Desktop" as the wallpaper style routine does.
  void set_style(const std::string& wallpaper_style, const std::string& tile) {
    // The pairs used below are (WallpaperStyle, TileWallpaper), e.g. ("10", "0") for zoom and
    // ("0", "1") for tiled. An ASSERT here ends only this helper, not the calling test.
    win32::HKEY key = nullptr;
    ASSERT_EQ(win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0,
                                     nullptr, 0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    for (const auto& [name, value] :
         {std::pair{u"WallpaperStyle", wallpaper_style}, std::pair{u"TileWallpaper", tile}}) {
      // Turns the text into a registry type and its bytes, which are written as they are.
      const auto data = win32::registry_string_data(value);
      ASSERT_EQ(win32::RegSetValueExW(key, name, 0, data.type, data.bytes.data(),
                                      static_cast<win32::DWORD>(data.bytes.size())),
                0);
    }
    win32::close_registry_key(key);
  }

  // The stand-in's wallpaper as a new process reads it from the registry file.
  std::string stored_wallpaper() {
    // Restarting first means a wallpaper held only in this process's memory does not count.
    restart();
    char16_t buffer[win32::MAX_PATH] = {};
    EXPECT_EQ(win32::SystemParametersInfoW(win32::SPI_GETDESKWALLPAPER, win32::MAX_PATH, buffer, 0),
              1);
    return text::to_utf8(buffer);
  }

  // GNOME and Cinnamon store this file URI, while MATE and XFCE store the plain path.
  std::string uri() const { return file_uri(picture_); }

  std::filesystem::path picture_;
  std::vector<std::filesystem::path> painted_;
};

// Each desktop gets its own folder, so the colon in "ubuntu:GNOME" ends up in the path too. A URI
// encoded differently from uri() for the space or the percent sign would then show as a mismatch.
TEST_F(DesktopWallpaperTest, GnomeUnityAndBudgieShowThePictureThroughGnomeSettings) {
  for (const std::string desktop : {"GNOME", "ubuntu:GNOME", "Unity", "Budgie:GNOME"}) {
    SCOPED_TRACE(desktop);
    picture_ = folder() / desktop / "新闻 壁纸 100%.png";
    follow(desktop);
    ASSERT_TRUE(set_wallpaper(picture_));
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-uri"), quoted(uri()));
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-uri-dark"), quoted(uri()));
    // No style was written to the registry in this test, yet the option read back is 'zoom'.
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-options"), "'zoom'");
    EXPECT_TRUE(painted_.empty());
    EXPECT_EQ(stored_wallpaper(), picture_.string());
  }
}

TEST_F(DesktopWallpaperTest, TheProgramFollowsTheDesktopNamedInItsEnvironment) {
  ::setenv("XDG_CURRENT_DESKTOP", "Budgie:GNOME", 1);
  ::unsetenv("DISPLAY");
  // Unlike follow(), the hook here comes from the program's own start-up path, which reads
  // XDG_CURRENT_DESKTOP set just above.
  follow_desktop({"zarivo", "com.zarivo.app", "zarivo", "com.zarivo.app"});
  ASSERT_TRUE(set_wallpaper(picture_));
  EXPECT_EQ(setting("org.gnome.desktop.background", "picture-uri"), quoted(uri()));
  win32::native::set_startup_mirror(nullptr);
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

// Six registry styles and the GNOME option each becomes, e.g. "22"/"0" to 'spanned' and "0"/"0" to
// 'centered'.
TEST_F(DesktopWallpaperTest, EachFillStyleOfTheRegistryBecomesGnomesPictureOption) {
  struct Case {
    std::string style, tile, option;
  };
  const std::vector<Case> cases = {{"10", "0", "'zoom'"},     {"6", "0", "'scaled'"},
                                   {"22", "0", "'spanned'"},  {"2", "0", "'stretched'"},
                                   {"0", "1", "'wallpaper'"}, {"0", "0", "'centered'"}};
  follow("GNOME");
  // The same picture is sent each time, with only the style changing. The hook must therefore
  // treat a new style as a new request, as the KDE test of repeated calls also shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style + "/" + c.tile);
    set_style(c.style, c.tile);
    ASSERT_TRUE(set_wallpaper(picture_));
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-options"), c.option);
  }
}

TEST_F(DesktopWallpaperTest, CinnamonShowsThePictureThroughItsOwnSettings) {
  follow("X-Cinnamon");
  set_style("6", "0");
  ASSERT_TRUE(set_wallpaper(picture_));
  EXPECT_EQ(setting("org.cinnamon.desktop.background", "picture-uri"), quoted(uri()));
  EXPECT_EQ(setting("org.cinnamon.desktop.background", "picture-options"), "'scaled'");
  EXPECT_TRUE(painted_.empty());
}

// MATE gets the bare path, not a URI. With style 10 its option reads back as 'zoom'.
TEST_F(DesktopWallpaperTest, MateTakesThePathItselfAndTheOption) {
  follow("MATE");
  set_style("10", "0");
  ASSERT_TRUE(set_wallpaper(picture_));
  EXPECT_EQ(setting("org.mate.background", "picture-filename"), quoted(picture_.string()));
  EXPECT_EQ(setting("org.mate.background", "picture-options"), "'zoom'");
  EXPECT_TRUE(painted_.empty());
}

TEST_F(DesktopWallpaperTest, ASchemaThatIsNotInstalledFallsBackWithoutEndingTheProcess) {
  // The child process runs this test again from its start, so GIO reads the schemas afresh there,
  // from a data folder that holds none (set in the child alone, before its first use of GIO).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The folder exists but is empty, so GIO in the child finds no schema at all under it.
  const auto no_schemas = folder() / "no-schemas";
  std::filesystem::create_directories(no_schemas);
  follow("MATE");
  // The child exits 0 only when the call reported success and the fallback painted exactly this
  // one picture. The empty matcher accepts any error output.
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_DIRS", no_schemas.c_str(), 1);
        const bool set = set_wallpaper(picture_);
        std::_Exit(set && painted_ == std::vector<std::filesystem::path>{picture_} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DesktopWallpaperTest, SettingsWithoutTheirServiceAreAbsentAndTheRootWindowIsPainted) {
  // Each case runs in a child process (this test again from its start), whose first use of GIO
  // meets the session bus it is given there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Read in the parent before any child runs, so that the parent's GNOME setting can be checked
  // after each case.
  const std::string before = setting("org.gnome.desktop.background", "picture-uri");
  // Written once in the parent; each child that needs it starts its own bus from this
  // configuration.
  const auto bare_config = testing::Bus::write_config_without_services(folder() / "bare-bus");
  struct Case {
    const char* why;
    bool bus_without_services;
  };
  for (const Case& c :
       {Case{"no dconf service on the session bus", true}, Case{"no session bus at all", false}}) {
    SCOPED_TRACE(c.why);
    follow("GNOME");
    EXPECT_EXIT(
        {
          std::optional<testing::Bus> bare;
          if (c.bus_without_services) {
            // The bus lives only in the child and ends with it.
            bare.emplace(bare_config);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bare->address().c_str(), 1);
          } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("DISPLAY");  // nor one to start for the display
          }
          const bool set = set_wallpaper(picture_);
          const bool painted = painted_ == std::vector<std::filesystem::path>{picture_};
          std::_Exit(set && painted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Whatever the child did, the parent's dconf value is still the one from before.
    EXPECT_EQ(setting("org.gnome.desktop.background", "picture-uri"), before);
  }
}

// Each case follows the same order: show the picture, check it is shown, apply the user's choice,
// check it replaced the picture, then send the same picture again and expect it back. A setter
// that skipped an unchanged request would fail the last check.
TEST_F(DesktopWallpaperTest, TheUsersOwnPictureIsReplacedByTheNextSwitchToTheSameItem) {
  // What the user picks in the desktop's own settings after the program showed its picture.
  struct Case {
    std::string desktop;
    std::vector<std::string> users_pick;  // the command that writes it
    std::function<std::string()> shown;   // what the desktop shows, read back
    std::function<std::string()> expected;
  };
  const std::string backdrop = "/backdrop/screen0/monitor0/workspace0";
  const auto gnome_uri = [] { return setting("org.gnome.desktop.background", "picture-uri"); };
  const auto gnome_options = [] {
    return setting("org.gnome.desktop.background", "picture-options");
  };
  const std::vector<Case> cases = {
      {"GNOME",
       {"gsettings", "set", "org.gnome.desktop.background", "picture-uri",
        "file:///usr/share/backgrounds/gnome/adwaita-l.jpg"},
       gnome_uri,
       [this] { return quoted(uri()); }},
      {"GNOME",
       {"gsettings", "set", "org.gnome.desktop.background", "picture-options", "centered"},
       gnome_options,
       [] { return std::string("'zoom'"); }},
      {"X-Cinnamon",
       {"gsettings", "set", "org.cinnamon.desktop.background", "picture-uri",
        "file:///usr/share/backgrounds/我的照片.jpg"},
       [] { return setting("org.cinnamon.desktop.background", "picture-uri"); },
       [this] { return quoted(uri()); }},
      {"MATE",
       {"gsettings", "set", "org.mate.background", "picture-filename",
        "/usr/share/backgrounds/mate/desktop/Stripes.png"},
       [] { return setting("org.mate.background", "picture-filename"); },
       [this] { return quoted(picture_.string()); }},
      {"XFCE",
       {"xfconf-query", "-c", "xfce4-desktop", "-p", backdrop + "/last-image", "-s",
        "/usr/share/backgrounds/xfce/xfce-verticals.png"},
       [&] { return xfconf(backdrop + "/last-image"); },
       [this] { return picture_.string(); }},
      {"XFCE",
       {"xfconf-query", "-c", "xfce4-desktop", "-p", backdrop + "/image-style", "-s", "1"},
       [&] { return xfconf(backdrop + "/image-style"); },
       [] { return std::string("5"); }},
  };
  // With no display, XFCE gets the single backdrop monitor0/workspace0 used by the backdrop path
  // above.
  const ScopedDisplay no_display(std::nullopt);  // XFCE's one backdrop of no monitor
  for (const Case& c : cases) {
    // Element 4 is the value for gsettings ("gsettings set schema key value") but the property
    // path for xfconf-query ("xfconf-query -c channel -p property").
    SCOPED_TRACE(c.desktop + ": " + c.users_pick[4]);
    // Each case starts from reset settings, so an earlier case's values cannot make the first
    // check pass.
    PrivateSession::reset_settings();
    follow(c.desktop);
    ASSERT_TRUE(set_wallpaper(picture_));
    ASSERT_EQ(c.shown(), c.expected());
    const auto picked = run(c.users_pick);
    ASSERT_EQ(picked.status, 0) << picked.output;
    ASSERT_NE(c.shown(), c.expected());
    ASSERT_TRUE(set_wallpaper(picture_));  // the same item again, as after a refresh
    EXPECT_EQ(c.shown(), c.expected());
    EXPECT_TRUE(painted_.empty());
  }
}

TEST_F(DesktopWallpaperTest, ADesktopThatHoldsThePictureAlreadyIsNotWrittenAgain) {
  // Shown by an earlier run: a new program (nothing remembered) finds the desktop holding the
  // picture and asks dconf's writer nothing; another picture goes to the writer. In a child (this
  // test again from its start) whose session bus has a writer of the test's own that counts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The desktop already shows this picture with 'zoom', as if an earlier run had set it, before
  // any child starts.
  for (const char* key : {"picture-uri", "picture-uri-dark"}) {
    ASSERT_EQ(run({"gsettings", "set", "org.gnome.desktop.background", key, uri()}).status, 0);
  }
  ASSERT_EQ(
      run({"gsettings", "set", "org.gnome.desktop.background", "picture-options", "zoom"}).status,
      0);
  // The child's bus has only the counting writer, which refuses everything. Calling the same
  // picture must ask it nothing and succeed; another picture asks it once and fails with the
  // refusal.
  const auto bare_config = testing::Bus::write_config_without_services(folder() / "bare-bus");
  EXPECT_EXIT(
      {
        testing::Bus bare(bare_config);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bare.address().c_str(), 1);
        testing::FakeDconfWriter writer(testing::FakeDconfWriter::Reply::refuse);
        follow("GNOME");
        const bool same = set_wallpaper(picture_);
        const std::size_t asked_for_same = writer.calls().size();
        const bool other = set_wallpaper(folder() / "other.png");
        std::_Exit(same && asked_for_same == 0 && !other && writer.calls().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DesktopWallpaperTest, ASettingsStoreThatCannotBeWrittenRefusesThePicture) {
  const auto before_picture = folder() / "before.png";
  for (const std::string desktop : {"GNOME", "X-Cinnamon", "MATE"}) {
    SCOPED_TRACE(desktop);
    follow(desktop);
    ASSERT_TRUE(set_wallpaper(before_picture));
    // The schema and key each desktop stores the picture under: MATE a path, GNOME and Cinnamon a
    // URI.
    const auto schema = desktop == "MATE" ? std::pair{"org.mate.background", "picture-filename"}
                        : desktop == "GNOME"
                            ? std::pair{"org.gnome.desktop.background", "picture-uri"}
                            : std::pair{"org.cinnamon.desktop.background", "picture-uri"};
    const std::string before = setting(schema.first, schema.second);

    // The user's database cannot be written: a file stands where its folder was.
    const auto database = PrivateSession::get().config_home() / "dconf";
    // The real database is moved aside and a plain file put in its place. It is restored before
    // any check, because setting() below must read the real one.
    auto kept = database;
    kept += ".kept";
    std::filesystem::rename(database, kept);
    { std::ofstream(database) << "not a folder"; }
    // Cleared first, so that a stale error code cannot satisfy the check below.
    win32::SetLastError(0);
    const bool set = set_wallpaper(picture_);
    // Read straight after the call, before the file operations that follow can change it.
    const win32::DWORD error = win32::GetLastError();
    std::filesystem::remove(database);
    std::filesystem::rename(kept, database);

    EXPECT_FALSE(set);
    EXPECT_EQ(error, win32::ERROR_ACCESS_DENIED);
    EXPECT_EQ(setting(schema.first, schema.second), before);
    EXPECT_TRUE(painted_.empty());
    // The registry still holds the earlier picture: a refused switch leaves it untouched.
    EXPECT_EQ(stored_wallpaper(), before_picture.string());
  }
}

// How long one wallpaper call may take when the desktop does not answer: its deadline and a
// margin for a loaded machine.
constexpr auto kCallLimit = kDesktopCallTimeout + std::chrono::seconds(3);

// The process that owns `name` on the session bus (0 when none does).
pid_t bus_owner(const char* name) {
  // Any failure, from a missing session bus to a name no process owns, gives 0.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  // Asks the bus daemon itself; the "(u)" reply is a 32-bit process ID.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

TEST_F(DesktopWallpaperTest, AStoppedDconfServiceFailsTheSwitchWithinItsDeadline) {
  follow("GNOME");
  // This first call shows that the service answers, so a process owns its name when it is looked
  // up next.
  ASSERT_TRUE(set_wallpaper(folder() / "before.png"));  // the service is running
  const pid_t service = bus_owner("ca.desrt.dconf");
  ASSERT_GT(service, 0);
  // Capture starts before the call so it catches the refusal message.
  testing::CaptureOutput output;
  // A stopped process keeps its bus name but answers nothing, so the call can only end by its own
  // deadline.
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  win32::SetLastError(0);
  const auto start = std::chrono::steady_clock::now();
  const bool set = set_wallpaper(picture_);
  const auto took = std::chrono::steady_clock::now() - start;
  const win32::DWORD error = win32::GetLastError();
  ::kill(service, SIGCONT);
  EXPECT_FALSE(set);
  EXPECT_EQ(error, win32::ERROR_ACCESS_DENIED);
  EXPECT_LT(took, kCallLimit);
  // Exactly one line of error output; the text gives 4 s as the deadline.
  EXPECT_THAT(output.err(),
              ::testing::ElementsAre("The desktop refused the wallpaper: ca.desrt.dconf Change did "
                                     "not answer within 4 s"));
  EXPECT_TRUE(painted_.empty());
}

TEST_F(DesktopWallpaperTest, ADconfWriterThatAnswersPingsButNotChangesFailsWithinItsDeadline) {
  // In a child (this test again from its start) whose session bus has no dconf service, only a
  // writer of the test's own that answers a ping and never a change.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The writer answers pings but never a change. The child then expects one call only, no
  // painting, and a return within kCallLimit.
  const auto bare_config = testing::Bus::write_config_without_services(folder() / "bare-bus");
  follow("GNOME");
  EXPECT_EXIT(
      {
        testing::Bus bare(bare_config);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bare.address().c_str(), 1);
        testing::FakeDconfWriter writer(testing::FakeDconfWriter::Reply::never);
        const auto start = std::chrono::steady_clock::now();
        const bool set = set_wallpaper(picture_);
        const auto took = std::chrono::steady_clock::now() - start;
        const bool asked = writer.calls().size() == 1;
        std::_Exit(!set && asked && painted_.empty() && took < kCallLimit ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "The desktop refused the wallpaper: ca.desrt.dconf Change did not answer within 4 s");
}

TEST_F(DesktopWallpaperTest, XfceSetsEveryBackdropOfEveryMonitorAndWorkspace) {
  // Three backdrops on two monitors, made with -n before the call. Every one of them must receive
  // the picture, not only the first.
  const std::vector<std::string> backdrops = {"/backdrop/screen0/monitorHDMI-1/workspace0",
                                              "/backdrop/screen0/monitorHDMI-1/workspace1",
                                              "/backdrop/screen0/monitoreDP-1/workspace0"};
  for (const auto& backdrop : backdrops) {
    ASSERT_EQ(run({"xfconf-query", "-c", "xfce4-desktop", "-p", backdrop + "/last-image", "-n",
                   "-t", "string", "-s", "/usr/share/backgrounds/xfce/xfce-verticals.png"})
                  .status,
              0);
  }
  // A key beside the picture that the call must leave alone: it still reads "0" afterwards.
  ASSERT_EQ(
      run({"xfconf-query", "-c", "xfce4-desktop", "-p",
           "/backdrop/screen0/monitorHDMI-1/workspace0/color-style", "-n", "-t", "int", "-s", "0"})
          .status,
      0);
  follow("XFCE");
  ASSERT_TRUE(set_wallpaper(picture_));
  for (const auto& backdrop : backdrops) {
    SCOPED_TRACE(backdrop);
    EXPECT_EQ(xfconf(backdrop + "/last-image"), picture_.string());
    // Style "5" is what the default zoom becomes in XFCE's numbering.
    EXPECT_EQ(xfconf(backdrop + "/image-style"), "5");
  }
  EXPECT_EQ(xfconf("/backdrop/screen0/monitorHDMI-1/workspace0/color-style"), "0");
  EXPECT_TRUE(painted_.empty());
}

TEST_F(DesktopWallpaperTest, XfceBeforeXfdesktopMadeAnyBackdropGetsTheFirstOne) {
  const ScopedDisplay no_display(std::nullopt);  // no monitors to name
  follow("XFCE");
  set_style("0", "1");
  ASSERT_TRUE(set_wallpaper(picture_));
  EXPECT_EQ(xfconf("/backdrop/screen0/monitor0/workspace0/last-image"), picture_.string());
  // Tiling ("0", "1") becomes image-style "2", where zoom gave "5".
  EXPECT_EQ(xfconf("/backdrop/screen0/monitor0/workspace0/image-style"), "2");
}

TEST_F(DesktopWallpaperTest, DebiansXfdesktopShowsThePictureWrittenIntoAnEmptyChannel) {
  const ScopedDisplay display(std::nullopt);
  testing::XServer x_server;
  // A window manager, as xfdesktop wants one; it keeps four workspaces.
  testing::Child window_manager({"openbox", "--sm-disable"});
  // Waits until openbox either ends or publishes a workspace count above zero.
  ASSERT_TRUE(testing::eventually([&] { return window_manager.ended() || workspaces() > 0; }));
  ASSERT_FALSE(window_manager.ended()) << "openbox did not start (is it installed?)";

  picture_ = folder() / "新闻 壁纸" / "红色 red.png";
  std::filesystem::create_directories(picture_.parent_path());
  // A solid picture in the colour the screen is checked for, 0xC81E3C.
  ASSERT_EQ(run({"convert", "-size", "64x36", "xc:#C81E3C", picture_.string()}).status, 0);
  follow("XFCE");
  ASSERT_TRUE(set_wallpaper(picture_));
  EXPECT_TRUE(painted_.empty());
  // With a display present, the backdrops are named monitorscreen, one per workspace that openbox
  // reports.
  for (int workspace = 0; workspace < workspaces(); ++workspace) {
    EXPECT_EQ(xfconf("/backdrop/screen0/monitorscreen/workspace" + std::to_string(workspace) +
                     "/last-image"),
              picture_.string());
  }

  ::setenv("NO_AT_BRIDGE", "1", 1);
  // NO_AT_BRIDGE is set only around xfdesktop's start and unset straight after.
  testing::Child xfdesktop({"xfdesktop", "--sm-client-disable"});
  ::unsetenv("NO_AT_BRIDGE");
  // Waits until xfdesktop ends or the screen centre turns to the picture's colour.
  ASSERT_TRUE(testing::eventually(
      [&] { return xfdesktop.ended() || screen_pixel(960, 540) == 0xC81E3Cu; }));
  EXPECT_FALSE(xfdesktop.ended()) << "xfdesktop ended (is xfdesktop4 installed?)";
  // A point far from the centre is also red, so the small picture fills the screen rather than
  // sitting in its middle.
  EXPECT_EQ(screen_pixel(100, 1000), 0xC81E3Cu);
}

TEST_F(DesktopWallpaperTest, PlasmaRunsAScriptThatGivesEveryDesktopThePicture) {
  testing::FakePlasmaShell shell;
  follow("KDE");
  ASSERT_TRUE(set_wallpaper(picture_));
  const auto scripts = shell.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& script = scripts[0];
  EXPECT_NE(script.find("desktops()"), std::string::npos) << script;
  EXPECT_NE(script.find("wallpaperPlugin = \"org.kde.image\""), std::string::npos) << script;
  EXPECT_NE(script.find("[\"Wallpaper\", \"org.kde.image\", \"General\"]"), std::string::npos)
      << script;
  EXPECT_NE(script.find("writeConfig(\"Image\", \"" + uri() + "\")"), std::string::npos) << script;
  // FillMode 2 comes from the default style, as 'zoom' does for GNOME.
  EXPECT_NE(script.find("writeConfig(\"FillMode\", 2)"), std::string::npos) << script;
  EXPECT_TRUE(painted_.empty());
  EXPECT_EQ(stored_wallpaper(), picture_.string());
}

TEST_F(DesktopWallpaperTest, ARefusingDesktopFailsTheCallAndKeepsTheOldWallpaper) {
  const auto before = folder() / "before.png";
  follow("KDE");
  {
    // The first shell accepts the earlier picture and ends at the close of this block.
    testing::FakePlasmaShell shell;
    ASSERT_TRUE(set_wallpaper(before));
  }
  testing::FakePlasmaShell locked(testing::FakePlasmaShell::Reply::refuse);
  win32::SetLastError(0);
  EXPECT_FALSE(set_wallpaper(picture_));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  // Exactly one script, so a refusal is not retried.
  EXPECT_EQ(locked.scripts().size(), 1u);
  EXPECT_TRUE(painted_.empty());
  EXPECT_EQ(stored_wallpaper(), before.string());
}

TEST_F(DesktopWallpaperTest, AHungDesktopFailsTheCallAfterOneBoundedWait) {
  const auto before = folder() / "before.png";
  follow("KDE");
  {
    testing::FakePlasmaShell shell;
    ASSERT_TRUE(set_wallpaper(before));
  }
  testing::FakePlasmaShell hung(testing::FakePlasmaShell::Reply::never);
  win32::SetLastError(0);
  EXPECT_FALSE(set_wallpaper(picture_));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  // One script for one bounded wait: no second attempt after the timeout.
  EXPECT_EQ(hung.scripts().size(), 1u);
  EXPECT_TRUE(painted_.empty());  // a running desktop is not painted over
  EXPECT_EQ(stored_wallpaper(), before.string());
}

TEST_F(DesktopWallpaperTest, TheDesktopIsNotAskedAgainForWhatItTookLast) {
  testing::FakePlasmaShell shell;
  follow("KDE");
  const auto other = folder() / "另一张 other.png";
  struct Step {
    std::filesystem::path picture;
    std::string style;
    std::size_t scripts;  // what the shell has been asked after the step
  };
  // A shell is asked only when the picture or the style differs from what it last took. The counts
  // trace 1, 1 (same), 2 (style 10 to 6), 2 (same), 3 (other picture), 4 (back to the first). Only
  // the last request is remembered.
  const std::vector<Step> steps = {{picture_, "10", 1}, {picture_, "10", 1}, {picture_, "6", 2},
                                   {picture_, "6", 2},  {other, "6", 3},     {picture_, "6", 4}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    set_style(steps[i].style, "0");
    ASSERT_TRUE(set_wallpaper(steps[i].picture));
    EXPECT_EQ(shell.scripts().size(), steps[i].scripts);
  }
}

TEST_F(DesktopWallpaperTest, AfterARefusalTheSamePictureGoesToTheDesktopAgain) {
  follow("KDE");
  {
    testing::FakePlasmaShell locked(testing::FakePlasmaShell::Reply::refuse);
    // The refused picture is not remembered as taken.
    EXPECT_FALSE(set_wallpaper(picture_));
  }
  testing::FakePlasmaShell shell;
  ASSERT_TRUE(set_wallpaper(picture_));
  // The same picture goes to the shell again after the earlier refusal.
  EXPECT_EQ(shell.scripts().size(), 1u);
}

TEST_F(DesktopWallpaperTest, PlasmaNotRunningFallsBackToTheRootWindow) {
  follow("KDE");
  // No shell runs here, so the fallback paints, and the call still succeeds and stores the picture
  // in the registry.
  ASSERT_TRUE(set_wallpaper(picture_));
  EXPECT_EQ(painted_, std::vector<std::filesystem::path>{picture_});
  EXPECT_EQ(stored_wallpaper(), picture_.string());
}

TEST_F(DesktopWallpaperTest, AnyOtherDesktopFallsBackToTheRootWindow) {
  // An empty name, unknown desktops and a wlroots session all take the fallback. painted_ is
  // cleared for each case.
  for (const std::string desktop : {"", "i3", "LXQt", "sway:wlroots"}) {
    SCOPED_TRACE(desktop);
    painted_.clear();
    follow(desktop);
    ASSERT_TRUE(set_wallpaper(picture_));
    EXPECT_EQ(painted_, std::vector<std::filesystem::path>{picture_});
    EXPECT_EQ(stored_wallpaper(), picture_.string());
  }
}

TEST_F(DesktopWallpaperTest, AStandInFailureNeverReachesTheDesktop) {
  follow("KDE");
  testing::FakePlasmaShell shell;
  win32::stand_in::fail_next_call("SystemParametersInfoW", win32::ERROR_GEN_FAILURE);
  EXPECT_FALSE(set_wallpaper(picture_));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_GEN_FAILURE);
  EXPECT_TRUE(shell.scripts().empty());
}

}  // namespace
}  // namespace zarivo::linux_desktop

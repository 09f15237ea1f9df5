// Launch at login on a Linux desktop: the shell's registration, unchanged, becomes the user's XDG
// autostart entry, which desktop-file-validate accepts, and reading the Run value reads what the
// desktop will start.

#include "platform/linux_desktop/autostart_file.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "linux_desktop/private_session.h"
#include "platform/linux_desktop/autostart_entry.h"
#include "platform/stand_in_fixture.h"
#include "shell/autostart.h"

namespace zarivo::linux_desktop {
namespace {

using shell::LaunchRegistration;

// SetUp points XDG_CONFIG_HOME and APPDATA into the test folder and keeps their previous values
// for TearDown. It then installs an AutostartFile as the startup mirror, so the shell calls in
// these tests act on the autostart entry below that folder.
class AutostartFileTest : public win32::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", folder() / "config"},
                                      std::pair{"APPDATA", folder() / "应用 appdata"}}) {
      // The value is copied into the optional before setenv runs, since a later setenv may
      // overwrite what getenv's pointer shows.
      const char* previous = std::getenv(name);
      previous_.emplace_back(
          name, previous == nullptr ? std::nullopt : std::optional<std::string>(previous));
      ::setenv(name, value.c_str(), 1);
    }
    win32::native::set_startup_mirror(std::make_shared<AutostartFile>(
        AutostartIdentity{"zarivo", "com.zarivo.app", "zarivo", "com.zarivo.app"}));
  }
  void TearDown() override {
    // The mirror is dropped before the variables are restored, so nothing after this test writes
    // through it.
    win32::native::set_startup_mirror(nullptr);
    for (const auto& [name, value] : previous_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    StandInTest::TearDown();
  }

  // The entry lives at XDG_CONFIG_HOME/autostart, named after the app id plus .desktop.
  std::filesystem::path entry() const {
    return folder() / "config" / "autostart" / "com.zarivo.app.desktop";
  }
  // A missing file reads as "", so text comparisons fail with a readable diff instead of an
  // exception.
  std::string entry_text() const { return files::read_file(entry()).value_or(""); }
  void put_entry(const std::string& text) const {
    std::filesystem::create_directories(entry().parent_path());
    // This ASSERT only leaves the helper; the calling test goes on.
    ASSERT_TRUE(files::write_file(entry(), text).has_value());
  }

  static LaunchRegistration registration(std::string path) {
    return {"zarivo", std::move(path), {"--autostart"}};
  }

  // The Run value as the shell reads it.
  static std::optional<std::string> run_value() {
    // A missing key or value reads as nullopt; the key is closed before the value is returned.
    auto key = shell::open_registry_key(win32::HKEY_CURRENT_USER, shell::kRunKey, win32::KEY_READ);
    if (!key) return std::nullopt;
    auto text = shell::read_registry_text(*key, "zarivo");
    win32::close_registry_key(*key);
    if (!text) return std::nullopt;
    return *text;
  }

  // The entry passes only if desktop-file-validate exits 0 and prints nothing, so warnings fail
  // the test too. The entry text is shown with any failure.
  void validate() const {
    const auto checked = testing::run({"desktop-file-validate", entry().string()});
    EXPECT_EQ(checked.status, 0) << checked.output << entry_text();
    EXPECT_EQ(checked.output, "") << entry_text();
  }

  // Stores `bytes` as a REG_BINARY value named "zarivo" under the start-up approval key.
  void write_approval(const std::vector<win32::BYTE>& bytes) {
    auto key = shell::open_registry_key(win32::HKEY_CURRENT_USER, shell::kStartupApprovedKey,
                                        win32::KEY_SET_VALUE);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(
        shell::write_registry_value(*key, "zarivo", {bytes, win32::REG_BINARY}).has_value());
    win32::close_registry_key(*key);
  }

  // An executable file at `path`.
  static void make_program(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path) << "#!/bin/sh\n"; }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // A program of the tests' own at `relative` below the folder (the desktop starts only programs
  // that are there), as its path.
  std::string program_at(const std::string& relative) const {
    const auto path = folder() / relative;
    make_program(path);
    return path.string();
  }

  // The link the entry starts through when the program path holds a %, below APPDATA in a folder
  // named after the app id.
  std::filesystem::path program_link() const {
    return folder() / "应用 appdata" / "com.zarivo.app" / "zarivo";
  }

  // Each variable name with its value before SetUp; nullopt means it was unset and is unset again.
  std::vector<std::pair<const char*, std::optional<std::string>>> previous_;
};

TEST_F(AutostartFileTest, RegisteringWritesAValidEntryThatReadsBack) {
  const std::string path = program_at("opt/zarivo/0.3.7/bin/zarivo");
  const auto app = registration(path);
  ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());
  // The exact text: quoted program, its argument, the icon id, and the flag true for a fresh
  // registration.
  EXPECT_EQ(entry_text(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=zarivo\n"
            "Exec=\"" +
                path +
                "\" --autostart\n"
                "Icon=com.zarivo.app\n"
                "X-GNOME-Autostart-enabled=true\n");
  validate();
  EXPECT_EQ(shell::launch_at_login_enabled(app), true);
  // The Run value read back equals the command line the shell would have written.
  EXPECT_EQ(run_value(), shell::launch_command_line(app));
  // Nothing but the entry is left in the folder (the temporary file was renamed over it).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AutostartFileTest, OddPathsSurviveTheRoundTrip) {
  // Each path mixes spaces, quotes, backslashes, non-ASCII text or shell metacharacters. Every one
  // must validate, read back as the same two words, and survive a restart.
  const std::vector<std::string> paths = {
      "home/li lei/My Apps/zarivo",
      "home/li/\"quoted\" dir/zarivo",
      "home/li/back\\slash\\\\/zarivo",
      "home/李雷/桌面 壁纸/zarivo",
      "home/li/$HOME `date` 'x' #1;&|<>*?()~/zarivo",
  };
  for (const auto& relative : paths) {
    SCOPED_TRACE(relative);
    const std::string path = program_at(relative);
    const auto app = registration(path);
    ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());
    validate();
    const auto start = read_desktop_entry(entry_text());
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->command, (std::vector<std::string>{path, "--autostart"}));
    restart();  // a new process reads the Run value from the entry
    EXPECT_EQ(run_value(), shell::launch_command_line(app));
    EXPECT_EQ(shell::launch_at_login_enabled(app), true);
  }
}

TEST_F(AutostartFileTest, AProgramPathWithPercentStartsThroughTheProgramsOwnLink) {
  // The program path holds a % and even ends in what looks like a field code (%u).
  const auto program = folder() / "壁纸 100% done" / "zarivo%u";
  make_program(program);
  const auto app = registration(program.string());
  ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());
  validate();
  // No % reaches the entry; the path is written through the link instead.
  EXPECT_EQ(entry_text().find('%'), std::string::npos) << entry_text();
  std::error_code no_link;
  // The error_code overload reports a missing link as a message instead of throwing.
  EXPECT_EQ(std::filesystem::read_symlink(program_link(), no_link), program) << no_link.message();

  // GLib's launcher (gnome-session's, cinnamon-session's) takes the entry and starts the program.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr) << entry_text();
  gchar** argv = nullptr;
  ASSERT_TRUE(
      g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  // canonical resolves the link, so the word GLib starts must be the very same file.
  EXPECT_EQ(std::filesystem::canonical(argv[0]), std::filesystem::canonical(program));
  g_strfreev(argv);
  g_object_unref(info);

  restart();  // a new process reads the Run value from the entry
  EXPECT_EQ(run_value(), shell::launch_command_line(app));
  EXPECT_EQ(shell::launch_at_login_enabled(app), true);

  // A program path without "%" needs no link; unregistering leaves none.
  ASSERT_TRUE(
      shell::enable_launch_at_login(registration(program_at("opt/zarivo/bin/zarivo"))).has_value());
  // Registering a path without % removes any link left from before.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(program_link())));
  ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());
  ASSERT_TRUE(shell::disable_launch_at_login(app).has_value());
  // Unregistering deletes both the link and the entry.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(program_link())));
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AutostartFileTest, AProgramPathWithAControlCharacterIsRefused) {
  // \x01 and \x7f are control characters; each such path must be refused with nothing written.
  for (const std::string path : {"/home/li/\x01zarivo", "/home/li/新闻\x7f/zarivo"}) {
    SCOPED_TRACE(path);
    const auto app = registration(path);
    const auto enabled = shell::enable_launch_at_login(app);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().find("(os error 161)"), std::string::npos) << enabled.error();
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(shell::launch_at_login_enabled(app), false);
  }
}

TEST_F(AutostartFileTest, TheApprovalEntryDecidesWhetherTheDesktopStartsIt) {
  const auto app = registration(program_at("opt/zarivo/bin/zarivo"));
  ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());
  // After this approval value, the entry is rewritten with the flag false and still validates.
  write_approval({3, 0, 0, 0, 0x10, 0x2f, 0x4e, 0x91, 0x5a, 0x6b, 0xd9, 0x01});
  EXPECT_NE(entry_text().find("X-GNOME-Autostart-enabled=false\n"), std::string::npos);
  validate();
  EXPECT_EQ(shell::launch_at_login_enabled(app), false);
  // Enabling again turns the flag back to true.
  ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());
  EXPECT_NE(entry_text().find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
  EXPECT_EQ(shell::launch_at_login_enabled(app), true);
}

TEST_F(AutostartFileTest, UnregisteringRemovesTheEntry) {
  const auto app = registration(program_at("opt/zarivo/bin/zarivo"));
  ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());
  ASSERT_TRUE(shell::disable_launch_at_login(app).has_value());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(shell::launch_at_login_enabled(app), false);
  // The Run value goes along with the entry.
  EXPECT_EQ(run_value(), std::nullopt);
  // As before, unregistering what is not registered fails with Windows' "file not found".
  const auto again = shell::disable_launch_at_login(app);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("(os error 2)"), std::string::npos) << again.error();
}

// Each put_entry replaces the file as a user or another tool might; reads must follow the file,
// not what was registered.
TEST_F(AutostartFileTest, ReadingFollowsWhatTheUserChangedInTheDesktop) {
  const std::string path = program_at("opt/zarivo/bin/zarivo");
  const auto app = registration(path);
  ASSERT_TRUE(shell::enable_launch_at_login(app).has_value());

  // Turned off in the desktop's start-up settings.
  put_entry("[Desktop Entry]\nType=Application\nName=zarivo\nExec=\"" + path +
            "\" --autostart\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(shell::launch_at_login_enabled(app), false);

  // Hidden, which the desktop reads as removed.
  put_entry("[Desktop Entry]\nType=Application\nExec=" + path + " --autostart\nHidden=true\n");
  EXPECT_EQ(shell::launch_at_login_enabled(app), false);
  // A hidden entry reads as no Run value at all.
  EXPECT_EQ(run_value(), std::nullopt);

  // Removed by hand.
  std::filesystem::remove(entry());
  EXPECT_EQ(shell::launch_at_login_enabled(app), false);

  // Made by hand with another program: the Run value reads what the desktop will start.
  const std::string other = program_at("usr/local/bin/zarivo");
  put_entry("[Desktop Entry]\nType=Application\nExec=" + other + " --autostart %U\n");
  // An unquoted Exec with %U reads as the quoted program plus --autostart, with the field code
  // dropped.
  EXPECT_EQ(run_value(), "\"" + other + "\" --autostart");
  EXPECT_EQ(shell::launch_at_login_enabled(app), true);

  // Made by hand for a program that is not there: the desktop starts nothing.
  put_entry("[Desktop Entry]\nType=Application\nExec=" + path + "-removed --autostart\n");
  // A program that is not there means no Run value and launch at login off.
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(shell::launch_at_login_enabled(app), false);
}

TEST_F(AutostartFileTest, AnEntryThatCannotBeWrittenFailsTheRegistration) {
  std::filesystem::create_directories(folder() / "config");
  { std::ofstream(folder() / "config" / "autostart") << "a file where the folder should be"; }
  const auto app = registration("/opt/zarivo/bin/zarivo");
  const auto enabled = shell::enable_launch_at_login(app);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_NE(enabled.error().find("(os error 1013)"), std::string::npos) << enabled.error();
  // After a restart nothing is registered: the failed write left no Run value behind.
  restart();
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(shell::launch_at_login_enabled(app), false);
}

// Writing a Run value under another name must leave the autostart folder uncreated.
TEST_F(AutostartFileTest, OtherRunValuesStayInTheRegistryAlone) {
  auto key =
      shell::open_registry_key(win32::HKEY_CURRENT_USER, shell::kRunKey, win32::KEY_SET_VALUE);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(
      shell::write_registry_value(*key, "OneDrive", win32::registry_string_data("\"C:\\od.exe\""))
          .has_value());
  win32::close_registry_key(*key);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(std::filesystem::exists(entry().parent_path()));
}

}  // namespace
}  // namespace zarivo::linux_desktop

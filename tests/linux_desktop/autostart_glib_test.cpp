// The autostart reader against GLib itself, the session's own reader and launcher: the desktop
// entries of GLib's own tests (Debian's libglib2.0-tests) and hand-edited ones. Each is written to
// a file, loaded with GDesktopAppInfo and launched as a session launches an autostart entry,
// through a recorder standing in for gio-launch-desktop (the wrapper GLib starts every program
// through), which writes down the command it was given.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "platform/linux_desktop/autostart_entry.h"
#include "support/temp_dir.h"

namespace zarivo::linux_desktop {
namespace {

namespace fs = std::filesystem;
using Command = std::vector<std::string>;

constexpr const char* kDesktop = "GNOME";
constexpr const char* kGlibTestEntries = "/usr/libexec/installed-tests/glib";

struct Start {
  Command command;
  bool enabled = true;
  bool operator==(const Start&) const = default;
};

std::ostream& operator<<(std::ostream& out, const std::optional<Start>& start) {
  if (!start) return out << "nothing";
  out << (start->enabled ? "enabled:" : "disabled:");
  for (const auto& word : start->command) out << " [" << word << "]";
  return out;
}

class GlibOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // GLib reads the wrapper's path once, at its first launch: one recorder for the process.
    static const zarivo::testing::TempDir recorder_folder;
    recorder_ = recorder_folder / "record-launch";
    ASSERT_TRUE(
        files::write_file(recorder_,
                          "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\0' \"$word\"; done > "
                          "\"$ZARIVO_LAUNCH_RECORD.part\" && mv \"$ZARIVO_LAUNCH_RECORD.part\" "
                          "\"$ZARIVO_LAUNCH_RECORD\"\n"));
    fs::permissions(recorder_, fs::perms(0755));
    for (const char* name : {"GIO_LAUNCH_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PATH"}) {
      const char* value = std::getenv(name);
      if (value != nullptr) kept_.emplace_back(name, value);
    }
    ::setenv("GIO_LAUNCH_DESKTOP", recorder_.c_str(), 1);
    // No session bus: GLib would start a D-Bus-activatable entry by its bus name instead.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    // A terminal for Terminal=true entries, found first on PATH.
    const fs::path bin = temp / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(files::write_file(bin / "xterm", "#!/bin/sh\n"));
    fs::permissions(bin / "xterm", fs::perms(0755));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  void TearDown() override {
    for (const char* name : {"GIO_LAUNCH_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : kept_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // What the session starts from the entry at `path`: nothing when GLib loads no application
  // from it, it is hidden or not shown on the desktop, or GLib cannot launch it.
  std::optional<Start> glib_starts(const fs::path& path) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (info == nullptr) return std::nullopt;
    std::optional<Start> start;
    if (!g_desktop_app_info_get_is_hidden(info) && g_desktop_app_info_get_show_in(info, kDesktop)) {
      if (auto command = launched(info)) {
        if (g_desktop_app_info_get_boolean(info, "Terminal") && command->size() >= 2) {
          command->erase(command->begin(), command->begin() + 2);  // the terminal and its "-e"
        }
        const bool enabled = !g_desktop_app_info_has_key(info, kAutostartEnabledKey) ||
                             g_desktop_app_info_get_boolean(info, kAutostartEnabledKey);
        start = Start{std::move(*command), enabled};
      }
    }
    g_object_unref(info);
    return start;
  }

  std::optional<Start> ours(const fs::path& path, const std::string& text) {
    EntryContext context = environment_entry_context();
    context.current_desktops = {kDesktop};
    context.path = path.string();
    const auto start = read_desktop_entry(text, context);
    if (!start) return std::nullopt;
    return Start{start->command, start->enabled};
  }

  // Writes each entry to a file of its own and checks that both read it alike; answers how many
  // start something.
  int compare(const std::vector<std::pair<std::string, std::string>>& entries) {
    int starting = 0;
    for (const auto& [name, text] : entries) {
      SCOPED_TRACE(name);
      // A name that is no D-Bus name, so that GLib launches even a D-Bus-activatable entry by
      // its Exec, as it does without a session bus.
      const fs::path path =
          temp / "entries" /
          (std::to_string(count_++) + " " + fs::path(name).stem().string() + ".desktop");
      fs::create_directories(path.parent_path());
      EXPECT_TRUE(files::write_file(path, text));
      const auto expected = glib_starts(path);
      EXPECT_EQ(ours(path, text), expected) << text;
      if (expected) ++starting;
    }
    return starting;
  }

  zarivo::testing::TempDir temp;

 private:
  // The command GLib launches for `info`, as the recorder wrote it down.
  std::optional<Command> launched(GDesktopAppInfo* info) {
    const fs::path record = temp / ("launch-" + std::to_string(count_++));
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "ZARIVO_LAUNCH_RECORD", record.c_str());
    GPid pid = 0;
    GError* error = nullptr;
    const gboolean started = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, context,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        [](GDesktopAppInfo*, GPid child, gpointer to) { *static_cast<GPid*>(to) = child; }, &pid,
        &error);
    g_object_unref(context);
    if (!started) {
      // As the session, which then starts nothing (an empty Exec, one that does not split).
      g_clear_error(&error);
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the recorder did not end within a minute";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto text = files::read_file(record);
    EXPECT_TRUE(text) << "the recorder wrote nothing";
    if (!text) return std::nullopt;
    Command command;
    for (size_t start = 0; start < text->size();) {
      const size_t end = text->find('\0', start);
      command.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    return command;
  }

  fs::path recorder_;
  std::vector<std::pair<std::string, std::string>> kept_;  // the environment before the test
  int count_ = 0;
};

TEST_F(GlibOracle, GlibsOwnTestEntriesReadAsGlibReadsThem) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& file : fs::recursive_directory_iterator(kGlibTestEntries)) {
    if (file.path().extension() != ".desktop") continue;
    entries.emplace_back(file.path().filename().string(),
                         files::read_file(file.path()).value_or(""));
  }
  ASSERT_GE(entries.size(), 30u) << "GLib's test entries are not installed (libglib2.0-tests)";
  const int starting = compare(entries);
  // Most of them start a program (some name none that is there, or are hidden).
  EXPECT_GE(starting, 20);
}

TEST_F(GlibOracle, HandEditedEntriesReadAsGlibReadsThem) {
  const fs::path program = temp / "程序 bin" / "zarivo";
  fs::create_directories(program.parent_path());
  ASSERT_TRUE(files::write_file(program, "#!/bin/sh\n"));
  fs::permissions(program, fs::perms(0755));
  // The program's path in double and in single quotes (built by appending: GCC 12 warns wrongly
  // on a literal followed by a string).
  const auto in_quotes = [](const std::string& text, char quote) {
    std::string quoted(1, quote);
    quoted += text;
    quoted += quote;
    return quoted;
  };
  const std::string q = in_quotes(program.string(), '"');
  const std::string sq = in_quotes(program.string(), '\'');
  const std::string folder = in_quotes(program.parent_path().string(), '"');
  const std::string head = "[Desktop Entry]\nType=Application\nName=每日新闻壁纸 zarivo\n";
  const auto with_exec = [&](const std::string& exec, const std::string& more = "") {
    return head + "Exec=" + exec + "\n" + more;
  };
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"as the program writes it", with_exec(q + " --autostart")},
      {"the name, %c", with_exec(q + " --title %c")},
      {"the icon, %i", with_exec(q + " %i", "Icon=com.zarivo.app.png\n")},
      {"an icon file, %i", with_exec(q + " %i", "Icon=/usr/share/pixmaps/zarivo.svg\n")},
      {"%i without an icon", with_exec(q + " %i --x")},
      {"the file, %k", with_exec(q + " --from=%k")},
      {"every code", with_exec(q + " %f %F %u %U %d %D %n %N %m %v %c %k %%", "Icon=z\n")},
      {"a name with quotes, %c",
       std::string("[Desktop Entry]\nType=Application\nName=li's \"壁纸\" $HOME\nExec=") + q +
           " %c\n"},
      {"%c inside double quotes", with_exec(q + " \"--title=%c\"")},
      {"%%c, a percent sign and a c", with_exec(q + " 100%%c")},
      {"a lone percent sign at the end", with_exec(q + " 50%")},
      {"single quotes", with_exec(sq + " '--a b' 'it'\\''s'")},
      {"backslashes outside quotes", with_exec(q + " a\\\\ b c\\\\\\\\d")},
      {"backslashes inside double quotes", with_exec(q + " \"a\\\\\\\\b \\\\$x \\\\`y\\\\`\"")},
      {"a line break escape", with_exec(q + " \"line\\nbreak\" tab\\tsplit")},
      {"a leading space escape", with_exec(std::string("\\s") + q + " --autostart")},
      {"an unknown escape", with_exec(q + " \\q")},
      {"a comment", with_exec(q + " --autostart #开机启动")},
      {"a program on PATH", with_exec("sh -c 'exit 0' zarivo")},
      {"a program that is not there", with_exec("/nowhere/zarivo --autostart")},
      {"a program that is a folder", with_exec(folder)},
      {"Exec that is not UTF-8", with_exec(q + " --title=\xff\xfe")},
      {"an empty Exec", with_exec("")},
      {"blanks only", with_exec("   ")},
      {"an open quote", with_exec(q.substr(0, q.size() - 1) + " --autostart")},
      {"a TryExec that is there", with_exec(q, "TryExec=sh\n")},
      {"a TryExec that is not", with_exec(q, "TryExec=/nowhere/zarivo\n")},
      {"a translated name for %c", head + "Name[zh_CN]=每日新闻壁纸\nExec=" + q + " %c\n"},
      {"in a terminal", with_exec(q + " --autostart", "Terminal=true\n")},
      {"hidden", with_exec(q, "Hidden=true\n")},
      {"disabled", with_exec(q, "X-GNOME-Autostart-enabled=false\n")},
      {"another desktop only", with_exec(q, "OnlyShowIn=KDE;\n")},
  };
  const int starting = compare(entries);
  EXPECT_GE(starting, 15);
}

}  // namespace
}  // namespace zarivo::linux_desktop

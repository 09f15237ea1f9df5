// The autostart entry's text and what the desktop starts from such a file, with GLib's own
// desktop-entry reader as the judge of hand-edited entries.

#include "platform/linux_desktop/autostart_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/desktop_mirror.h"

namespace zarivo::linux_desktop {
namespace {

using Command = std::vector<std::string>;

TEST(ExecValue, QuotesTheProgramAndEscapesAsTheDesktopEntryRulesSay) {
  struct Case {
    Command command;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {{"/opt/zarivo/bin/zarivo", "--autostart"}, R"("/opt/zarivo/bin/zarivo" --autostart)"},
      {{"/home/li/My Apps/zarivo", "--autostart"}, R"("/home/li/My Apps/zarivo" --autostart)"},
      {{"/home/li/\"q\"/zarivo"}, R"("/home/li/\\"q\\"/zarivo")"},
      {{"/home/li/100%/zarivo"}, R"("/home/li/100%%/zarivo")"},
      {{"/home/li/a\\b/zarivo"}, R"("/home/li/a\\\\b/zarivo")"},
      {{"/home/li/$HOME`x`/zarivo"}, R"("/home/li/\\$HOME\\`x\\`/zarivo")"},
      {{"/home/李雷/壁纸/zarivo"}, R"("/home/李雷/壁纸/zarivo")"},
      {{"/opt/z", "two words", "50%"}, R"("/opt/z" "two words" 50%%)"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the program path so the cases can be told apart.
    SCOPED_TRACE(c.command.front());
    EXPECT_EQ(exec_value(c.command), c.exec);
    // Reading back what was written must give the same words, so exec_value loses nothing that
    // parse_exec needs.
    EXPECT_EQ(parse_exec(c.exec), c.command);
  }
}

TEST(ParseExec, ReadsWhatOtherWritersPutThereAndRefusesAnOpenQuote) {
  // Field codes such as %U are dropped rather than kept as an argument.
  EXPECT_EQ(parse_exec("zarivo --autostart %U"), (Command{"zarivo", "--autostart"}));
  // A run of spaces separates words only once, and %% reads back as a single %.
  EXPECT_EQ(parse_exec(R"(/usr/bin/zarivo  --x=%%f)"), (Command{"/usr/bin/zarivo", "--x=%f"}));
  // \s is a desktop-entry string escape for a space, undone before quoting is read, so the path
  // keeps its space.
  EXPECT_EQ(parse_exec(R"("/opt/a\sb/z")"), (Command{"/opt/a b/z"}));
  // The \n escape gives a real newline inside the argument, while a raw line break in the value
  // (below) is refused.
  EXPECT_EQ(parse_exec(R"("/opt/a\nb/z")"), (Command{"/opt/a\nb/z"}));
  // An unterminated quote gives nothing rather than a partial command.
  EXPECT_EQ(parse_exec(R"("/opt/unterminated --autostart)"), std::nullopt);
  EXPECT_EQ(parse_exec(""), std::nullopt);
  // A value whose only word is a field code leaves no program to start.
  EXPECT_EQ(parse_exec("%f"), std::nullopt);
  // A value is one line: raw line breaks and NULs are no file's value.
  EXPECT_EQ(parse_exec("zarivo\n--autostart"), std::nullopt);
  // The length 19 keeps the embedded NUL; a string_view built from the bare literal would stop at
  // it.
  EXPECT_EQ(parse_exec(std::string_view("zarivo\0--autostart", 19)), std::nullopt);
}

TEST(DesktopEntry, HoldsTheKeysOfAnAutostartEntry) {
  // The last field, false, is what comes out as X-GNOME-Autostart-enabled=false.
  const std::string text = desktop_entry_text(
      {"zarivo", "com.zarivo.app", {"/opt/zarivo/bin/zarivo", "--autostart"}, false});
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=zarivo\n"
            "Exec=\"/opt/zarivo/bin/zarivo\" --autostart\n"
            "Icon=com.zarivo.app\n"
            "X-GNOME-Autostart-enabled=false\n");
  EntryContext context = environment_entry_context();
  // The program need not exist on this machine: program_found is replaced so only this path counts
  // as present.
  context.program_found = [](const std::string& program) {
    return program == "/opt/zarivo/bin/zarivo";
  };
  const auto start = read_desktop_entry(text, context);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->command, (Command{"/opt/zarivo/bin/zarivo", "--autostart"}));
  // A disabled entry still reads back; enabled only reports the flag.
  EXPECT_FALSE(start->enabled);
  // Where the program is not there, the desktop starts nothing.
  EXPECT_FALSE(read_desktop_entry(text).has_value());
}

// What GLib's own desktop-entry reader (which gnome-session and cinnamon-session use) makes of the
// file on the desktop `desktop`: the program it starts and whether it is enabled; nothing when it
// starts nothing.
std::optional<std::pair<std::string, bool>> glib_reads(const std::string& text,
                                                       const char* desktop) {
  // The key file is freed at the end on every path through the function.
  GKeyFile* file = g_key_file_new();
  std::optional<std::pair<std::string, bool>> read;
  // Text GLib cannot load leaves `read` empty, which counts as starting nothing.
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    // A null info means GLib will not use this entry, so again nothing starts.
    if (GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file)) {
      // The program is the first word of Exec as GLib's launcher splits it.
      const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
      gchar** argv = nullptr;
      // An Exec GLib cannot split, a hidden entry, or one not shown on `desktop` all count as
      // starting nothing.
      if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr) &&
          !g_desktop_app_info_get_is_hidden(info) &&
          g_desktop_app_info_get_show_in(info, desktop)) {
        // A missing key counts as enabled. A present key goes through GLib's boolean reader, which
        // gives false for a value that is not a boolean.
        const bool enabled = !g_desktop_app_info_has_key(info, kAutostartEnabledKey) ||
                             g_desktop_app_info_get_boolean(info, kAutostartEnabledKey);
        read.emplace(argv[0], enabled);
      }
      // g_strfreev does nothing on null, so it runs whether or not the split succeeded.
      g_strfreev(argv);
      g_object_unref(info);
    }
  }
  g_key_file_free(file);
  return read;
}

// The program file is real, because entries are judged partly on whether their program exists. Its
// folder name holds a space and non-ASCII text, so quoting is exercised.
class HandEditedEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarivo-entry-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the buffer is passed and then read back
    // into folder_.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    program_ = folder_ / "程序 bin" / "zarivo";
    std::filesystem::create_directories(program_.parent_path());
    { std::ofstream(program_) << "#!/bin/sh\n"; }
    // owner_all sets the execute bit, so the file counts as a runnable program.
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // An entry made by the program, with `extra` lines after its keys.
  std::string entry(const std::string& extra) const {
    // The path is quoted because its folder name contains a space.
    return "[Desktop Entry]\nType=Application\nName=zarivo\nExec=\"" + program_.string() +
           "\" --autostart\n" + extra;
  }

  std::filesystem::path folder_;
  std::filesystem::path program_;
};

// Each hand-edited text is given to both readers for the same desktop. They must agree on whether
// anything starts and, if so, on the program word and the enabled flag.
TEST_F(HandEditedEntry, ReadsAsGlibsOwnReaderReadsIt) {
  struct Case {
    const char* why;
    std::string text;
    const char* desktop;
  };
  // A path below the temporary folder that is never created, so a TryExec naming it finds nothing.
  const std::string missing = (folder_ / "gone" / "zarivo-helper").string();
  const std::vector<Case> cases = {
      {"as written", entry(""), "GNOME"},
      {"Hidden=1", entry("Hidden=1\n"), "GNOME"},
      {"Hidden=true", entry("Hidden=true\n"), "GNOME"},
      {"Hidden that is no boolean", entry("Hidden=yes\n"), "GNOME"},
      {"Hidden written twice, false last", entry("Hidden=true\nHidden=false\n"), "GNOME"},
      {"disabled with 0", entry("X-GNOME-Autostart-enabled=0\n"), "GNOME"},
      {"enabled with 1", entry("X-GNOME-Autostart-enabled=1\n"), "GNOME"},
      {"enabled that is no boolean", entry("X-GNOME-Autostart-enabled=yes\n"), "GNOME"},
      {"disabled then enabled",
       entry("X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n"), "GNOME"},
      {"enabled then disabled",
       entry("X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-enabled=false\n"), "GNOME"},
      {"Exec written twice",
       "[Desktop Entry]\nType=Application\nExec=/nowhere/else --autostart\nExec=\"" +
           program_.string() + "\"\n",
       "GNOME"},
      {"OnlyShowIn another desktop", entry("OnlyShowIn=KDE;XFCE;\n"), "GNOME"},
      {"OnlyShowIn this desktop", entry("OnlyShowIn=XFCE;GNOME;\n"), "GNOME"},
      {"NotShowIn this desktop", entry("NotShowIn=X-Cinnamon;\n"), "X-Cinnamon"},
      {"NotShowIn another desktop", entry("NotShowIn=MATE;\n"), "X-Cinnamon"},
      {"a TryExec that is not there", entry("TryExec=" + missing + "\n"), "GNOME"},
      {"a TryExec that is there", entry("TryExec=" + program_.string() + "\n"), "GNOME"},
      {"a line without =", entry("壁纸自动更换\n"), "GNOME"},
      {"a key before the first group", "Name=zarivo\n" + entry(""), "GNOME"},
      {"another group first", "[Desktop Action x]\nExec=other\n\n" + entry(""), "GNOME"},
      {"comments, blanks, translations and spaces",
       "# made by hand\n\n[Desktop Entry]\nName[zh_CN]=每日新闻壁纸\nType = Application\nExec = "
       "\"" +
           program_.string() + "\"\n\n[Desktop Action x]\nExec=other\n",
       "GNOME"},
      {"a link",
       "[Desktop Entry]\nType=Link\nURL=https://example.invalid/\nExec=" + program_.string() + "\n",
       "GNOME"},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=z\n", "GNOME"},
      {"an open quote", "[Desktop Entry]\nType=Application\nExec=\"" + program_.string() + "\n",
       "GNOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto glib = glib_reads(c.text, c.desktop);
    EntryContext context = environment_entry_context();
    // The same desktop that glib_reads is asked about, so OnlyShowIn and NotShowIn are judged
    // alike on both sides.
    context.current_desktops = {c.desktop};
    const auto ours = read_desktop_entry(c.text, context);
    EXPECT_EQ(ours.has_value(), glib.has_value());
    // When either side starts nothing, agreement on has_value is all there is to check.
    if (!ours || !glib) continue;
    EXPECT_EQ(ours->command.front(), glib->first);
    EXPECT_EQ(ours->enabled, glib->second);
  }
}

// The desktops are tried in order. In the second case "ubuntu" appears in NotShowIn before "GNOME"
// is reached in OnlyShowIn, so nothing starts. With no current desktops, NotShowIn never matches
// and the entry starts, while an OnlyShowIn list shuts it out.
TEST_F(HandEditedEntry, TheFirstOfTheCurrentDesktopsNamedInEitherListDecides) {
  // GLib's reader reads XDG_CURRENT_DESKTOP once per process, so these cases have no oracle.
  struct Case {
    std::vector<std::string> desktops;
    std::string lists;
    bool starts;
  };
  const std::vector<Case> cases = {
      {{"ubuntu", "GNOME"}, "OnlyShowIn=GNOME;\n", true},
      {{"ubuntu", "GNOME"}, "OnlyShowIn=GNOME;\nNotShowIn=ubuntu;\n", false},
      {{"Budgie", "GNOME"}, "OnlyShowIn=KDE;\n", false},
      {{}, "NotShowIn=GNOME;\n", true},
      {{}, "OnlyShowIn=GNOME;\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lists);
    EntryContext context = environment_entry_context();
    context.current_desktops = c.desktops;
    EXPECT_EQ(read_desktop_entry(entry(c.lists), context).has_value(), c.starts);
  }
}

// Joining and splitting the Run command line must round-trip, quotes inside a path included.
TEST(RunCommandLine, SplitsBackWhatItJoined) {
  const std::vector<Command> commands = {{"/opt/zarivo/bin/zarivo", "--autostart"},
                                         {"/home/li/My \"Apps\" x/zarivo", "--autostart"},
                                         {"/home/李雷/zarivo"},
                                         {"/opt/z", "-a", "-b"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    EXPECT_EQ(win32::native::split_run_command_line(win32::native::run_command_line(command)),
              command);
  }
  // A lone program still comes out quoted and followed by one space.
  EXPECT_EQ(win32::native::run_command_line({"/opt/z"}), "\"/opt/z\" ");
  // An unquoted line splits at spaces, and the backslash in the path stays as written.
  EXPECT_EQ(win32::native::split_run_command_line("C:\\zarivo.exe --autostart"),
            (Command{"C:\\zarivo.exe", "--autostart"}));
}

}  // namespace
}  // namespace zarivo::linux_desktop

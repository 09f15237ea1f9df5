// The autostart entry's text and what the desktop starts from such a file, without any I/O.

#include "platform/linux_desktop/autostart_entry.h"

#include <gtest/gtest.h>

#include <string>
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
    SCOPED_TRACE(c.command.front());
    EXPECT_EQ(exec_value(c.command), c.exec);
    EXPECT_EQ(parse_exec(c.exec), c.command);
  }
}

TEST(ParseExec, ReadsWhatOtherWritersPutThereAndRefusesAnOpenQuote) {
  EXPECT_EQ(parse_exec("zarivo --autostart %U"), (Command{"zarivo", "--autostart"}));
  EXPECT_EQ(parse_exec(R"(/usr/bin/zarivo  --x=%%f)"), (Command{"/usr/bin/zarivo", "--x=%f"}));
  EXPECT_EQ(parse_exec(R"("/opt/a\sb/z")"), (Command{"/opt/a b/z"}));
  EXPECT_EQ(parse_exec(R"("/opt/a\nb/z")"), (Command{"/opt/a\nb/z"}));
  EXPECT_EQ(parse_exec(R"("/opt/unterminated --autostart)"), std::nullopt);
  EXPECT_EQ(parse_exec(""), std::nullopt);
  EXPECT_EQ(parse_exec("%f"), std::nullopt);
}

TEST(DesktopEntry, HoldsTheKeysOfAnAutostartEntry) {
  const std::string text = desktop_entry_text(
      {"zarivo", "com.zarivo.app", {"/opt/zarivo/bin/zarivo", "--autostart"}, false});
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=zarivo\n"
            "Exec=\"/opt/zarivo/bin/zarivo\" --autostart\n"
            "Icon=com.zarivo.app\n"
            "X-GNOME-Autostart-enabled=false\n");
  const auto start = read_desktop_entry(text);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->command, (Command{"/opt/zarivo/bin/zarivo", "--autostart"}));
  EXPECT_FALSE(start->enabled);
}

TEST(DesktopEntry, StartsNothingWhenTheDesktopWouldNot) {
  struct Case {
    const char* why;
    std::string text;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"plain", "[Desktop Entry]\nType=Application\nName=z\nExec=z --autostart\n", true},
      {"comments, blanks and other groups",
       "# made by hand\n[Desktop Action x]\nExec=other\n\n[Desktop Entry]\nName[zh_CN]=壁纸\n"
       "Type = Application\nExec = z\n",
       true},
      {"hidden", "[Desktop Entry]\nType=Application\nExec=z\nHidden=true\n", false},
      {"a link", "[Desktop Entry]\nType=Link\nURL=https://example.invalid/\nExec=z\n", false},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=z\n", false},
      {"Exec in another group", "[Other]\nType=Application\nExec=z\n", false},
      {"an open quote", "[Desktop Entry]\nType=Application\nExec=\"z\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(read_desktop_entry(c.text).has_value(), c.starts);
  }
}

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
  EXPECT_EQ(win32::native::run_command_line({"/opt/z"}), "\"/opt/z\" ");
  EXPECT_EQ(win32::native::split_run_command_line("C:\\zarivo.exe --autostart"),
            (Command{"C:\\zarivo.exe", "--autostart"}));
}

}  // namespace
}  // namespace zarivo::linux_desktop

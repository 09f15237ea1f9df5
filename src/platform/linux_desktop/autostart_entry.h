#pragma once
// The XDG autostart entry (a Desktop Entry file) that starts the program at login: its text, and
// what the desktop will start from such a file. Exec follows the Desktop Entry rules: an argument
// with a reserved character is put in double quotes with '"', '`', '$' and '\' escaped by a
// backslash, '%' is written "%%", and the whole value then gets the string escapes of the file
// ("\\", "\n", "\t", "\r"). No I/O here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarivo::linux_desktop {

struct AutostartEntry {
  std::string name;
  std::string icon;
  std::vector<std::string> command;  // the program, then its arguments
  bool enabled = true;               // X-GNOME-Autostart-enabled
};

// One argument of Exec, quoted when it needs to be.
std::string exec_argument(std::string_view argument);
// The Exec value of a command (string escapes applied); the program is always quoted.
std::string exec_value(const std::vector<std::string>& command);
// The command an Exec value (as written in the file) starts; field codes such as "%u" are dropped.
// Nothing when the value is empty or a quote is left open.
std::optional<std::vector<std::string>> parse_exec(std::string_view value);

// The whole file: Type=Application, Name, Exec, Icon and X-GNOME-Autostart-enabled.
std::string desktop_entry_text(const AutostartEntry& entry);

// What the desktop starts from the file's text: the command and whether it is enabled. Nothing when
// the file starts nothing: no [Desktop Entry] group, a Type other than Application, Hidden=true,
// or no usable Exec.
struct StartCommand {
  std::vector<std::string> command;
  bool enabled = true;
};
std::optional<StartCommand> read_desktop_entry(std::string_view text);

}  // namespace zarivo::linux_desktop

#pragma once
// The XDG autostart entry (a Desktop Entry file) that starts the program at login: its text, and
// what the desktop will start from such a file. Exec follows the Desktop Entry rules: an argument
// with a reserved character is put in double quotes with '"', '`', '$' and '\' escaped by a
// backslash, '%' is written "%%", and the whole value then gets the string escapes of the file
// ("\\", "\n", "\t", "\r"). No I/O here but the TryExec lookup of environment_entry_context().

#include <functional>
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

inline constexpr const char* kAutostartEnabledKey = "X-GNOME-Autostart-enabled";

// What the desktop starts from the file's text, read as GLib's key-file reader reads it (the last
// of a key written twice; booleans "true", "false", "1", "0") with the rules its desktop-entry
// reader and the session managers apply: the command and whether it is enabled (a missing
// X-GNOME-Autostart-enabled is enabled; one that is no boolean is not). Nothing when the file
// starts nothing: a file GLib refuses to read, a first group other than [Desktop Entry], a Type
// other than Application, Hidden true, OnlyShowIn or NotShowIn keeping it from the current
// desktops, a TryExec program that is not there, or no usable Exec.
struct StartCommand {
  std::vector<std::string> command;
  bool enabled = true;
};
struct EntryContext {
  std::vector<std::string> current_desktops;                      // in order, as named
  std::function<bool(const std::string& program)> program_found;  // TryExec's lookup
};
// The desktops of XDG_CURRENT_DESKTOP (colon-separated) and programs looked up on PATH.
EntryContext environment_entry_context();
std::optional<StartCommand> read_desktop_entry(std::string_view text, const EntryContext& context);
// With environment_entry_context().
std::optional<StartCommand> read_desktop_entry(std::string_view text);

// Whether `text` holds a control character (below 0x20, or 0x7f), which an entry cannot hold.
bool has_control_character(std::string_view text);

}  // namespace zarivo::linux_desktop

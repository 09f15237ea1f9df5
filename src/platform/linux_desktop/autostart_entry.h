#pragma once
// The XDG autostart entry (a Desktop Entry file) that starts the program at login: its text, and
// what the desktop will start from such a file. Exec follows the Desktop Entry rules: an argument
// with a reserved character is put in double quotes with '"', '`', '$' and '\' escaped by a
// backslash, '%' is written "%%", and the whole value then gets the string escapes of the file
// ("\\", "\n", "\t", "\r"). A file is read with GLib's own readers, as the session (which starts
// entries through GLib's GDesktopAppInfo) reads it. No I/O here but the program lookup of
// environment_entry_context().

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

// What the field codes of Exec stand for when the session starts the entry (with no files): "%c"
// the entry's Name, "%i" "--icon" and its Icon, "%k" the entry file's path, each quoted and left
// out when the entry has none; "%%" is "%"; the other codes ("%f", "%U", ...) are left out.
struct FieldCodes {
  std::optional<std::string> name;
  std::optional<std::string> icon;
  std::optional<std::string> path;
};
// The command an Exec line (its string escapes undone) starts: the field codes replaced, then the
// line split as GLib splits it (g_shell_parse_argv). Nothing when it does not split or is empty.
std::optional<std::vector<std::string>> start_command(const std::string& exec,
                                                      const FieldCodes& codes = {});
// The same for an Exec value as written in the file; nothing too when GLib's key-file reader
// refuses the value (an unknown escape, text that is not UTF-8).
std::optional<std::vector<std::string>> parse_exec(std::string_view value,
                                                   const FieldCodes& codes = {});

// The whole file: Type=Application, Name, Exec, Icon and X-GNOME-Autostart-enabled.
std::string desktop_entry_text(const AutostartEntry& entry);

inline constexpr const char* kAutostartEnabledKey = "X-GNOME-Autostart-enabled";

// What the desktop starts from the file's text, read as GLib's key-file reader reads it (the last
// of a key written twice; booleans "true", "false", "1", "0") with the rules its desktop-entry
// reader and the session managers apply: the command and whether it is enabled (a missing
// X-GNOME-Autostart-enabled is enabled; one that is no boolean is not). Nothing when the file
// starts nothing: a file GLib refuses to read, a first group other than [Desktop Entry], a Type
// other than Application, Hidden true, OnlyShowIn or NotShowIn keeping it from the current
// desktops, a TryExec program that is not there, or no usable Exec (missing, not UTF-8, not
// splitting, or naming a program that is not there).
struct StartCommand {
  std::vector<std::string> command;
  bool enabled = true;
};
struct EntryContext {
  std::vector<std::string> current_desktops;                      // in order, as named
  std::function<bool(const std::string& program)> program_found;  // TryExec's and Exec's lookup
  std::string path;  // the entry's own file, what "%k" stands for; empty when not known
};
// The desktops of XDG_CURRENT_DESKTOP (colon-separated) and programs looked up on PATH.
EntryContext environment_entry_context();
std::optional<StartCommand> read_desktop_entry(std::string_view text, const EntryContext& context);
// With environment_entry_context().
std::optional<StartCommand> read_desktop_entry(std::string_view text);

// Whether `text` holds a control character (below 0x20, or 0x7f), which an entry cannot hold.
bool has_control_character(std::string_view text);

}  // namespace zarivo::linux_desktop

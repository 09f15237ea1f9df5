#include "platform/linux_desktop/autostart_entry.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zarivo::linux_desktop {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// The string escapes of a Desktop Entry value.
std::string escape_string(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

}  // namespace

namespace {

std::string exec_argument(std::string_view argument, bool quote) {
  std::string out;
  if (quote) out += '"';
  for (const char c : argument) {
    if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
  return exec_argument(
      argument, argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos);
}

std::string exec_value(const std::vector<std::string>& command) {
  std::string line;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) line += ' ';
    line += i == 0 ? exec_argument(command[i], true) : exec_argument(command[i]);
  }
  return escape_string(line);
}

namespace {

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The words of a command line as GLib's launcher splits it (g_shell_parse_argv: quotes,
// backslashes and comments as the shell has them); nothing when it does not split, or is empty.
std::optional<std::vector<std::string>> shell_words(const std::string& line) {
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> words;
  for (gchar** word = argv; *word != nullptr; ++word) words.emplace_back(*word);
  g_strfreev(argv);
  return words;
}

std::string shell_quoted(const std::string& text) {
  gchar* quoted = g_shell_quote(text.c_str());
  std::string out(quoted);
  g_free(quoted);
  return out;
}

// The Exec line with its field codes replaced as GLib's launcher replaces them when it starts the
// entry with no files, before the line is split: each code stands for a quoted word or nothing.
std::string expand_field_codes(std::string_view exec, const FieldCodes& codes) {
  std::string out;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%' || i + 1 == exec.size()) {
      out += exec[i];
      continue;
    }
    switch (exec[++i]) {
      case '%':
        out += '%';
        break;
      case 'c':
        if (codes.name) out += shell_quoted(*codes.name);
        break;
      case 'i':
        if (codes.icon) out += "--icon " + shell_quoted(*codes.icon);
        break;
      case 'k':
        if (codes.path) out += shell_quoted(*codes.path);
        break;
      default:  // the files and addresses (none at login), and the deprecated codes
        break;
    }
  }
  return out;
}

// An Exec value as written in a file, read as GLib's key-file reader reads a string (its escapes
// undone, UTF-8 required); nothing when GLib refuses it.
std::optional<std::string> unescaped(std::string_view value) {
  // A value is one line of its file: a NUL or a line break can only come from something that was
  // never a file's value (GLib writes them escaped), and a C string would cut it at the NUL.
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return std::nullopt;
  KeyFile file(g_key_file_new());
  const std::string text(value);
  g_key_file_set_value(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC,
                       text.c_str());
  gchar* read = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                      G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (read == nullptr) return std::nullopt;
  std::string out(read);
  g_free(read);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> start_command(const std::string& exec,
                                                      const FieldCodes& codes) {
  auto command = shell_words(expand_field_codes(exec, codes));
  if (!command || command->empty()) return std::nullopt;
  return command;
}

std::optional<std::vector<std::string>> parse_exec(std::string_view value,
                                                   const FieldCodes& codes) {
  const auto exec = unescaped(value);
  if (!exec) return std::nullopt;
  return start_command(*exec, codes);
}

std::string desktop_entry_text(const AutostartEntry& entry) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + escape_string(entry.name) + "\n";
  text += "Exec=" + exec_value(entry.command) + "\n";
  text += "Icon=" + escape_string(entry.icon) + "\n";
  text += std::string(kAutostartEnabledKey) + "=" + (entry.enabled ? "true" : "false") + "\n";
  return text;
}

namespace {

// The key's value with the file's string escapes undone; nothing when it is missing or unreadable.
std::optional<std::string> string_value(GKeyFile* file, const char* key) {
  gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

// The key's value in the language of the process's locale, as GLib names and shows the entry.
std::optional<std::string> locale_value(GKeyFile* file, const char* key) {
  gchar* value =
      g_key_file_get_locale_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

// What the field codes stand for in this file: its Name, its Icon (a themed icon's name without
// the ".png", ".xpm" or ".svg" that files often add, as GLib takes it) and its path.
FieldCodes field_codes(GKeyFile* file, const std::string& path) {
  FieldCodes codes;
  codes.name = locale_value(file, G_KEY_FILE_DESKTOP_KEY_NAME);
  codes.icon = locale_value(file, G_KEY_FILE_DESKTOP_KEY_ICON);
  if (codes.icon && !g_path_is_absolute(codes.icon->c_str())) {
    const std::size_t dot = codes.icon->rfind('.');
    if (dot != std::string::npos) {
      const std::string_view extension = std::string_view(*codes.icon).substr(dot);
      if (extension == ".png" || extension == ".xpm" || extension == ".svg")
        codes.icon->resize(dot);
    }
  }
  if (!path.empty()) codes.path = path;
  return codes;
}

std::vector<std::string> list_value(GKeyFile* file, const char* key) {
  std::vector<std::string> out;
  gchar** values =
      g_key_file_get_string_list(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr, nullptr);
  if (values == nullptr) return out;
  for (gchar** value = values; *value != nullptr; ++value) out.emplace_back(*value);
  g_strfreev(values);
  return out;
}

// Whether the desktops named (in order) show the entry, by its OnlyShowIn and NotShowIn: the first
// desktop named in either list decides; none named shows it unless OnlyShowIn is there.
bool shown_in(GKeyFile* file, const std::vector<std::string>& desktops) {
  const bool has_only = g_key_file_has_key(file, G_KEY_FILE_DESKTOP_GROUP,
                                           G_KEY_FILE_DESKTOP_KEY_ONLY_SHOW_IN, nullptr);
  const auto only = list_value(file, G_KEY_FILE_DESKTOP_KEY_ONLY_SHOW_IN);
  const auto never = list_value(file, G_KEY_FILE_DESKTOP_KEY_NOT_SHOW_IN);
  const auto names = [](const std::vector<std::string>& list, const std::string& desktop) {
    return std::find(list.begin(), list.end(), desktop) != list.end();
  };
  for (const std::string& desktop : desktops) {
    if (names(only, desktop)) return true;
    if (names(never, desktop)) return false;
  }
  return !has_only;
}

}  // namespace

EntryContext environment_entry_context() {
  EntryContext context;
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view rest = desktops == nullptr ? "" : desktops;
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    if (colon > 0) context.current_desktops.emplace_back(rest.substr(0, colon));
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
  context.program_found = [](const std::string& program) {
    gchar* found = g_find_program_in_path(program.c_str());
    g_free(found);
    return found != nullptr;
  };
  return context;
}

std::optional<StartCommand> read_desktop_entry(std::string_view text, const EntryContext& context) {
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  gchar* start_group = g_key_file_get_start_group(file.get());
  const bool desktop_entry =
      start_group != nullptr && std::string_view(start_group) == G_KEY_FILE_DESKTOP_GROUP;
  g_free(start_group);
  if (!desktop_entry) return std::nullopt;
  if (string_value(file.get(), G_KEY_FILE_DESKTOP_KEY_TYPE) !=
      G_KEY_FILE_DESKTOP_TYPE_APPLICATION) {
    return std::nullopt;
  }
  // A boolean that does not read as one counts as false.
  if (g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN,
                             nullptr)) {
    return std::nullopt;
  }
  if (!shown_in(file.get(), context.current_desktops)) return std::nullopt;
  const auto found = [&](const std::string& program) {
    return context.program_found && context.program_found(program);
  };
  if (const auto try_exec = string_value(file.get(), G_KEY_FILE_DESKTOP_KEY_TRY_EXEC);
      try_exec && !try_exec->empty() && !found(*try_exec)) {
    return std::nullopt;
  }
  // As GLib takes an application: its Exec splits and names a program that is there. A missing
  // Exec, or one that is not UTF-8, starts nothing.
  const auto exec = string_value(file.get(), G_KEY_FILE_DESKTOP_KEY_EXEC);
  if (!exec || exec->empty()) return std::nullopt;
  const auto words = shell_words(*exec);
  if (!words || words->empty() || !found(words->front())) return std::nullopt;
  auto command = start_command(*exec, field_codes(file.get(), context.path));
  if (!command) return std::nullopt;
  const bool has_enabled =
      g_key_file_has_key(file.get(), G_KEY_FILE_DESKTOP_GROUP, kAutostartEnabledKey, nullptr);
  const bool enabled = !has_enabled || g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                                              kAutostartEnabledKey, nullptr);
  return StartCommand{std::move(*command), enabled};
}

std::optional<StartCommand> read_desktop_entry(std::string_view text) {
  return read_desktop_entry(text, environment_entry_context());
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace zarivo::linux_desktop

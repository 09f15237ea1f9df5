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

std::string unescape_string(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// "%%" becomes "%"; other field codes are dropped. Nothing when the argument was a field code.
std::optional<std::string> expand_field_codes(const std::string& argument) {
  std::string out;
  bool had_code = false;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != '%' || i + 1 == argument.size()) {
      out += argument[i];
    } else if (argument[++i] == '%') {
      out += '%';
    } else {
      had_code = true;
    }
  }
  if (had_code && out.empty()) return std::nullopt;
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

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  const std::string line = unescape_string(value);
  std::vector<std::string> command;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string argument;
    if (line[i] == '"') {
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        if (line[i] == '\\' && i + 1 < line.size() &&
            kEscapedInQuotes.find(line[i + 1]) != std::string_view::npos) {
          ++i;
        }
        argument += line[i];
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') argument += line[i++];
    }
    if (auto expanded = expand_field_codes(argument)) command.push_back(std::move(*expanded));
  }
  if (command.empty()) return std::nullopt;
  return command;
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

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// The key's value with the file's string escapes undone; nothing when it is missing or unreadable.
std::optional<std::string> string_value(GKeyFile* file, const char* key) {
  gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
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
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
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
  if (const auto try_exec = string_value(file.get(), G_KEY_FILE_DESKTOP_KEY_TRY_EXEC);
      try_exec && !try_exec->empty() &&
      (!context.program_found || !context.program_found(*try_exec))) {
    return std::nullopt;
  }
  // Exec as written (with its string escapes), which parse_exec reads.
  gchar* exec = g_key_file_get_value(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                     G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (exec == nullptr) return std::nullopt;
  auto command = parse_exec(exec);
  g_free(exec);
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

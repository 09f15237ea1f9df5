#include "platform/linux_desktop/autostart_entry.h"

#include <map>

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

std::string trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The keys of the [Desktop Entry] group (without locale keys); nothing when the group is missing.
std::optional<std::map<std::string, std::string>> desktop_entry_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_group = false;
  bool found = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      found = found || in_group;
      continue;
    }
    if (!in_group) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(std::string_view(line).substr(0, equals));
    if (key.find('[') != std::string::npos) continue;
    keys.emplace(key, trim(std::string_view(line).substr(equals + 1)));
  }
  if (!found) return std::nullopt;
  return keys;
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
  text += std::string("X-GNOME-Autostart-enabled=") + (entry.enabled ? "true" : "false") + "\n";
  return text;
}

std::optional<StartCommand> read_desktop_entry(std::string_view text) {
  const auto keys = desktop_entry_keys(text);
  if (!keys) return std::nullopt;
  const auto value = [&](const char* key) -> std::string {
    const auto found = keys->find(key);
    return found == keys->end() ? std::string() : found->second;
  };
  if (value("Type") != "Application" || value("Hidden") == "true") return std::nullopt;
  auto command = parse_exec(value("Exec"));
  if (!command) return std::nullopt;
  return StartCommand{std::move(*command), value("X-GNOME-Autostart-enabled") != "false"};
}

}  // namespace zarivo::linux_desktop

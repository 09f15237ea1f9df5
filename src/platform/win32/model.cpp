#include "platform/win32/model.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/text.h"

namespace zarivo::win32::detail {

Model& model() {
  // Never destroyed: watcher threads may still call in while the process exits.
  static Model* const instance = new Model;
  return *instance;
}

void clear(Model& m) {
  m.registry_file_setting.reset();
  m.key_file_setting.reset();
  m.current_user.reset();
  m.registry_file.clear();
  m.open_keys.clear();
  m.next_handle = 0x100;
  m.wallpaper.reset();
  m.cursor = POINT{0, 0};
  m.cursor_error.reset();
  m.failures.clear();
  m.log.clear();
}

std::optional<DWORD> take_failure(Model& m, std::string_view function) {
  const auto found = m.failures.find(function);
  if (found == m.failures.end()) return std::nullopt;
  const DWORD error = found->second.front();
  found->second.pop_front();
  if (found->second.empty()) m.failures.erase(found);
  return error;
}

void log_call(Model& m, std::string function, std::string arguments) {
  if (m.log.size() >= stand_in::call_log_capacity) m.log.pop_front();
  m.log.push_back(stand_in::Call{std::move(function), std::move(arguments)});
}

std::string quoted(LPCWSTR text) {
  if (text == nullptr) return "null";
  const std::string utf8 = zarivo::text::to_utf8(std::u16string_view(text, text_length(text)));
  std::string out = "\"";
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string hex(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string reversed;
  do {
    reversed += digits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  return "0x" + std::string(reversed.rbegin(), reversed.rend());
}

std::string size_text(const DWORD* size) {
  return size == nullptr ? "null" : std::to_string(*size);
}

std::filesystem::path setting_path(const std::optional<std::filesystem::path>& setting,
                                   const char* variable, const char* file_name) {
  if (setting) return *setting;
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = std::filesystem::path(home) / ".config";
  } else if (const passwd* entry = ::getpwuid(::geteuid());
             entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
    config = std::filesystem::path(entry->pw_dir) / ".config";
  } else {
    return {};
  }
  return config / "zarivo-win32" / file_name;
}

int create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (const int error = create_private_folders(folder.parent_path()); error != 0) return error;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

DWORD error_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::size_t text_length(LPCWSTR text) {
  if (text == nullptr) return 0;
  return std::char_traits<char16_t>::length(text);
}

}  // namespace zarivo::win32::detail

namespace zarivo::win32::stand_in {

using detail::model;

std::string Call::text() const { return function + "(" + arguments + ")"; }

void reset() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  detail::clear(m);
}

void set_registry_file(const std::filesystem::path& path) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.registry_file_setting = path;
  m.current_user.reset();
}

std::filesystem::path registry_file() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return detail::setting_path(m.registry_file_setting, "ZARIVO_REGISTRY_FILE", "registry.json");
}

void reload_registry() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.current_user.reset();
}

void set_data_protection_key_file(const std::filesystem::path& path) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.key_file_setting = path;
}

std::filesystem::path data_protection_key_file() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return detail::setting_path(m.key_file_setting, "ZARIVO_DATA_PROTECTION_KEY_FILE",
                              "data-protection.key");
}

void set_cursor_pos(LONG x, LONG y) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.cursor = POINT{x, y};
  m.cursor_error.reset();
}

void set_cursor_unavailable(DWORD error) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.cursor_error = error;
}

void fail_next_call(std::string_view function, DWORD error) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  auto found = m.failures.find(function);
  if (found == m.failures.end())
    found = m.failures.emplace(std::string(function), std::deque<DWORD>{}).first;
  found->second.push_back(error);
}

std::vector<Call> call_log() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return {m.log.begin(), m.log.end()};
}

std::vector<Call> take_call_log() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  std::vector<Call> calls(std::make_move_iterator(m.log.begin()),
                          std::make_move_iterator(m.log.end()));
  m.log.clear();
  return calls;
}

void clear_call_log() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.log.clear();
}

std::string handle_text(HKEY key) {
  static const std::pair<HKEY, const char*> roots[] = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
      {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
      {HKEY_CURRENT_USER_LOCAL_SETTINGS, "HKEY_CURRENT_USER_LOCAL_SETTINGS"},
      {HKEY_PERFORMANCE_TEXT, "HKEY_PERFORMANCE_TEXT"},
      {HKEY_PERFORMANCE_NLSTEXT, "HKEY_PERFORMANCE_NLSTEXT"},
  };
  for (const auto& [root, name] : roots) {
    if (root == key) return name;
  }
  return detail::hex(reinterpret_cast<ULONG_PTR>(key));
}

}  // namespace zarivo::win32::stand_in

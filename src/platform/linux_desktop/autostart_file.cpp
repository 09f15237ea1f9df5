#include "platform/linux_desktop/autostart_file.h"

#include <cstdlib>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "platform/linux_desktop/autostart_entry.h"

namespace zarivo::linux_desktop {

std::filesystem::path autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

AutostartFile::AutostartFile(AutostartIdentity identity, std::filesystem::path folder)
    : identity_(std::move(identity)), folder_(std::move(folder)) {}

std::u16string AutostartFile::value_name() const {
  return zarivo::text::to_utf16(identity_.run_value);
}

std::filesystem::path AutostartFile::path() const {
  const std::filesystem::path folder = folder_.empty() ? autostart_folder() : folder_;
  if (folder.empty()) return {};
  return folder / (identity_.desktop_id + ".desktop");
}

std::optional<win32::native::StartupEntry> AutostartFile::read() {
  const std::filesystem::path file = path();
  if (file.empty()) return std::nullopt;
  const auto text = zarivo::files::read_file(file);
  if (!text) return std::nullopt;
  const auto start = read_desktop_entry(*text);
  if (!start) return std::nullopt;
  return win32::native::StartupEntry{win32::native::run_command_line(start->command),
                                     start->enabled};
}

win32::DWORD AutostartFile::write(const win32::native::StartupEntry& entry) {
  const std::filesystem::path file = path();
  if (file.empty()) return win32::ERROR_PATH_NOT_FOUND;
  const AutostartEntry contents{identity_.name, identity_.icon,
                                win32::native::split_run_command_line(entry.command),
                                entry.approved};
  if (!zarivo::files::create_folder_if_missing(file.parent_path()) ||
      !zarivo::files::replace_file_checked(file, desktop_entry_text(contents))) {
    return win32::ERROR_CANTWRITE;
  }
  return win32::ERROR_SUCCESS;
}

win32::DWORD AutostartFile::remove() {
  const std::filesystem::path file = path();
  if (file.empty()) return win32::ERROR_SUCCESS;
  std::error_code error;
  std::filesystem::remove(file, error);
  return error ? win32::ERROR_ACCESS_DENIED : win32::ERROR_SUCCESS;
}

}  // namespace zarivo::linux_desktop

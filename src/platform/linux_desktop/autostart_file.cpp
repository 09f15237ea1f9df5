/*
 * Keeps the user's XDG autostart file in step with a Run-style startup entry. write() splits the
 * entry's command line, checks every argument, and writes the Desktop Entry text. read() parses
 * the file for the current desktops and joins its command back into one line. remove() deletes the
 * file and then the program link. path() and program_link() are worked out again on every call,
 * from the constructor's folders or, when those are empty, from the environment. A program path
 * holding '%' is written as a symlink under the data folder, and read() maps that link back to its
 * target.
 */
#include "platform/linux_desktop/autostart_file.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/files.h"
#include "common/output.h"
#include "common/text.h"
#include "platform/linux_desktop/autostart_entry.h"

namespace zarivo::linux_desktop {

// Only an absolute value counts: an empty or relative XDG_CONFIG_HOME falls through to HOME, and
// with neither the empty result makes path() empty.
std::filesystem::path autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

namespace {

// `text` with each control character shown as "\xNN".
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Five bytes hold "\xNN" and its terminator: for example, byte 0x1B becomes "\x1B".
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// symlink_status does not follow the link, so a dangling link still counts; an error gives a
// status that is no symlink, so the answer is false.
bool is_link(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

// Points `link` at `target`: a new link beside it renamed over it, so that the link is there
// whole or not changed.
bool place_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_directories(link.parent_path(), error);
  if (error) return false;
  // Any leftover ".new" from an earlier try is removed first, because create_symlink fails when
  // its name exists.
  std::filesystem::path fresh = link;
  fresh += ".new";
  std::filesystem::remove(fresh, error);
  std::filesystem::create_symlink(target, fresh, error);
  if (error) return false;
  // The rename replaces an existing link at `link`; on failure the temporary link is removed so
  // nothing extra stays behind.
  std::filesystem::rename(fresh, link, error);
  if (error) {
    std::filesystem::remove(fresh, error);
    return false;
  }
  return true;
}

void remove_link(const std::filesystem::path& link) {
  std::error_code ignored;
  // A regular file at the link's path is left alone, and an empty path (no data folder) does
  // nothing.
  if (!link.empty() && is_link(link)) std::filesystem::remove(link, ignored);
}

}  // namespace

AutostartFile::AutostartFile(AutostartIdentity identity, std::filesystem::path folder,
                             std::filesystem::path data_folder)
    : identity_(std::move(identity)),
      folder_(std::move(folder)),
      data_folder_(std::move(data_folder)) {}

// Example: APPDATA "/data", desktop_id "app", name "App" gives "/data/app/App"; APPDATA unset or
// relative gives empty.
std::filesystem::path AutostartFile::program_link() const {
  std::filesystem::path folder = data_folder_;
  if (folder.empty()) {
    const char* appdata = std::getenv("APPDATA");
    if (appdata == nullptr || *appdata != '/') return {};
    folder = std::filesystem::path(appdata) / identity_.desktop_id;
  }
  return folder / identity_.name;
}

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
  EntryContext context = environment_entry_context();
  // Setting the path lets "%k" in Exec expand to this file.
  context.path = file.string();
  auto start = read_desktop_entry(*text, context);
  if (!start) return std::nullopt;
  // The program's own link stands for the program it points at.
  if (const auto link = program_link();
      !link.empty() && start->command.front() == link.string() && is_link(link)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    if (!error) start->command.front() = target.string();
  }
  return win32::native::StartupEntry{win32::native::run_command_line(start->command),
                                     start->enabled};
}

win32::DWORD AutostartFile::write(const win32::native::StartupEntry& entry) {
  const std::filesystem::path file = path();
  if (file.empty()) return win32::ERROR_PATH_NOT_FOUND;
  AutostartEntry contents{identity_.name, identity_.icon,
                          win32::native::split_run_command_line(entry.command), entry.approved};
  // An empty command is refused before anything on disk is touched.
  if (contents.command.empty()) return win32::ERROR_BAD_PATHNAME;
  // Every argument is checked, not only the program, because all of them end up on the single Exec
  // line.
  for (const std::string& argument : contents.command) {
    if (has_control_character(argument)) {
      zarivo::output::err("The autostart entry cannot start \"" + printable(argument) +
                          "\": the path holds a control character, which the entry cannot hold");
      return win32::ERROR_BAD_PATHNAME;
    }
  }
  const std::filesystem::path link = program_link();
  std::string& program = contents.command.front();
  if (program.find('%') != std::string::npos) {
    // The link path must itself be free of '%', or it would bring back the same problem it is
    // meant to avoid.
    if (link.empty() || link.string().find('%') != std::string::npos) {
      zarivo::output::err("The autostart entry cannot start \"" + program +
                          "\": its path holds \"%\" and the data folder has no path without "
                          "\"%\" to link it from");
      return win32::ERROR_BAD_PATHNAME;
    }
    // The link is placed before the file is written, so a failed file write can still leave a
    // fresh link behind.
    if (!place_link(link, program)) return win32::ERROR_CANTWRITE;
    program = link.string();
  } else {
    // A command without '%' drops any link left by an earlier one.
    remove_link(link);
  }
  if (!zarivo::files::create_folder_if_missing(file.parent_path()) ||
      !zarivo::files::replace_file(file, desktop_entry_text(contents))) {
    return win32::ERROR_CANTWRITE;
  }
  return win32::ERROR_SUCCESS;
}

win32::DWORD AutostartFile::remove() {
  const std::filesystem::path file = path();
  if (file.empty()) return win32::ERROR_SUCCESS;
  std::error_code error;
  // Removing a file that is absent reports no error, so an entry that was never written counts as
  // removed.
  std::filesystem::remove(file, error);
  // When the file cannot be removed, the link is kept as well.
  if (error) return win32::ERROR_ACCESS_DENIED;
  remove_link(program_link());
  return win32::ERROR_SUCCESS;
}

}  // namespace zarivo::linux_desktop

#pragma once
// Lets the real desktop stand behind two of the stand-in's Win32 calls:
// - SystemParametersInfoW(SPI_SETDESKWALLPAPER) hands the picture and the fill style of
//   "Control Panel\Desktop" to the desktop's wallpaper before the stand-in keeps the path; when the
//   desktop refuses, the call fails with that error and the stand-in keeps its old value.
// - One value of the Run key, with its StartupApproved entry, is the desktop's start-at-login
//   entry: reading it reads the entry, writing or deleting it writes or removes the entry (before
//   the registry file is written; a failure there fails the registry call).
// Without a hook installed, both calls act on the stand-in alone. The hooks run with the stand-in's
// mutex released (the wallpaper) or held (the start-up entry): they must not call back into it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32.h"

namespace zarivo::win32::native {

// The wallpaper styles of "Control Panel\Desktop" (WallpaperStyle and TileWallpaper).
enum class WallpaperFill { center, fill, fit, span, stretch, tile };

// The style the two registry texts stand for, as Windows reads them; a missing or unknown style is
// Fill (or Tile with TileWallpaper "1").
WallpaperFill wallpaper_fill(std::u16string_view wallpaper_style, std::u16string_view tile);

// Shows `picture` (an empty path: no picture) as the desktop's wallpaper. Returns ERROR_SUCCESS or
// the error SystemParametersInfoW fails with.
using DesktopWallpaper =
    std::function<DWORD(const std::filesystem::path& picture, WallpaperFill fill)>;

// Replaces the hook (an empty function: none).
void set_desktop_wallpaper(DesktopWallpaper hook);

// Calls the hook, if any (ERROR_SUCCESS without one).
DWORD show_desktop_wallpaper(const std::filesystem::path& picture, WallpaperFill fill);

// What the desktop starts at login for the mirrored Run value.
struct StartupEntry {
  std::string command;  // the Run value's text: "path" and the arguments
  bool approved = true;
};

class StartupMirror {
 public:
  virtual ~StartupMirror() = default;
  // The name of the Run value (and of its approval entry) the mirror stands for.
  virtual std::u16string value_name() const = 0;
  // The entry the desktop will start; nothing when it starts none.
  virtual std::optional<StartupEntry> read() = 0;
  // Writes the entry whole. Returns ERROR_SUCCESS or the failure.
  virtual DWORD write(const StartupEntry& entry) = 0;
  // Removes the entry (none is no failure). Returns ERROR_SUCCESS or the failure.
  virtual DWORD remove() = 0;
};

// Replaces the mirror (nullptr: none).
void set_startup_mirror(std::shared_ptr<StartupMirror> mirror);

// ---- The approval entry's bytes (the read rules of Explorer's StartupApproved\Run values)

// Whether approval data allows the start: nothing when it decides nothing (fewer than 8 bytes).
std::optional<bool> approval_decision(std::string_view data);
// The 12 bytes that allow (02 followed by zeros) or forbid (03, then a non-zero time) the start.
std::string approval_data(bool allowed);

// ---- Splitting the Run value's command line

// The command line of the Run value: the program in double quotes, one blank, then the arguments
// joined by blanks.
std::string run_command_line(const std::vector<std::string>& program_and_arguments);
// Its reverse: the quoted program ends at the last double quote that only blank-separated
// arguments follow, so a program path may hold double quotes itself; an unquoted program ends at
// the first blank.
std::vector<std::string> split_run_command_line(std::string_view line);

}  // namespace zarivo::win32::native

namespace zarivo::win32::detail {

struct Model;
struct RegistryKey;

// The text of string data (registry.cpp): its UTF-16 units without trailing NULs, other NULs as
// line breaks.
std::string value_text(const std::string& data);

// Brings the mirrored Run value or approval entry of the key at `path` in the model's loaded tree
// in line with the desktop's entry (with the model's mutex held).
void pull_startup_entry(Model& m, const std::vector<std::u16string>& path,
                        std::u16string_view value_name);
// Hands the mirrored values of `updated`, the tree about to be committed after a change of the
// value `value_name` of the key at `path`, to the desktop. Returns ERROR_SUCCESS or the failure.
DWORD push_startup_entry(const RegistryKey& updated, const std::vector<std::u16string>& path,
                         std::u16string_view value_name);

}  // namespace zarivo::win32::detail

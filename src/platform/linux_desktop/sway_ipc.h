#pragma once
// sway's IPC (the i3-ipc binary protocol on the Unix socket named by $SWAYSOCK): a message is the
// magic "i3-ipc", the payload's length and the message type (32-bit, in the host's byte order),
// then the payload. The wallpaper is one RUN_COMMAND, `output * bg <file> <mode>`, whose reply is
// a JSON array with one object per command ({"success": true} or {"success": false, "error": …}).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/linux_desktop/wallpaper_setter.h"

namespace zarivo::linux_desktop {

inline constexpr std::uint32_t kSwayRunCommand = 0;
inline constexpr std::size_t kSwayHeaderSize = 14;
// A reply larger than this is not one to a wallpaper command.
inline constexpr std::uint32_t kSwayReplyLimit = 1 << 20;

// The message of `type` carrying `payload`.
std::string sway_message(std::uint32_t type, std::string_view payload);

struct SwayHeader {
  std::uint32_t length = 0;
  std::uint32_t type = 0;
};
// The header at the start of `bytes` (kSwayHeaderSize of them); nothing without the magic.
std::optional<SwayHeader> sway_header(std::string_view bytes);

// sway's background mode for a fill style (sway has no picture across outputs: each is filled).
std::string_view sway_background_mode(WallpaperFill fill);

// The command that gives every output `picture` in `fill`. The path is one double-quoted argument
// of sway's command line holding a single-quoted word for the word expansion sway applies to it,
// so that blanks, quotes, "$", ";" and the like stay as they are (sway makes one blank of two).
std::string sway_background_command(const std::filesystem::path& picture, WallpaperFill fill);

// Success when every command of the reply succeeded; otherwise sway's error text.
Result<> sway_command_outcome(std::string_view reply);

// Sends `command` to the sway at `socket` and reads its reply until `deadline`.
SetOutcome run_sway_command(const std::filesystem::path& socket, const std::string& command,
                            Deadline deadline);

// The wallpaper through the sway at `socket`. sway's configuration cannot be read back, so the
// last picture it took stands.
std::unique_ptr<WallpaperSetter> make_sway_setter(std::filesystem::path socket);

}  // namespace zarivo::linux_desktop

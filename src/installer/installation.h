#pragma once
// The installed program's versions side by side, and the switch between them:
//
//   <prefix>/lib/zarivo/0.3.7/zarivo      one folder per version, the program in it
//   <prefix>/lib/zarivo/current -> 0.3.7  the version that starts (a relative link)
//   <prefix>/bin/zarivo -> ../lib/zarivo/current/zarivo
//
// An update is unpacked into a new folder beside the running version, never over it, and
// `current` is switched to it by renaming a new link over the old one, so a start at any moment
// finds one whole version or the other.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo::installer {

// The program's file name in a version's folder.
inline constexpr std::string_view kProgramName = "zarivo";

struct Installation {
  std::filesystem::path root;   // <prefix>/lib/zarivo
  std::string running_version;  // the folder the running program is in
};

// The installation that `executable` (the running program's real path) belongs to. Fails with a
// text saying so for a program that is not installed this way (a build tree, for one).
Result<Installation> find_installation(const std::filesystem::path& executable);

// What starts the program whatever version is current: `executable`'s installation's
// <root>/current/zarivo, or `executable` itself for a program that is not installed. Launch at
// login names it, so that a start at login follows updates.
std::filesystem::path lasting_program(const std::filesystem::path& executable);

// Unpacks the update package `package` (a .tar.gz holding the version's files, at its top or in
// one folder) into `root`/`version` beside the running version and switches `current` to it;
// answers the new version's program. Nothing of the running version is touched: on any failure
// `current` still names it and what was unpacked is removed. Folders of versions other than the
// running and the new one, and leftovers of unfinished installs, are removed after the switch.
Result<std::filesystem::path> install_version(const Installation& installation,
                                              std::string_view version,
                                              const std::filesystem::path& package);

// Points `root`/current at `root`/`version` in one rename.
Result<> switch_current(const std::filesystem::path& root, std::string_view version);

// Ends the switch to `version` after its program could not be started: `current` names the
// running version again and the new version's folder is removed.
Result<> undo_install(const Installation& installation, std::string_view version);

}  // namespace zarivo::installer

#pragma once
// The installed program's versions side by side, and the switch between them:
//
//   <prefix>/lib/zarivo/0.3.7/zarivo      one folder per version, the program in it
//   <prefix>/lib/zarivo/current -> 0.3.7  the version that starts (a relative link)
//   <prefix>/bin/zarivo -> ../lib/zarivo/current/zarivo
//
// An update is unpacked into a new folder beside the running version, never over it. The new
// version becomes current (a new link renamed over the old one, so a start at any moment finds
// one whole version or the other) only once it has taken over; until then the record
// <prefix>/lib/zarivo/.hand-over names both versions and their processes, so that the next start
// finds a hand-over that nobody finished.

#include <filesystem>
#include <optional>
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
// one folder) into `root`/`version` beside the running version; answers the new version's
// program. `current` still names the running version. On any failure what was unpacked is
// removed. Folders of versions other than the running and the new one, and leftovers of
// unfinished installs, are removed after it.
Result<std::filesystem::path> install_version(const Installation& installation,
                                              std::string_view version,
                                              const std::filesystem::path& package);

// Points `root`/current at `root`/`version` in one rename.
Result<> switch_current(const std::filesystem::path& root, std::string_view version);

// Ends the install of `version` after its program did not take over: `current` names the running
// version (again, if the new one had switched it) and the new version's folder is removed.
Result<> undo_install(const Installation& installation, std::string_view version);

// A process told apart from a later one with the same id: its id and its start time (in clock
// ticks after boot, /proc/<pid>/stat).
struct ProcessMark {
  long pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcessMark&) const = default;
};
// This mark of the process `pid` while it runs (a zombie has ended).
std::optional<ProcessMark> mark_of(long pid);
bool is_running(const ProcessMark& process);

// A hand-over from one version to another that has not ended: written whole by the version that
// starts the new one before it runs, removed by the new one once it has taken over, or by the old
// one when it did not.
struct UnfinishedHandOver {
  std::string from, to;  // the versions
  ProcessMark old_side, new_side;
  bool operator==(const UnfinishedHandOver&) const = default;
};
Result<> record_hand_over(const std::filesystem::path& root, const UnfinishedHandOver& hand_over);
std::optional<UnfinishedHandOver> read_hand_over(const std::filesystem::path& root);
void remove_hand_over_record(const std::filesystem::path& root);

// What the user is told of a hand-over that a start ended: a line for standard error and the
// text of a message window, each with why.
struct EndedHandOver {
  std::string line;     // "[更新] <why>"
  std::string warning;  // "更新失败: <why>"
};

// At a start that is no hand-over, of the installed program `executable`: a hand-over from this
// version whose new version never took over and whose old side is gone (killed while the new one
// hung or crashed) is ended here. The new version's process is stopped, its folder removed, and
// this version goes on as the current one. Answers what says so, or nothing.
std::optional<EndedHandOver> recover_unfinished_hand_over(const std::filesystem::path& executable);

}  // namespace zarivo::installer

#pragma once
// A program installed the way `cmake --install` leaves it, in a folder of the test's own, and the
// update packages that install into it.

#include <filesystem>
#include <string>

#include "common/files.h"
#include "installer/installation.h"
#include "installer/tar_archive.h"

namespace zarivo::testing {

// <root>/0.3.7/zarivo and <root>/current -> 0.3.7.
class InstalledProgram {
 public:
  explicit InstalledProgram(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "0.3.7");
    (void)files::write_file(program(),
                            "\x7f"
                            "ELF zarivo 0.3.7");
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
    std::filesystem::create_symlink("0.3.7", root_ / "current");
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path program() const { return root_ / "0.3.7" / "zarivo"; }
  installer::Installation installation() const { return {root_, "0.3.7"}; }
  // The version `current` names.
  std::string current() const { return std::filesystem::read_symlink(root_ / "current").string(); }

 private:
  std::filesystem::path root_;
};

// The archive of `version`'s package: its program and notes in one folder. The program is
// `program` when given, else bytes that look like one but cannot run.
inline TarArchive update_archive(const std::string& version, const std::string& program = {}) {
  const std::string folder = "zarivo-" + version + "/";
  TarArchive archive;
  archive.folder(folder)
      .file(folder + "zarivo",
            program.empty() ? "\x7f"
                              "ELF zarivo " +
                                  version
                            : program,
            0755)
      .file(folder + "README.txt", "zarivo " + version + "：深度浮雕图层新增视差灵敏度调节\n");
  return archive;
}

// Programs of new versions as shell scripts: one that starts (reports its set-up done and runs
// on until it is stopped or the process that started it ends), one that exits at once and one
// that crashes at its start.
inline constexpr const char* kStartingProgram =
    "#!/bin/sh\necho started >&$ZARIVO_STARTED_FD\nexec tail --pid=$PPID -f /dev/null\n";
inline constexpr const char* kExitingProgram = "#!/bin/sh\nexit 3\n";
inline constexpr const char* kCrashingProgram = "#!/bin/sh\nkill -SEGV $$\n";

// The package of `version`, gzip-compressed.
inline std::string update_package(const std::string& version) {
  return update_archive(version).gzipped();
}

// A package whose last entry climbs out of its folder into the running version's.
inline std::string climbing_package(const std::string& version) {
  TarArchive archive = update_archive(version);
  archive.file("zarivo-" + version + "/../0.3.7/zarivo", "replaced", 0755);
  return archive.gzipped();
}

}  // namespace zarivo::testing

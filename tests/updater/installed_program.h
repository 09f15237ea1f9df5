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

// The package of `version`: its program (and notes) in one folder, gzip-compressed tar.
inline std::string update_package(const std::string& version) {
  const std::string folder = "zarivo-" + version + "/";
  return TarArchive()
      .folder(folder)
      .file(folder + "zarivo",
            "\x7f"
            "ELF zarivo " +
                version,
            0755)
      .file(folder + "README.txt", "zarivo " + version + "：深度浮雕图层新增视差灵敏度调节\n")
      .gzipped();
}

// A package whose second entry climbs out of its folder into the running version's.
inline std::string climbing_package(const std::string& version) {
  const std::string folder = "zarivo-" + version + "/";
  return TarArchive()
      .folder(folder)
      .file(folder + "zarivo",
            "\x7f"
            "ELF zarivo " +
                version,
            0755)
      .file(folder + "../0.3.7/zarivo", "replaced", 0755)
      .gzipped();
}

}  // namespace zarivo::testing

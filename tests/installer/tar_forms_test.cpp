// The unpacker against the archives other tools write, in each tar form they know, with those
// tools' own extraction as the expected tree: GNU tar's archives extracted by GNU tar, those
// written with Python's tarfile (tests/installer/tar_forms.py) extracted by tarfile.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/files.h"
#include "installer/tar_gz.h"
#include "support/temp_dir.h"

namespace zarivo::installer {
namespace {

namespace fs = std::filesystem;

// What a tree holds: for each path below it, "folder" or the file's execute bit, size and digest.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  // Builds a map from each relative path to a description: "folder", "other" for anything that is
  // neither a folder nor a regular file, or for a file its execute mark, size and a digest prefix,
  // e.g. "x 28 <16 hex digits>" for the 28-byte program. std::map keeps the paths sorted, so two
  // trees compare equal with == exactly when they hold the same paths with the same descriptions.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string relative = fs::relative(entry.path(), top).string();
    // symlink_status does not follow links, so a link that got through is described as "other"
    // rather than as whatever it points at.
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) {
      tree[relative] = "folder";
    } else if (fs::is_regular_file(status)) {
      const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      // An unreadable file is digested as "?" instead of stopping the walk; the size still sets it
      // apart from the other tree's file.
      const auto digest = digest::sha256(files::read_file(entry.path()).value_or("?"));
      std::string hex;
      // Only the first 8 digest bytes are shown, as 16 hex digits: enough to tell contents apart
      // and short in failure output.
      for (size_t k = 0; k < 8; ++k) {
        hex += "0123456789abcdef"[digest[k] >> 4];
        hex += "0123456789abcdef"[digest[k] & 15];
      }
      tree[relative] =
          std::string(executable ? "x " : "- ") + std::to_string(entry.file_size()) + " " + hex;
    } else {
      tree[relative] = "other";
    }
  }
  return tree;
}

// Single quotes keep spaces and Chinese names together as one shell word.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The command's standard output goes to standard error, apart from the test's own report; the
// result is std::system's status, and the tests expect 0.
int run(const std::string& command) { return std::system((command + " >&2").c_str()); }

class TarFormsTest : public ::testing::Test {
 protected:
  // The package as a tree: a program, notes with a Chinese name, and two sparse files, one
  // ending in data and one in a hole (86,016 bytes, 8 KiB of data). Made anew for each archive,
  // since a copy would fill the holes.
  void make_stage(const fs::path& stage) {
    const fs::path top = stage / "zarivo-0.4.0";
    fs::create_directories(top / "说明");
    fs::create_directories(top / "资源");
    ASSERT_TRUE(files::write_file(top / "zarivo", "#!/bin/sh\necho zarivo 0.4.0\n"));
    fs::permissions(top / "zarivo", fs::perms(0755));
    ASSERT_TRUE(files::write_file(
        top / "说明" / "更新说明.txt",
        "深度浮雕图层新增视差灵敏度调节；修复多显示器下新闻小组件位置错乱的问题\n"));
    // Each file is first set to 86016 bytes with truncate, leaving it all hole, then gets 4000
    // bytes at the start and 4000 bytes of 'depth' at 81920 (depth.img, data in its last 4 KiB) or
    // at 40960 (mesh.img, hole from 44960 to the end).
    ASSERT_EQ(run("python3 -c \"import sys\n"
                  "for path, ends_in_data in ((sys.argv[1], True), (sys.argv[2], False)):\n"
                  "  with open(path, 'wb') as f:\n"
                  "    f.truncate(86016)\n"
                  "    f.write(bytes(range(1, 251)) * 16)\n"
                  "    f.seek(81920 if ends_in_data else 40960)\n"
                  "    f.write(b'depth' * 800)\n\" " +
                  quoted((top / "资源" / "depth.img").string()) + " " +
                  quoted((top / "资源" / "mesh.img").string())),
              0);
    struct stat info {};
    ASSERT_EQ(::stat((top / "资源" / "depth.img").c_str(), &info), 0);
    // If the file system filled the holes, the sparse cases below would test nothing, so the test
    // stops here.
    ASSERT_LT(info.st_blocks * 512, info.st_size) << "the file system keeps no holes";
  }

  zarivo::testing::TempDir temp;
};

TEST_F(TarFormsTest, EachFormUnpacksToTheTreeItsWritersExtractOrIsRefusedNamingTheEntry) {
  struct Case {
    std::string what;
    std::string make;     // a command writing $A from the stage $S
    std::string extract;  // "tar" or "tarfile": the expected tree's extractor
    std::string refusal;  // empty: unpacks to the extracted tree
  };
  // The Python helper is called as "make <form> <archive>" to write an archive and as "extract
  // <archive> <folder>" to unpack one with tarfile.
  const std::string forms = quoted(ZARIVO_TAR_FORMS_SCRIPT);
  const std::string gnu = "tar -czf \"$A\" -C \"$S\" ";
  const auto gnu_sparse = [&](const std::string& format) {
    // --hole-detection=raw has GNU tar find holes by scanning for zero blocks rather than asking
    // the file system.
    return gnu + format + " --sparse --hole-detection=raw zarivo-0.4.0";
  };
  const auto python = [&](const std::string& form) { return forms + " make " + form + " \"$A\""; };
  const std::vector<Case> cases = {
      {"GNU tar, old GNU sparse ('S')", gnu_sparse("--format=gnu"), "tar", ""},
      {"GNU tar, pax sparse 0.0", gnu_sparse("--format=posix --sparse-version=0.0"), "tar", ""},
      {"GNU tar, pax sparse 0.1", gnu_sparse("--format=posix --sparse-version=0.1"), "tar", ""},
      {"GNU tar, pax sparse 1.0", gnu_sparse("--format=posix --sparse-version=1.0"), "tar", ""},
      {"GNU tar, posix", gnu + "--format=posix zarivo-0.4.0", "tar", ""},
      {"GNU tar, gnu", gnu + "--format=gnu zarivo-0.4.0", "tar", ""},
      {"GNU tar, ustar", gnu + "--format=ustar zarivo-0.4.0", "tar", ""},
      {"GNU tar, v7", gnu + "--format=v7 zarivo-0.4.0", "tar", ""},
      {"GNU tar, a symbolic link",
       "ln -s /usr/lib \"$S/zarivo-0.4.0/lib\" && " + gnu + "--format=posix zarivo-0.4.0", "tar",
       "条目 \"zarivo-0.4.0/lib\" 是符号链接"},
      {"GNU tar, a hard link",
       "ln \"$S/zarivo-0.4.0/zarivo\" \"$S/zarivo-0.4.0/zarivo-link\" && " + gnu +
           "--format=gnu zarivo-0.4.0",
       "tar", "是硬链接"},
      {"tarfile, pax sparse 0.0", python("pax-sparse-0.0"), "tarfile", ""},
      {"tarfile, pax sparse 0.1", python("pax-sparse-0.1"), "tarfile", ""},
      {"tarfile, pax sparse 1.0", python("pax-sparse-1.0"), "tarfile", ""},
      {"tarfile, old GNU sparse ('S')", python("old-gnu-sparse"), "tarfile", ""},
      {"tarfile, v7 folders", python("v7-folders"), "tarfile", ""},
      {"v7 folders typed regular ('0')", python("v7-folders-typed-regular"), "tar", ""},
      {"tarfile, a pax global header with a comment", python("pax-global-comment"), "tarfile", ""},
      {"tarfile, a Solaris extended header ('X')", python("solaris-extended"), "tarfile", ""},
      {"tarfile, pax long names", python("pax-long-names"), "tarfile", ""},
      // tar and tarfile rename every later entry; libarchive would not.
      {"tarfile, a pax global header with a path", python("pax-global-path"), "tarfile",
       "条目 \"zarivo-0.4.0/\" 之前的全局扩展头设置了 \"path\""},
  };
  // Each case works in its own case-N folder, so its stage, archive and trees cannot meet another
  // case's.
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = temp / ("case-" + std::to_string(count++));
    const fs::path archive = at / "package.tar.gz";
    const fs::path expected = at / "expected";
    const fs::path into = at / "into";
    fs::create_directories(expected);
    fs::create_directories(into);
    make_stage(at / "stage");
    // S and A are set in the same shell that runs c.make, so its "$S" and "$A" expand to this
    // case's stage and archive.
    ASSERT_EQ(run("S=" + quoted((at / "stage").string()) + " A=" + quoted(archive.string()) +
                  " && " + c.make),
              0);

    auto summary = unpack_tar_gz(archive, into);
    // A refused case needs its error to contain c.refusal and, by the rfind at position 0, to
    // start with 条目 ", i.e. to name the entry.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(summary);
      EXPECT_NE(summary.error().find(c.refusal), std::string::npos) << summary.error();
      EXPECT_EQ(summary.error().rfind("条目 \"", 0), 0u) << summary.error();
      continue;
    }
    // A failed unpack is recorded and the loop goes on, so the remaining forms are still checked.
    if (!summary) {
      ADD_FAILURE() << summary.error();
      continue;
    }
    const std::string extract =
        c.extract == "tar"
            ? "tar -xzf " + quoted(archive.string()) + " -C " + quoted(expected.string())
            : forms + " extract " + quoted(archive.string()) + " " + quoted(expected.string());
    // The expected tree comes from the writer's own extractor; the unpacker's tree must match it
    // path for path.
    ASSERT_EQ(run(extract), 0);
    const auto expected_tree = tree_of(expected);
    // A tree of fewer than three paths would make the comparison nearly empty, so such an
    // extraction fails the case.
    ASSERT_GE(expected_tree.size(), 3u);
    EXPECT_EQ(tree_of(into), expected_tree);
    // summary->bytes is checked against the logical sizes of all files, holes included.
    uint64_t bytes = 0;
    for (const auto& [path, what] : expected_tree) {
      if (what != "folder") bytes += fs::file_size(expected / path);
    }
    EXPECT_EQ(summary->bytes, bytes);
  }
}

}  // namespace
}  // namespace zarivo::installer

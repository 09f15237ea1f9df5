/*
 * Tests unpack_tar_gz on gzipped tar archives built in memory with TarArchive, plus one written by
 * cmake, and entry_path on single names. Each UnpackTest case writes its bytes to a fresh numbered
 * archive and unpacks into an emptied folder, so cases cannot see each other's output. The tests
 * cover contents and modes arriving, refusals of paths that reach out and of links and devices,
 * broken gzip and tar data, limits on bytes and entries (including declared sizes that would wrap
 * a total), data after the end marker, pax global headers and folder modes under a strict umask.
 */
#include "installer/tar_gz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "installer/tar_archive.h"
#include "support/temp_dir.h"
#include "updater/update_samples.h"

namespace zarivo::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zarivo::testing::files_below;
using zarivo::testing::TarArchive;

class UnpackTest : public ::testing::Test {
 protected:
  // count_ gives each archive its own file name, and into is removed and made again, so leftovers
  // of an earlier unpack can neither pass nor fail a later check.
  Result<UnpackSummary> unpack(const std::string& gzipped, UnpackLimits limits = {}) {
    const fs::path archive = temp / ("package-" + std::to_string(count_++) + ".tar.gz");
    EXPECT_TRUE(files::write_file(archive, gzipped));
    fs::remove_all(into);
    fs::create_directories(into);
    return unpack_tar_gz(archive, into, limits);
  }

  // lstat reports a link's own mode, not its target's; masking with 07777 keeps setuid, setgid and
  // sticky bits, so a kept setuid bit would show up.
  mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  zarivo::testing::TempDir temp;
  fs::path into = temp / "into";
  int count_ = 0;
};

TEST_F(UnpackTest, FilesAndFoldersArriveWithTheirContentAndExecuteBits) {
  // 300 * 1024 + 3 = 307203 bytes is 600 whole blocks and 3 bytes, so the content ends in a padded
  // block.
  const std::string program = zarivo::testing::sample_package(300 * 1024 + 3);
  // With its file, this name is over 100 bytes: TarArchive splits it at the last slash into a
  // 146-byte ustar prefix and a 15-byte name.
  const std::string long_folder = "zarivo-0.4.0/" + std::string(120, 'd') + "/壁纸说明";
  // At 13 + 150 + 1 + 150 = 314 bytes with 150-byte parts this path fits no ustar header and can
  // only arrive through the pax path record.
  const std::string pax_name =
      "zarivo-0.4.0/" + std::string(150, 'p') + "/" + std::string(150, 'q');
  TarArchive archive;
  archive.folder("zarivo-0.4.0/")
      .file("zarivo-0.4.0/zarivo", program, 04755)
      .file("./zarivo-0.4.0//README.txt", "zarivo 0.4.0（新闻壁纸客户端）\n", 0666)
      .file(long_folder + "/更新说明.md", "深度浮雕图层新增视差灵敏度调节\n")
      .pax_path(pax_name)
      .file("ignored-name", "pax")
      .gnu_long_name("zarivo-0.4.0/" + std::string(200, 'g'))
      .file("ignored-too", "gnu");
  auto summary = unpack(archive.gzipped());
  ASSERT_TRUE(summary) << summary.error();
  // Five files: the program, README, the notes, and the entries named by the pax record and the
  // GNU long name; the folder and the two name headers are not counted.
  EXPECT_EQ(summary->files, 5u);
  EXPECT_EQ(files::read_file(into / "zarivo-0.4.0/zarivo").value_or(""), program);
  // setuid and others' write bits are not kept: 0755 for a program, 0644 for the rest.
  EXPECT_EQ(mode_of(into / "zarivo-0.4.0/zarivo"), 0755u);
  EXPECT_EQ(mode_of(into / "zarivo-0.4.0/README.txt"), 0644u);
  EXPECT_EQ(files::read_file(into / long_folder / "更新说明.md").value_or(""),
            "深度浮雕图层新增视差灵敏度调节\n");
  EXPECT_EQ(files::read_file(into / pax_name).value_or(""), "pax");
  EXPECT_EQ(files::read_file(into / ("zarivo-0.4.0/" + std::string(200, 'g'))).value_or(""), "gnu");
  // The pax path replaces the name in the entry's own header, so nothing is written under that
  // name.
  EXPECT_FALSE(fs::exists(into / "ignored-name"));
}

TEST_F(UnpackTest, EntriesThatReachOutsideOrAreNotPlainContentAreRefused) {
  struct Case {
    const char* what;
    TarArchive archive;
    std::string error;
  };
  // Each case's expected error quotes the entry as named in the archive (after a pax or GNU long
  // name, that name), then the reason.
  const std::vector<Case> cases = {
      {"a parent step", TarArchive().file("../evil.sh", "x"),
       "条目 \"../evil.sh\" 路径含有 \"..\""},
      {"a parent step inside",
       TarArchive().folder("zarivo-0.4.0/").file("zarivo-0.4.0/../../.bashrc", "x"),
       "条目 \"zarivo-0.4.0/../../.bashrc\" 路径含有 \"..\""},
      {"a parent folder", TarArchive().folder("zarivo/.."), "条目 \"zarivo/..\" 路径含有 \"..\""},
      {"an absolute path", TarArchive().file("/etc/cron.d/zarivo", "x"),
       "条目 \"/etc/cron.d/zarivo\" 是绝对路径"},
      {"a parent step in a pax path", TarArchive().pax_path("../../evil").file("fine", "x"),
       "条目 \"../../evil\" 路径含有 \"..\""},
      {"an absolute GNU long name", TarArchive().gnu_long_name("/tmp/evil").file("fine", "x"),
       "条目 \"/tmp/evil\" 是绝对路径"},
      {"a symbolic link", TarArchive().symlink("zarivo-0.4.0/lib", "/usr/lib"),
       "条目 \"zarivo-0.4.0/lib\" 是符号链接"},
      {"a hard link", TarArchive().file("a", "x").entry('1', "b", "", "/etc/shadow", 0644),
       "条目 \"b\" 是硬链接"},
      {"a character device", TarArchive().entry('3', "dev/null", "", "", 0666),
       "条目 \"dev/null\" 是设备文件"},
      {"a block device", TarArchive().entry('4', "dev/sda", "", "", 0660),
       "条目 \"dev/sda\" 是设备文件"},
      {"a named pipe", TarArchive().entry('6', "fifo", "", "", 0644), "条目 \"fifo\" 是命名管道"},
      {"a link through a GNU long link name",
       TarArchive()
           .entry('K', "././@LongLink", "/etc/" + std::string(120, 'l') + '\0', "", 0644)
           .symlink("zarivo-0.4.0/etc", "/etc"),
       "条目 \"zarivo-0.4.0/etc\" 是符号链接"},
      {"the same file twice", TarArchive().file("zarivo", "a").file("./zarivo", "b"),
       "条目 \"./zarivo\" 重复"},
      {"a file without a name", TarArchive().file(".", "x"), "条目 \".\" 没有文件名"},
      // A file named as a folder is a folder (as old tar writers stored folders).
      {"a folder with content", TarArchive().file("zarivo-0.4.0/", "x"),
       "条目 \"zarivo-0.4.0/\" 是带内容的文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto summary = unpack(c.archive.gzipped());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), c.error);
    // Nothing was written outside the folder, and no link or device inside it.
    for (const fs::path& path : files_below(into)) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)) ||
                  fs::is_directory(fs::symlink_status(path)))
          << path;
    }
  }
  // into is temp/into, so "../evil.sh" would land in temp and "../../evil" in temp's parent.
  EXPECT_FALSE(fs::exists(temp / "evil.sh"));
  EXPECT_FALSE(fs::exists(temp.path().parent_path() / "evil"));
}

TEST_F(UnpackTest, BrokenAndOversizedArchivesAreRefused) {
  const std::string program = zarivo::testing::sample_package(64 * 1024);
  TarArchive archive;
  archive.file("zarivo", program, 0755);
  // Flipping a bit of the name's first byte changes the header's sum while the stored check sum
  // stays the same.
  std::string bad_checksum = archive.tar();
  bad_checksum[0] ^= 1;
  const std::string gzipped = archive.gzipped();

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // For the zero-filled files, 1500 bytes end inside their last padded block and 2048 bytes fill
  // four whole blocks; in both, all-zero content blocks must not be taken for the end marker. The
  // cut-off file keeps the header and 1000 of the program's 65536 bytes.
  const std::vector<Case> cases = {
      {"not gzip", archive.tar(), "不是 gzip 压缩的数据"},
      {"empty", "", "不是 gzip 压缩的数据"},
      {"cut off compressed data", gzipped.substr(0, gzipped.size() / 2), "gzip 数据不完整"},
      {"a changed compressed byte",
       [&] {
         std::string changed = gzipped;
         // A gzip stream ends with the data's CRC32 then its length, 4 bytes each, so size - 6
         // falls inside the CRC32 and the stream reads to its end yet fails the check.
         changed[changed.size() - 6] ^= 0x55;  // inside the check sum of the data
         return changed;
       }(),
       "gzip 数据损坏"},
      {"a bad header check sum", TarArchive::gzip(bad_checksum), "tar 头校验和错误"},
      {"no end blocks", TarArchive::gzip(archive.entries()), "tar 包不完整: 缺少结束标记"},
      {"no end blocks after a file of zeros that ends in its padding",
       TarArchive::gzip(TarArchive().file("zarivo", std::string(1500, '\0')).entries()),
       "tar 包不完整: 缺少结束标记"},
      {"no end blocks after a file of whole blocks of zeros",
       TarArchive::gzip(TarArchive().file("zarivo", std::string(2048, '\0')).entries()),
       "tar 包不完整: 缺少结束标记"},
      {"a cut-off file", TarArchive::gzip(archive.entries().substr(0, 512 + 1000)),
       "tar 包不完整: 条目 \"zarivo\" 被截断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto summary = unpack(c.bytes);
    ASSERT_FALSE(summary);
    // Only a substring is required, so the messages may carry more around these reasons.
    EXPECT_THAT(summary.error(), HasSubstr(c.error));
  }

  // 1000 bytes is far below the 64 KiB program, and the message names the limit.
  auto too_large = unpack(gzipped, UnpackLimits{.max_bytes = 1000});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "解压后超过 1000 字节");
  TarArchive many;
  for (const char* name : {"f0", "f1", "f2", "f3", "f4"}) many.file(name, "x");
  // Five one-byte files against max_entries 4: the count, not the size, refuses the archive.
  auto too_many = unpack(many.gzipped(), UnpackLimits{.max_entries = 4});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "条目超过 4 个");
}

// Every byte written below `folder`.
uint64_t bytes_below(const fs::path& folder) {
  // Only regular files are summed; symlink_status keeps a link from being followed and counted.
  uint64_t total = 0;
  for (const fs::path& path : files_below(folder)) {
    if (fs::is_regular_file(fs::symlink_status(path))) total += fs::file_size(path);
  }
  return total;
}

TEST_F(UnpackTest, ADeclaredSizeIsCheckedAgainstWhatIsLeftOfTheLimitBeforeAnythingIsWritten) {
  constexpr uint64_t kLimit = 1 << 20;
  const std::string notes(1000, 'n');
  // What follows the hostile header: far more than the limit, compressing to little.
  const std::string flood(3 << 20, '\0');
  struct Case {
    const char* what;
    uint64_t declared;
  };
  // The 1000 bytes of notes are counted first. UINT64_MAX wraps the total 1000 + (2^64 - 1) to
  // 999, and 2^64 - 1000 wraps it to 0; both pass a check of total against limit, so the declared
  // size must be compared with what is left, 1048576 - 1000 = 1047576. The last case declares
  // 1047577.
  for (const Case& c : {
           Case{"2^64 - 1 bytes, wrapping the total to 999", UINT64_MAX},
           Case{"what wraps the total to 0", UINT64_MAX - notes.size() + 1},
           Case{"one byte past the limit", kLimit - notes.size() + 1},
       }) {
    SCOPED_TRACE(c.what);
    TarArchive archive;
    archive.folder("zarivo-0.4.0/")
        .file("zarivo-0.4.0/更新说明.txt", notes)
        .file_declaring("zarivo-0.4.0/zarivo", c.declared, flood);
    auto summary = unpack(archive.gzipped(), UnpackLimits{.max_bytes = kLimit});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), "解压后超过 1048576 字节");
    // The program's file must not exist at all: the size is refused before the file is created.
    EXPECT_FALSE(fs::exists(into / "zarivo-0.4.0" / "zarivo"));
    EXPECT_LE(bytes_below(into), kLimit);
  }
  // Up to the limit exactly is allowed.
  TarArchive full;
  // 1000 + 1047576 = 1048576 bytes, exactly the limit, is accepted, so the limit is inclusive.
  full.file("更新说明.txt", notes).file("zarivo", std::string(kLimit - notes.size(), 'z'), 0755);
  auto summary = unpack(full.gzipped(), UnpackLimits{.max_bytes = kLimit});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->bytes, kLimit);
}

TEST_F(UnpackTest, WhatFollowsTheEndMarkerIsBounded) {
  TarArchive archive;
  archive.file("zarivo", "#!/bin/sh\nexit 0\n", 0755);
  // tar pads to its 10 KiB record; cmake and Python write less.
  auto padded = unpack(TarArchive::gzip(archive.tar() + std::string(10240 - 1536, '\0')));
  ASSERT_TRUE(padded) << padded.error();
  // Megabytes of zeros after the end marker compress to a few kilobytes: they are not read on.
  auto flooded = unpack(TarArchive::gzip(archive.tar() + std::string(8 << 20, '\0')));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error(), "tar 包结束标记之后的数据超过 1048576 字节");
}

// One pax record, "<length> <key>=<value>\n".
std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is raised until digits plus body equal it: for "
  // comment=0123456789abcdef\n" (26 bytes) 27 gives 2 + 26 = 28, so the record starts with 28.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

TEST_F(UnpackTest, AGlobalHeaderThatWouldChangeTheEntriesAfterItIsRefused) {
  struct Case {
    std::string records;
    std::string refused_key;  // empty: unpacked
  };
  // Comment, mtime and uname records leave the archive unpacked; a path, linkpath, size or
  // sparse-map record is refused, and when a comment comes first the key named is the later one.
  for (const Case& c : {
           Case{pax_record("comment", "0123456789abcdef"), ""},
           Case{pax_record("mtime", "1740787200") + pax_record("uname", "li"), ""},
           Case{pax_record("path", "zarivo-0.4.0/everything"), "path"},
           Case{pax_record("comment", "c") + pax_record("linkpath", "/etc/passwd"), "linkpath"},
           Case{pax_record("size", "1048576"), "size"},
           Case{pax_record("GNU.sparse.map", "0,10,100,0"), "GNU.sparse.map"},
       }) {
    SCOPED_TRACE(c.records);
    TarArchive archive;
    // Type 'g' makes this a pax global header, which would apply to every entry after it.
    archive.entry('g', "pax_global_header", c.records, "", 0644)
        .folder("zarivo-0.4.0/")
        .file("zarivo-0.4.0/zarivo", "#!/bin/sh\n", 0755);
    auto summary = unpack(archive.gzipped());
    if (c.refused_key.empty()) {
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_EQ(summary->files, 1u);
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error(),
                "条目 \"zarivo-0.4.0/\" 之前的全局扩展头设置了 \"" + c.refused_key + "\"");
      // The refusal comes at the first entry after the header, so not even the top folder is made.
      EXPECT_FALSE(fs::exists(into / "zarivo-0.4.0"));
    }
  }
}

TEST_F(UnpackTest, FoldersAre0755WhateverTheUmask) {
  // Under umask 077, folders made with a mode left to the umask would come out 0700. The umask is
  // set back right after the unpack, before any ASSERT can end the test and leave 077 for later
  // tests.
  const mode_t before = ::umask(077);
  TarArchive archive;
  archive.folder("zarivo-0.4.0/")
      .folder("zarivo-0.4.0/说明/")
      .file("zarivo-0.4.0/zarivo", "#!/bin/sh\nexit 0\n", 0755)
      .file("zarivo-0.4.0/资源/图标/托盘.png", "png");  // folders no entry names
  auto summary = unpack(archive.gzipped());
  ::umask(before);
  ASSERT_TRUE(summary) << summary.error();
  // 资源 and 资源/图标 are named by no entry and made only as parents of the icon, yet are 0755 too.
  for (const char* folder :
       {"zarivo-0.4.0", "zarivo-0.4.0/说明", "zarivo-0.4.0/资源", "zarivo-0.4.0/资源/图标"}) {
    EXPECT_EQ(mode_of(into / folder), 0755u) << folder;
  }
  EXPECT_EQ(mode_of(into / "zarivo-0.4.0" / "zarivo"), 0755u);
  // A file entry with no mode given gets TarArchive's default 0644, kept as is.
  EXPECT_EQ(mode_of(into / "zarivo-0.4.0/资源/图标/托盘.png"), 0644u);
}

TEST_F(UnpackTest, AnArchiveMadeByCmakeReads) {
  const fs::path stage = temp / "stage";
  fs::create_directories(stage / "zarivo-0.4.0" / "说明");
  ASSERT_TRUE(files::write_file(stage / "zarivo-0.4.0" / "zarivo", "#!/bin/sh\necho 0.4.0\n"));
  fs::permissions(stage / "zarivo-0.4.0" / "zarivo", fs::perms(0755));
  ASSERT_TRUE(files::write_file(stage / "zarivo-0.4.0" / "说明" / "更新.txt", "新版本"));
  const fs::path archive = temp / "made.tar.gz";
  // ZARIVO_CMAKE_COMMAND is a string literal joined to its neighbours at compile time; cmake -E
  // tar czf writes the gzipped archive of the staged folder.
  const std::string command = "cd '" + stage.string() +
                              "' && '" ZARIVO_CMAKE_COMMAND "' -E tar czf '" + archive.string() +
                              "' zarivo-0.4.0";
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::create_directories(into);
  auto summary = unpack_tar_gz(archive, into);
  ASSERT_TRUE(summary) << summary.error();
  // Two files, the program and the notes; the folders are not counted.
  EXPECT_EQ(summary->files, 2u);
  EXPECT_EQ(mode_of(into / "zarivo-0.4.0" / "zarivo"), 0755u);
  EXPECT_EQ(files::read_file(into / "zarivo-0.4.0" / "说明" / "更新.txt").value_or(""), "新版本");
}

TEST(EntryPath, NormalisesAndRefuses) {
  struct Case {
    std::string name;
    std::string path;  // empty with an error: refused
    std::string error;
  };
  // "./" normalises to an empty path without error; "..b" and "c.." are names, not parent steps. A
  // 256-byte name is too long, and an embedded NUL is refused. The reasons match the endings of
  // unpack's messages, which add the entry's name before them.
  for (const Case& c : {
           Case{"a/b", "a/b", ""},
           Case{"./a//b/./", "a/b", ""},
           Case{"./", "", ""},
           Case{"a/..b/c..", "a/..b/c..", ""},
           Case{"..", "", "路径含有 \"..\""},
           Case{"a/../b", "", "路径含有 \"..\""},
           Case{"/a", "", "是绝对路径"},
           Case{std::string("a\0b", 3), "", "路径含有 NUL"},
           Case{std::string(256, 'n'), "", "路径过长"},
       }) {
    auto path = entry_path(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.name << ": " << path.error();
      EXPECT_EQ(*path, c.path) << c.name;
    } else {
      ASSERT_FALSE(path) << c.name;
      EXPECT_EQ(path.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zarivo::installer

/*
 * Finds the installation that the running program belongs to, places new versions beside it,
 * switches the current link, and records and recovers hand-overs between versions.
 * find_installation checks that the program is <root>/<version>/zarivo and that <root>/current
 * names that same version. The other calls work under that root. A hand-over is a four-line text
 * record in root naming both versions and both processes by id and start time, so a later start
 * can tell them from processes reusing their ids. Changes to root are followed by an fsync of the
 * folder.
 */
#include "installer/installation.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/files.h"
#include "installer/tar_gz.h"

namespace zarivo::installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrent = "current";
// Names starting with these prefixes are temporary; remove_unused treats them as leftovers of
// unfinished installs.
constexpr std::string_view kStagingPrefix = ".install-";
constexpr std::string_view kLinkPrefix = ".current-";
constexpr std::string_view kHandOverRecord = ".hand-over";

std::unexpected<std::string> not_installed(const fs::path& executable, std::string_view why) {
  return fail("此程序不是安装版（" + executable.string() + "，" + std::string(why) +
              "），不能自行安装更新：请用 cmake --install 安装后再更新");
}

// A version as a folder name: letters, digits, ".", "+" and "-", not starting with ".".
bool is_version_name(std::string_view version) {
  // A leading dot rules out ".", ".." and the hidden staging, link and record names. The length
  // bound keeps the name within one folder name.
  if (version.empty() || version.size() > 128 || version.front() == '.') return false;
  for (char c : version) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// What the link `path` names, when it is a link.
std::optional<std::string> link_target(const fs::path& path) {
  std::error_code error;
  // symlink_status inspects the link itself, so a link to a missing target is still read; a status
  // error also answers nothing.
  if (!fs::is_symlink(fs::symlink_status(path, error))) return std::nullopt;
  const fs::path target = fs::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

bool is_program(const fs::path& path) {
  struct stat info {};
  // lstat is used so a link named zarivo does not count; the file must be regular with the owner's
  // execute bit set.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// The folder in `staging` that holds the version's files: `staging` itself, or its one folder.
fs::path version_tree(const fs::path& staging) {
  std::error_code error;
  fs::directory_iterator entries(staging, error), end;
  // An empty or unreadable staging folder is answered as itself.
  if (error || entries == end) return staging;
  const fs::directory_entry only = *entries;
  // A package holding only "pkg/" gives staging/pkg. One holding "zarivo" and "lib/", or a single
  // link to a folder, gives staging itself.
  if (++entries != end || !only.is_directory(error) || only.is_symlink(error)) return staging;
  return only.path();
}

void sync_folder(const fs::path& folder) {
  // fsync on the folder's descriptor makes its entries (renames, new links, removals) durable;
  // failures are ignored.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Removes what an install leaves behind that no start uses: other versions' folders and
// unfinished installs' folders and links.
void remove_unused(const fs::path& root, std::string_view keep, std::string_view running) {
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The current link, the new version and the running version are always kept.
    if (name == kCurrent || name == keep || name == running) continue;
    const bool leftover = name.starts_with(kStagingPrefix) || name.starts_with(kLinkPrefix);
    // Other names, such as the hand-over record, are never removed.
    if (!leftover && !is_version_name(name)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

Result<Installation> find_installation(const fs::path& executable) {
  // An empty path is what running_program answers when /proc/self/exe cannot be read.
  if (executable.empty()) return not_installed("?", "找不到正在运行的程序");
  if (executable.filename() != kProgramName) return not_installed(executable, "程序名不是 zarivo");
  const fs::path folder = executable.parent_path();
  const fs::path root = folder.parent_path();
  const auto current = link_target(root / kCurrent);
  if (!current) return not_installed(executable, "旁边没有 current 链接");
  const std::string version = folder.filename().string();
  // The link text must equal the folder name exactly, e.g. "0.3.7"; an absolute target such as
  // "/opt/x/0.3.7" fails.
  if (*current != version) {
    return not_installed(executable,
                         "current 链接指向 " + *current + " 而不是正在运行的 " + version);
  }
  return Installation{root, version};
}

fs::path lasting_program(const fs::path& executable) {
  const auto installation = find_installation(executable);
  return installation ? installation->root / kCurrent / kProgramName : executable;
}

Result<> switch_current(const fs::path& root, std::string_view version) {
  // The temporary link carries the pid so concurrent processes do not share it; unlink clears one
  // left by an earlier process with the same id.
  const fs::path link = root / (std::string(kLinkPrefix) + std::to_string(::getpid()));
  ::unlink(link.c_str());
  if (::symlink(std::string(version).c_str(), link.c_str()) != 0) {
    return fail("无法创建 current 链接: " + files::system_error_text(errno));
  }
  // rename replaces current in one step; errno is saved before the cleanup unlink can change it.
  if (::rename(link.c_str(), (root / kCurrent).c_str()) != 0) {
    const int saved = errno;
    ::unlink(link.c_str());
    return fail("无法切换 current 链接: " + files::system_error_text(saved));
  }
  sync_folder(root);
  return {};
}

Result<fs::path> install_version(const Installation& installation, std::string_view version,
                                 const fs::path& package) {
  const fs::path& root = installation.root;
  if (!is_version_name(version)) return fail("版本号不能作为文件夹名: " + std::string(version));
  // Installing over the running version would remove_all the folder the running program is in.
  if (version == installation.running_version)
    return fail("该版本正在运行: " + std::string(version));

  // mkdtemp replaces the XXXXXX; staging inside root keeps the final rename on one filesystem.
  std::string pattern = (root / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("无法在 " + root.string() + " 中创建文件夹: " + files::system_error_text(errno));
  }
  const fs::path staging = pattern;
  // Every failure after mkdtemp goes through abandon, which removes staging and everything
  // unpacked into it.
  auto abandon = [&](std::string why) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(std::move(why));
  };

  if (auto unpacked = unpack_tar_gz(package, staging); !unpacked) {
    return abandon("更新包无法解压: " + unpacked.error());
  }
  const fs::path tree = version_tree(staging);
  if (!is_program(tree / kProgramName)) {
    return abandon("更新包中没有可执行的程序 " + std::string(kProgramName));
  }

  // The version's folder is 0755 as its subfolders are, also when it is the staging folder
  // itself (mkdtemp makes that 0700).
  if (::chmod(tree.c_str(), 0755) != 0) {
    return abandon("无法放置新版本: " + files::system_error_text(errno));
  }
  const fs::path target = root / std::string(version);
  std::error_code error;
  // A missing target is not an error for remove_all.
  fs::remove_all(target, error);  // what an earlier, unfinished install of it left
  if (error) return abandon("无法清理 " + target.string() + ": " + error.message());
  // When tree is staging itself, staging becomes the target, and the removal below finds nothing.
  if (::rename(tree.c_str(), target.c_str()) != 0) {
    return abandon("无法放置新版本: " + files::system_error_text(errno));
  }
  // Only the emptied staging folder remains here; an error from its removal is not checked.
  fs::remove_all(staging, error);
  sync_folder(root);
  remove_unused(root, version, installation.running_version);
  return target / kProgramName;
}

Result<> undo_install(const Installation& installation, std::string_view version) {
  // A missing or unreadable link compares unequal, so it is recreated too.
  if (link_target(installation.root / kCurrent) != installation.running_version) {
    if (auto switched = switch_current(installation.root, installation.running_version); !switched)
      return switched;
  }
  std::error_code ignored;
  // Removal errors are ignored: the undo succeeds once current names the running version.
  fs::remove_all(installation.root / std::string(version), ignored);
  sync_folder(installation.root);
  return {};
}

std::optional<ProcessMark> mark_of(long pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold anything, so the fields count from its end.
  const size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string state;
  fields >> state;
  // Z (zombie) and X (dead) mean the process has ended.
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skipped;
  // The state was field 3; skipping 4 through 21 leaves starttime, field 22, next.
  for (int field = 4; field < 22; ++field) fields >> skipped;  // ppid .. itrealvalue
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return ProcessMark{pid, start};
}

// A reused pid has a different start time, so it does not match.
bool is_running(const ProcessMark& process) { return mark_of(process.pid) == process; }

namespace {

fs::path record_path(const fs::path& root) { return root / kHandOverRecord; }

std::string mark_text(const ProcessMark& mark) {
  // E.g. pid 1234 started at tick 567890 gives "1234 567890".
  return std::to_string(mark.pid) + " " + std::to_string(mark.start);
}

bool read_mark(std::istringstream& line, ProcessMark& mark) {
  // A non-positive pid counts as unreadable, as mark_of never answers one.
  return static_cast<bool>(line >> mark.pid >> mark.start) && mark.pid > 0;
}

}  // namespace

Result<> record_hand_over(const fs::path& root, const UnfinishedHandOver& hand_over) {
  // E.g. "from 0.3.7\nto 0.3.8\nold 1234 567890\nnew 1240 567999\n".
  const std::string text = "from " + hand_over.from + "\nto " + hand_over.to + "\nold " +
                           mark_text(hand_over.old_side) + "\nnew " +
                           mark_text(hand_over.new_side) + "\n";
  if (auto written = files::replace_file(record_path(root), text); !written)
    return fail("无法记录版本交接: " + written.error());
  sync_folder(root);
  return {};
}

std::optional<UnfinishedHandOver> read_hand_over(const fs::path& root) {
  const auto text = files::read_file(record_path(root));
  if (!text) return std::nullopt;
  UnfinishedHandOver record;
  // Bits 1, 2, 4 and 8 mark from, to, old and new; 15 means all four were read. A repeated key
  // overwrites, and unknown lines are skipped.
  int seen = 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "from" && words >> record.from) seen |= 1;
    if (key == "to" && words >> record.to) seen |= 2;
    if (key == "old" && read_mark(words, record.old_side)) seen |= 4;
    if (key == "new" && read_mark(words, record.new_side)) seen |= 8;
  }
  // Both versions must be folder names, since `to` is later joined to root and removed.
  if (seen != 15 || !is_version_name(record.from) || !is_version_name(record.to))
    return std::nullopt;
  return record;
}

void remove_hand_over_record(const fs::path& root) {
  // The folder is synced only when the record was actually removed.
  if (::unlink(record_path(root).c_str()) == 0) sync_folder(root);
}

std::optional<EndedHandOver> recover_unfinished_hand_over(const fs::path& executable) {
  const auto installation = find_installation(executable);
  // A program not installed this way has no hand-over to recover.
  if (!installation) return std::nullopt;
  const fs::path& root = installation->root;
  const auto record = read_hand_over(root);
  if (!record) {
    // Written half by nobody (it is written whole): what stands there is no record of ours.
    std::error_code ignored;
    // A record that is present but unreadable or incomplete is removed, so it is not met again.
    if (fs::exists(record_path(root), ignored)) remove_hand_over_record(root);
    return std::nullopt;
  }
  // The version that started the hand-over still watches it: it ends it either way.
  if (is_running(record->old_side) || record->from != installation->running_version)
    return std::nullopt;
  // The new version removes the record before it reports, and the old one ends only after that
  // report: a record read before the old one was seen gone may have been removed since by a new
  // version that took over. Only a record still there now is one of a hand-over that never ended.
  if (read_hand_over(root) != record) return std::nullopt;
  // The new side still running means it hung without reporting.
  const bool hung = is_running(record->new_side);
  if (hung) {
    (void)::kill(static_cast<pid_t>(record->new_side.pid), SIGKILL);
    // Waits at most 1000 × 10 ms = 10 s for the killed process to be gone.
    for (int wait = 0; wait < 1000 && is_running(record->new_side); ++wait) ::usleep(10000);
  }
  remove_hand_over_record(root);
  (void)undo_install(*installation, record->to);
  const std::string why = "上次更新到 v" + record->to + " 没有完成（新版本" +
                          (hung ? "没有报告启动完成，已停止它" : "在启动完成前结束") +
                          "），继续使用 v" + installation->running_version;
  return EndedHandOver{"[更新] " + why, "更新失败: " + why};
}

}  // namespace zarivo::installer

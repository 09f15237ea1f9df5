// libFuzzer target: the .tar.gz unpacker of update packages. An input that starts as gzip data
// does is unpacked as it is; any other is taken as the tar archive and compressed first, so that
// the mutations reach the archive's headers.
//
// Each input is unpacked into an empty folder beside another folder, the package and a file of
// their own, with small limits, and then, whether the unpacking succeeded or not:
// - nothing beside the folder was added, removed or changed;
// - inside it there are only regular files and folders, files 0755 or 0644, and together the files
//   hold no more bytes than the limit;
// - on success the summary counts exactly the files and bytes written, within the entry limit.
// Every path the entries' names lead to is also checked to stay relative and plain.

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "installer/tar_gz.h"
#include "reader_fuzz.h"

namespace zarivo::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr installer::UnpackLimits kLimits{16 * 1024, 256};
constexpr std::string_view kCanary = "深度浮雕图层的说明，不应被更新包改动\n";

struct Place {
  fs::path root, into, outside, canary, archive;

  Place() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarivo-tar-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) broken("cannot make the fuzz folder");
    root = pattern;
    into = root / "into";
    outside = root / "outside";
    canary = outside / "canary.txt";
    archive = root / "package.tar.gz";
    fs::create_directory(outside);
    write(canary, kCanary);
  }
  ~Place() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) broken("cannot write a fuzz file");
  }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }
};

Place& place() {
  static Place made;
  return made;
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // The smallest window and memory: each input is compressed anew, and this keeps that cheap.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 9 + 16, 1, Z_DEFAULT_STRATEGY) != Z_OK)
    broken("cannot start compressing");
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) broken("cannot compress");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void check_surroundings(const Place& at, const std::string& package) {
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(at.root)) beside.insert(entry.path().filename());
  require(beside == std::set<std::string>{"into", "outside", "package.tar.gz"},
          "something was written beside the folder");
  size_t in_outside = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(at.outside)) ++in_outside;
  require(in_outside == 1 && fs::is_regular_file(fs::symlink_status(at.canary)) &&
              Place::read(at.canary) == kCanary,
          "the folder beside was changed");
  require(Place::read(at.archive) == package, "the package was changed");
}

void check_unpacked(const Place& at, const Result<installer::UnpackSummary>& summary) {
  uint64_t files = 0, bytes = 0;
  for (auto entry = fs::recursive_directory_iterator(at.into);
       entry != fs::recursive_directory_iterator(); ++entry) {
    const auto status = entry->symlink_status();
    if (fs::is_directory(status)) continue;
    require(fs::is_regular_file(status), "an entry other than a file or a folder was made");
    const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
    require(mode == 0755 || mode == 0644, "a file was made with other modes than 0755 or 0644");
    ++files;
    bytes += entry->file_size();
  }
  require(bytes <= kLimits.max_bytes, "the files hold more bytes than the limit");
  if (summary) {
    require(summary->files == files && summary->bytes == bytes,
            "the summary does not count what was written");
    require(summary->files + summary->folders <= kLimits.max_entries,
            "more entries were unpacked than allowed");
  }
}

void check_entry_path(std::string_view name) {
  const auto path = installer::entry_path(name);
  if (!path) return;
  require(!path->starts_with('/') && !path->ends_with('/'), "an entry path is not relative");
  std::string_view rest = *path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    require(!part.empty() && part != "." && part != ".." && part.size() <= 255,
            "an entry path holds an empty, \".\", \"..\" or overlong part");
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  const auto again = installer::entry_path(*path);
  require(again && *again == *path, "an entry path changes when it is read again");
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zarivo::fuzz::place();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarivo::fuzz;
  const auto bytes = as_text(data, size);
  const Place& at = place();
  const std::string package = bytes.starts_with("\x1f\x8b") ? std::string(bytes) : gzip(bytes);
  Place::write(at.archive, package);
  fs::create_directory(at.into);

  const auto summary = zarivo::installer::unpack_tar_gz(at.archive, at.into, kLimits);
  check_surroundings(at, package);
  check_unpacked(at, summary);
  fs::remove_all(at.into);

  check_entry_path(bytes.substr(0, bytes.find('\0')).substr(0, 8192));
  return 0;
}

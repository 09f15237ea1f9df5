#include "installer/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/file_descriptor.h"
#include "common/files.h"
#include "installer/tar_headers.h"

namespace zarivo::installer {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
// What may follow the end marker: tar pads the archive to its record size (10 KiB by default).
constexpr uint64_t kMaxTrailingBytes = 1 << 20;
constexpr size_t kMaxPathBytes = 4096;

// The decompressed bytes of a gzip file (one member or several in a row), read in pieces.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd) {}
  ~GzipSource() {
    if (started_) inflateEnd(&stream_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Fills `out` with up to `size` bytes; answers how many (0 only at the end of the data).
  Result<size_t> read(char* out, size_t size) {
    if (!started_) {
      if (auto begun = begin(); !begun) return fail(begun.error());
    }
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0 && !ended_) {
      if (stream_.avail_in == 0) {
        auto filled = fill();
        if (!filled) return fail(filled.error());
        if (*filled == 0) {
          if (!member_ended_) return fail("gzip 数据不完整");
          ended_ = true;
          break;
        }
      }
      if (member_ended_) {
        // Another member follows the one that ended.
        if (inflateReset(&stream_) != Z_OK) return fail("gzip 数据损坏");
        member_ended_ = false;
      }
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        member_ended_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return fail(std::string("gzip 数据损坏: ") + (stream_.msg ? stream_.msg : "inflate"));
      }
    }
    return size - stream_.avail_out;
  }

 private:
  Result<> begin() {
    auto filled = fill();
    if (!filled) return fail(filled.error());
    if (*filled < 2 || input_[0] != 0x1f || input_[1] != 0x8b) return fail("不是 gzip 压缩的数据");
    if (inflateInit2(&stream_, 15 + 16) != Z_OK) return fail("无法开始解压");
    started_ = true;
    return {};
  }

  Result<size_t> fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, input_.data(), input_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail("读取更新包失败: " + files::system_error_text(errno));
      stream_.next_in = input_.data();
      stream_.avail_in = static_cast<uInt>(got);
      return static_cast<size_t>(got);
    }
  }

  int fd_;
  z_stream stream_{};
  std::array<Bytef, 64 * 1024> input_{};
  bool started_ = false;
  bool member_ended_ = false;
  bool ended_ = false;
};

// Hands the decompressed tar stream to libarchive in pieces, keeping the gzip layer's own error
// (a damaged or cut-off stream), the count of bytes handed over, and, while asked to, the bytes
// handed over from a position on (an entry's headers, some of which libarchive does not report).
class TarStream {
 public:
  explicit TarStream(GzipSource& source) : source_(source) {}

  static la_ssize_t read(struct archive* reader, void* self, const void** out) {
    return static_cast<TarStream*>(self)->next(out, archive_filter_bytes(reader, 0));
  }

  // Keeps what is handed over from `position` on until release().
  void hold_from(uint64_t position) { hold_ = position; }
  void release() { hold_.reset(); }
  // The bytes kept from `position` on; empty if they were not kept.
  std::string_view held_from(uint64_t position) const {
    if (position < kept_start_ || position - kept_start_ > kept_.size()) return {};
    return std::string_view(kept_).substr(static_cast<size_t>(position - kept_start_));
  }

  // The rest of the stream after what libarchive consumed, read to its end so that the gzip check
  // sums are checked, but no more than `most` bytes of it.
  Result<> read_rest(uint64_t consumed, uint64_t most) {
    release();
    for (;;) {
      const uint64_t rest = supplied_ - std::min(consumed, supplied_);
      if (rest > most) {
        return fail("tar 包结束标记之后的数据超过 " + std::to_string(most) + " 字节");
      }
      const void* ignored = nullptr;
      if (next(&ignored, static_cast<la_int64_t>(supplied_)) <= 0) {
        return error_ ? fail(*error_) : Result<>{};
      }
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // What an entry's headers may take before the entry, with the pieces around them.
  static constexpr size_t kMaxKeptBytes = 8 << 20;

  la_ssize_t next(const void** out, la_int64_t consumed) {
    auto got = source_.read(buffer_.data(), buffer_.size());
    if (!got) {
      error_ = got.error();
      return -1;
    }
    // Only what libarchive has not consumed yet, or is held, can still be asked for.
    const uint64_t keep_from =
        hold_ ? *hold_ : static_cast<uint64_t>(std::max<la_int64_t>(consumed, 0));
    if (keep_from > kept_start_) {
      const uint64_t dropped = std::min<uint64_t>(keep_from - kept_start_, kept_.size());
      kept_.erase(0, static_cast<size_t>(dropped));
      kept_start_ += dropped;
    }
    kept_.append(buffer_.data(), *got);
    if (kept_.size() > kMaxKeptBytes) {
      error_ = "tar 包的扩展头过大";
      return -1;
    }
    supplied_ += *got;
    *out = buffer_.data();
    return static_cast<la_ssize_t>(*got);
  }

  GzipSource& source_;
  std::array<char, 64 * 1024> buffer_{};
  uint64_t supplied_ = 0;
  std::optional<uint64_t> hold_;
  std::string kept_;  // the bytes handed over from kept_start_ on, to supplied_
  uint64_t kept_start_ = 0;
  std::optional<std::string> error_;
};

struct ArchiveDeleter {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveDeleter>;

std::string shown_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size() + 2);
  shown += '"';
  shown += name;
  shown += '"';
  return shown;
}

std::string entry_name(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// Why an entry of this kind is refused; empty for a regular file or a folder.
std::string refused_kind(struct archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return "是硬链接";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return "";
    case AE_IFLNK:
      return "是符号链接";
    case AE_IFCHR:
    case AE_IFBLK:
      return "是设备文件";
    case AE_IFIFO:
      return "是命名管道";
    default:
      return "的类型不受支持";
  }
}

class Unpacker {
 public:
  Unpacker(GzipSource& source, fs::path into, UnpackLimits limits)
      : stream_(source), into_(std::move(into)), limits_(limits) {}

  Result<UnpackSummary> run() {
    reader_.reset(archive_read_new());
    if (!reader_ || archive_read_support_format_tar(reader_.get()) != ARCHIVE_OK) {
      return fail("无法开始读取 tar 包");
    }
    if (archive_read_open(reader_.get(), &stream_, nullptr, &TarStream::read, nullptr) !=
        ARCHIVE_OK) {
      return fail(stream_failure(""));
    }
    for (;;) {
      struct archive_entry* entry = nullptr;
      stream_.hold_from(static_cast<uint64_t>(archive_filter_bytes(reader_.get(), 0)));
      const int status = archive_read_next_header(reader_.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return fail(stream_failure(""));
      auto headers = check_global_headers(
          stream_.held_from(static_cast<uint64_t>(archive_read_header_position(reader_.get()))));
      stream_.release();
      if (++entries_ > limits_.max_entries) {
        return fail("条目超过 " + std::to_string(limits_.max_entries) + " 个");
      }
      if (!headers) return fail("条目 " + shown_name(entry_name(entry)) + " " + headers.error());
      if (auto unpacked = unpack_entry(entry); !unpacked) return fail(unpacked.error());
    }
    // The end marker is a block of zeros after the last entry; without it libarchive stops at the
    // end of the data all the same.
    const auto consumed = static_cast<uint64_t>(archive_filter_bytes(reader_.get(), 0));
    if (consumed < static_cast<uint64_t>(archive_read_header_position(reader_.get())) + kBlock) {
      return fail("tar 包不完整: 缺少结束标记");
    }
    if (auto rest = stream_.read_rest(consumed, kMaxTrailingBytes); !rest) {
      return fail(rest.error());
    }
    return summary_;
  }

 private:
  // The text for libarchive's failure, the gzip layer's own when the stream itself failed.
  std::string stream_failure(const std::string& shown) const {
    if (stream_.error()) return *stream_.error();
    const char* message = archive_error_string(reader_.get());
    const std::string said = message != nullptr ? message : "";
    // A declared size libarchive cannot hold is past any limit.
    if (said.find("size overflow") != std::string::npos) {
      return "解压后超过 " + std::to_string(limits_.max_bytes) + " 字节";
    }
    if (said.find("Truncated") != std::string::npos) {
      return shown.empty() ? "tar 包不完整" : "tar 包不完整: 条目 " + shown + " 被截断";
    }
    if (said.find("Damaged") != std::string::npos ||
        said.find("Unrecognized archive format") != std::string::npos) {
      return "tar 头校验和错误";
    }
    return "tar 包格式错误" + (shown.empty() ? "" : ": 条目 " + shown) +
           (said.empty() ? "" : ": " + said);
  }

  Result<> unpack_entry(struct archive_entry* entry) {
    const std::string name = entry_name(entry);
    const std::string shown = shown_name(name);
    if (const std::string kind = refused_kind(entry); !kind.empty()) {
      return fail("条目 " + shown + " " + kind);
    }
    auto relative = entry_path(name);
    if (!relative) return fail("条目 " + shown + " " + relative.error());
    const auto size = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (size != 0) return fail("条目 " + shown + " 是带内容的文件夹");
      if (relative->empty()) return {};
      return make_folder(*relative, shown);
    }
    if (relative->empty()) return fail("条目 " + shown + " 没有文件名");
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    return write_file(*relative, size, mode, shown);
  }

  Result<> make_folder(const std::string& relative, const std::string& shown) {
    if (auto made = make_folders(relative, shown); !made) return made;
    ++summary_.folders;
    return {};
  }

  // Makes `relative` and the folders above it below `into_`, each 0755 whatever the umask; an
  // existing folder is used as it is.
  Result<> make_folders(std::string_view relative, const std::string& shown) {
    fs::path folder = into_;
    while (!relative.empty()) {
      const size_t slash = relative.find('/');
      folder /= std::string(relative.substr(0, slash));
      relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
      if (::mkdir(folder.c_str(), 0755) == 0) {
        if (::chmod(folder.c_str(), 0755) == 0) continue;
      } else if (errno == EEXIST) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return fail("条目 " + shown + " 与同名文件冲突");
      }
      return fail("无法创建条目 " + shown + ": " + files::system_error_text(errno));
    }
    return {};
  }

  // Writes a file of `size` bytes (its real size: a sparse file's holes count) from the entry's
  // data, which comes in pieces at their offsets; what no piece covers reads as zeros.
  Result<> write_file(const std::string& relative, uint64_t size, mode_t mode,
                      const std::string& shown) {
    // Against what is left of the limit: a declared size near 2^64 must not wrap the total.
    if (size > limits_.max_bytes - summary_.bytes) {
      return fail("解压后超过 " + std::to_string(limits_.max_bytes) + " 字节");
    }
    summary_.bytes += size;
    const fs::path target = into_ / relative;
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos) {
      if (auto made = make_folders(std::string_view(relative).substr(0, slash), shown); !made) {
        return made;
      }
    }
    FileDescriptor file(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) {
      if (errno == EEXIST) return fail("条目 " + shown + " 重复");
      return fail("无法写入条目 " + shown + ": " + files::system_error_text(errno));
    }
    const auto write_failed = [&] {
      return fail("无法写入条目 " + shown + ": " + files::system_error_text(errno));
    };
    uint64_t written_to = 0;
    for (;;) {
      const void* piece = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader_.get(), &piece, &length, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return fail(stream_failure(shown));
      if (offset < 0 || static_cast<uint64_t>(offset) < written_to ||
          length > size - std::min<uint64_t>(size, static_cast<uint64_t>(offset))) {
        return fail("条目 " + shown + " 的稀疏文件映射无效");
      }
      if (length == 0) continue;
      if (::lseek(file.get(), offset, SEEK_SET) != offset) return write_failed();
      if (auto all = files::write_all(file.get(),
                                      std::string_view(static_cast<const char*>(piece), length));
          !all) {
        return fail("无法写入条目 " + shown + ": " + all.error());
      }
      written_to = static_cast<uint64_t>(offset) + length;
    }
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0 || ::fchmod(file.get(), mode) != 0) {
      return write_failed();
    }
    ++summary_.files;
    return {};
  }

  TarStream stream_;
  fs::path into_;
  UnpackLimits limits_;
  ArchiveReader reader_;
  UnpackSummary summary_;
  uint64_t entries_ = 0;
};

}  // namespace

Result<std::string> entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("路径含有 NUL");
  if (name.size() > kMaxPathBytes) return fail("路径过长");
  if (name.starts_with('/')) return fail("是绝对路径");
  std::string path;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("路径含有 \"..\"");
    if (part.size() > 255) return fail("路径过长");
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

Result<UnpackSummary> unpack_tar_gz(const fs::path& archive, const fs::path& into,
                                    UnpackLimits limits) {
  FileDescriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return fail("无法打开更新包 " + archive.string() + ": " + files::system_error_text(errno));
  }
  GzipSource source(file.get());
  Unpacker unpacker(source, into, limits);
  return unpacker.run();
}

}  // namespace zarivo::installer

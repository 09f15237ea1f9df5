#include "installer/tar_gz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/file_descriptor.h"
#include "common/files.h"

namespace zarivo::installer {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxHeaderText = 1 << 20;  // a pax header or a GNU long name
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

// Reads exactly `size` bytes; false at the end of the data before them.
Result<bool> read_exact(GzipSource& source, char* out, size_t size) {
  while (size > 0) {
    auto got = source.read(out, size);
    if (!got) return fail(got.error());
    if (*got == 0) return false;
    out += *got;
    size -= *got;
  }
  return true;
}

// A number field of a header: octal digits (after blanks, ended by a blank or NUL), or the
// base-256 form (first byte 0x80) for large values.
std::optional<uint64_t> header_number(const char* field, size_t size) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(field[k]); };
  if (byte(0) == 0x80) {
    uint64_t value = 0;
    for (size_t k = 1; k < size; ++k) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | byte(k);
    }
    return value;
  }
  size_t k = 0;
  while (k < size && field[k] == ' ') ++k;
  uint64_t value = 0;
  bool any = false;
  for (; k < size && field[k] >= '0' && field[k] <= '7'; ++k) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(field[k] - '0');
    any = true;
  }
  if (k < size && field[k] != ' ' && field[k] != '\0') return std::nullopt;
  return any ? std::optional<uint64_t>(value) : std::nullopt;
}

// The text of a NUL-padded header field.
std::string header_text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

bool checksum_matches(const std::array<char, kBlock>& block) {
  const auto stored = header_number(block.data() + 148, 8);
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    const bool in_field = k >= 148 && k < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[k]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[k]);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

// The "path" and "size" records of a pax extended header ("<length> <key>=<value>\n" each).
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

Result<PaxRecords> read_pax(std::string_view text) {
  PaxRecords records;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return fail("pax 头格式错误");
    uint64_t length = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9') return fail("pax 头格式错误");
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > text.size() || text[length - 1] != '\n') {
      return fail("pax 头格式错误");
    }
    const std::string_view record = text.substr(space + 1, length - space - 2);
    text.remove_prefix(length);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos) return fail("pax 头格式错误");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      records.path = std::string(value);
    } else if (key == "size") {
      if (value.empty()) return fail("pax 头的 size 无效");
      uint64_t parsed = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || parsed >> 58) return fail("pax 头的 size 无效");
        parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
      }
      records.size = parsed;
    }
  }
  return records;
}

std::string shown_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size() + 2);
  shown += '"';
  shown += name;
  shown += '"';
  return shown;
}

class Unpacker {
 public:
  Unpacker(GzipSource& source, fs::path into, UnpackLimits limits)
      : source_(source), into_(std::move(into)), limits_(limits) {}

  Result<UnpackSummary> run() {
    std::array<char, kBlock> block{};
    for (;;) {
      auto got = read_exact(source_, block.data(), kBlock);
      if (!got) return fail(got.error());
      if (!*got) return fail("tar 包不完整: 缺少结束标记");
      if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) break;
      if (++entries_ > limits_.max_entries) {
        return fail("条目超过 " + std::to_string(limits_.max_entries) + " 个");
      }
      if (auto entry = read_entry(block); !entry) return fail(entry.error());
    }
    // The rest (the second end block, padding) is read so that the gzip check sums are checked,
    // but no more of it than a record's padding can be.
    std::array<char, 64 * 1024> rest{};
    for (uint64_t trailing = 0;;) {
      auto got = source_.read(rest.data(), rest.size());
      if (!got) return fail(got.error());
      if (*got == 0) break;
      trailing += *got;
      if (trailing > kMaxTrailingBytes) {
        return fail("tar 包结束标记之后的数据超过 " + std::to_string(kMaxTrailingBytes) + " 字节");
      }
    }
    return summary_;
  }

 private:
  Result<> read_entry(const std::array<char, kBlock>& block) {
    if (!checksum_matches(block)) return fail("tar 头校验和错误");
    const auto header_size = header_number(block.data() + 124, 12);
    if (!header_size) return fail("tar 头的大小字段无效");
    const uint64_t size = pending_size_ ? *pending_size_ : *header_size;
    const char type = block[156];

    std::string name = header_text(block.data(), 100);
    if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
      const std::string prefix = header_text(block.data() + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (pending_name_) name = *pending_name_;

    switch (type) {
      case 'x':
      case 'g':
      case 'L': {
        if (size > kMaxHeaderText) return fail("扩展头过大");
        std::string text(size, '\0');
        if (auto body = read_body(text.data(), size); !body) return fail(body.error());
        if (type == 'g') return {};  // archive-wide comments: nothing here relies on them
        if (type == 'L') {
          pending_name_ = header_text(text.data(), text.size());
          return {};
        }
        auto records = read_pax(text);
        if (!records) return fail(records.error());
        if (records->path) pending_name_ = std::move(records->path);
        pending_size_ = records->size;
        return {};
      }
      default:
        break;
    }
    pending_name_.reset();
    pending_size_.reset();

    const std::string shown = shown_name(name);
    switch (type) {
      case '0':  // a regular file (also the old form '\0' and the contiguous '7')
      case '\0':
      case '7':
      case '5':  // a folder
        break;
      case '1':
        return fail("条目 " + shown + " 是硬链接");
      case '2':
      case 'K':
        return fail("条目 " + shown + " 是符号链接");
      case '3':
      case '4':
        return fail("条目 " + shown + " 是设备文件");
      case '6':
        return fail("条目 " + shown + " 是命名管道");
      default:
        return fail("条目 " + shown + " 的类型 '" + std::string(1, type) + "' 不受支持");
    }
    auto relative = entry_path(name);
    if (!relative) return fail("条目 " + shown + " " + relative.error());
    if (type == '5') {
      if (size != 0) return fail("条目 " + shown + " 是带内容的文件夹");
      if (relative->empty()) return {};
      return make_folder(*relative, shown);
    }
    if (relative->empty()) return fail("条目 " + shown + " 没有文件名");
    const auto mode = header_number(block.data() + 100, 8).value_or(0644);
    return write_file(*relative, size, (mode & 0111) != 0 ? 0755 : 0644, shown);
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
    std::array<char, 64 * 1024> buffer{};
    uint64_t left = size;
    while (left > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      auto got = read_exact(source_, buffer.data(), piece);
      if (!got) return fail(got.error());
      if (!*got) return fail("tar 包不完整: 条目 " + shown + " 被截断");
      for (size_t done = 0; done < piece;) {
        const ssize_t written = ::write(file.get(), buffer.data() + done, piece - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
          return fail("无法写入条目 " + shown + ": " + files::system_error_text(errno));
        }
        done += static_cast<size_t>(written);
      }
      left -= piece;
    }
    if (::fchmod(file.get(), mode) != 0) {
      return fail("无法写入条目 " + shown + ": " + files::system_error_text(errno));
    }
    ++summary_.files;
    return skip_padding(size);
  }

  // Reads an entry's body of `size` bytes into `out`, and its padding.
  Result<> read_body(char* out, uint64_t size) {
    auto got = read_exact(source_, out, static_cast<size_t>(size));
    if (!got) return fail(got.error());
    if (!*got) return fail("tar 包不完整");
    return skip_padding(size);
  }

  Result<> skip_padding(uint64_t size) {
    const size_t padding = static_cast<size_t>((kBlock - size % kBlock) % kBlock);
    std::array<char, kBlock> ignored{};
    auto got = read_exact(source_, ignored.data(), padding);
    if (!got) return fail(got.error());
    if (!*got) return fail("tar 包不完整");
    return {};
  }

  GzipSource& source_;
  fs::path into_;
  UnpackLimits limits_;
  UnpackSummary summary_;
  uint64_t entries_ = 0;
  std::optional<std::string> pending_name_;  // from a pax header or a GNU long name
  std::optional<uint64_t> pending_size_;     // from a pax header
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

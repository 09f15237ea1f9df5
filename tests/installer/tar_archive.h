#pragma once
// Tar archives made entry by entry, in the POSIX (ustar) form with pax and GNU long-name headers,
// gzip-compressed with zlib: well-formed packages and the hostile ones an unpacker must refuse.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace zarivo::testing {

class TarArchive {
 public:
  TarArchive& file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    return entry('0', name, content, "", mode);
  }
  TarArchive& folder(const std::string& name) { return entry('5', name, "", "", 0755); }
  TarArchive& symlink(const std::string& name, const std::string& target) {
    return entry('2', name, "", target, 0777);
  }
  // A pax extended header giving the next entry's path.
  TarArchive& pax_path(const std::string& path) {
    std::string record = " path=" + path + "\n";
    size_t length = record.size() + 1;
    while (std::to_string(length).size() + record.size() != length) ++length;
    return entry('x', "PaxHeaders/x", std::to_string(length) + record, "", 0644);
  }
  // A GNU long-name header giving the next entry's name.
  TarArchive& gnu_long_name(const std::string& name) {
    return entry('L', "././@LongLink", name + '\0', "", 0644);
  }

  // A file whose header declares `declared` bytes (in the base-256 form) but that is followed by
  // `content` only, as a hostile package's would be.
  TarArchive& file_declaring(const std::string& name, uint64_t declared,
                             const std::string& content) {
    return entry('0', name, content, "", 0644, declared);
  }

  // Any entry; a name longer than 100 bytes is split into the ustar prefix and name. The size
  // field holds `declared` when given, else the content's size.
  TarArchive& entry(char type, const std::string& name, const std::string& content,
                    const std::string& link, unsigned mode,
                    std::optional<uint64_t> declared = std::nullopt) {
    char header[512] = {};
    std::string stored = name, prefix;
    if (stored.size() > 100) {
      const size_t slash = stored.rfind('/', stored.size() - 2);
      if (slash == std::string::npos || slash > 155 || stored.size() - slash - 1 > 100)
        throw std::invalid_argument("name does not fit a ustar header: " + name);
      prefix = stored.substr(0, slash);
      stored = stored.substr(slash + 1);
    }
    std::memcpy(header, stored.data(), stored.size());
    std::snprintf(header + 100, 8, "%07o", mode);
    std::snprintf(header + 108, 8, "%07o", 1000u);
    std::snprintf(header + 116, 8, "%07o", 1000u);
    if (declared) {
      header[124] = static_cast<char>(0x80);
      for (int k = 0; k < 8; ++k)
        header[135 - k] = static_cast<char>((*declared >> (8 * k)) & 0xff);
    } else {
      std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    }
    std::snprintf(header + 136, 12, "%011o", 1765000000u);
    header[156] = type;
    std::memcpy(header + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memcpy(header + 345, prefix.data(), prefix.size());
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char byte : header) sum += byte;
    std::snprintf(header + 148, 8, "%06o", sum);
    bytes_.append(header, sizeof header);
    bytes_ += content;
    bytes_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }

  // The archive with its two end blocks.
  std::string tar() const { return bytes_ + std::string(1024, '\0'); }
  // Its bytes without the end blocks (a cut-off archive).
  const std::string& entries() const { return bytes_; }

  std::string gzipped() const { return gzip(tar()); }

  static std::string gzip(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
  }

 private:
  std::string bytes_;
};

}  // namespace zarivo::testing

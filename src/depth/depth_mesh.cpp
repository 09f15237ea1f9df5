#include "depth/depth_mesh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/output.h"
#include "common/text.h"
#include "depth/image_decode.h"
#include "depth/mesh.h"

namespace zarivo::depth {
namespace {

static_assert(std::endian::native == std::endian::little,
              "depth_mesh.bin holds little-endian floats, written as they lie in memory");

constexpr std::string_view kTag = "[depth_compute] ";
constexpr std::string_view kFileName = "depth_mesh.bin";

void log(std::string_view text) {
  std::string line(kTag);
  line += text;
  output::out(line);
}

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `size` bytes, stopping early only at the end of the file. Returns the count, or
// -1 with errno set.
ssize_t read_fully(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

// Reads the depth map and decodes it with its sides capped at `max_side`. Only a regular file is
// read (a FIFO or a device could block or never end), and no more of it than the decoder's memory
// limit: a longer file fails as too large for the decoder.
Result<image::DecodedImage> load_depth_map(const std::string& path, uint32_t max_side) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail("无法打开深度图: " + files::system_error_text(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0)
    return fail("无法打开深度图: " + files::system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail("无法识别深度图格式: " + files::system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return fail("无法识别深度图格式: " + path + " is not a regular file");
  }

  std::vector<uint8_t> bytes(image::kSignatureLength);
  const ssize_t head = read_fully(file.fd, bytes.data(), bytes.size());
  if (head < 0) return fail("无法识别深度图格式: " + files::system_error_text(errno));
  bytes.resize(static_cast<size_t>(head));

  auto signature = image::format_from_signature(bytes);
  auto format = signature ? std::move(*signature) : image::format_from_extension(path);
  if (!format) return fail("无法解码深度图: " + format.error());

  image::DecodeOptions options;
  options.max_side = max_side;
  options.red_only = true;  // the mesh takes only the red channel
  const uint64_t limit = options.memory_limit;
  const auto too_large = [&] {
    return fail("无法解码深度图: Memory limit exceeded: the file is larger than " +
                std::to_string(limit) + " bytes");
  };
  if (static_cast<uint64_t>(info.st_size) > limit) return too_large();
  if (bytes.size() == image::kSignatureLength) {
    // Read the rest: the length the file reported, then more while it keeps growing.
    size_t size = bytes.size();
    size_t capacity = std::max<size_t>(static_cast<size_t>(info.st_size) + 1, 1 << 16);
    for (;;) {
      bytes.resize(std::min<uint64_t>(capacity, limit + 1));
      const ssize_t n = read_fully(file.fd, bytes.data() + size, bytes.size() - size);
      if (n < 0) return fail("无法解码深度图: " + files::system_error_text(errno));
      size += static_cast<size_t>(n);
      if (size > limit) return too_large();
      if (size < bytes.size()) break;
      capacity = 2 * bytes.size();
    }
    bytes.resize(size);
  }

  auto decoded = image::decode(bytes, *format, options);
  if (!decoded) return fail("无法解码深度图: " + decoded.error());
  return decoded;
}

// Opens "depth_mesh.bin" for writing. The folder may be shared with other users, so nothing
// there is trusted: a link is not followed, a FIFO or device does not block the call (and is
// refused), and only a regular file of the current user with no other name is written into.
Result<int> open_mesh_file(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return fail("创建临时文件失败: " + files::system_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("创建临时文件失败: " + files::system_error_text(error));
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
    ::close(fd);
    return fail("创建临时文件失败: " + path.string() +
                " is not a regular file of the current user");
  }
  return fd;
}

// Writes one array of the mesh file from `offset` on, a slice of vertices at a time, with
// pwrite. Returns 0 or the errno value, with the bytes written in `done`.
template <class Fill>
int write_array(int fd, uint64_t offset, size_t count, size_t floats_per_vertex, Fill fill,
                uint64_t& done) {
  constexpr size_t kSlice = 16384;  // vertices per write
  std::vector<float> buffer(floats_per_vertex * std::min(count, kSlice));
  done = 0;
  for (size_t first = 0; first < count; first += kSlice) {
    const size_t last = std::min(count, first + kSlice);
    fill(first, last, buffer.data());
    const auto bytes = std::as_bytes(std::span(buffer.data(), floats_per_vertex * (last - first)));
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                 static_cast<off_t>(offset + done + written));
      if (n >= 0) {
        written += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        done += written;
        return errno;
      }
    }
    done += written;
  }
  return 0;
}

// "depth_mesh.bin": the positions, then the depths. The depths do not change with smoothing, so
// for a large mesh they are written on a thread of their own while it runs (`start_depths`, then
// `smooth` on the builder, then `finish`). An existing file is overwritten in place and cut to
// the new length afterwards, which leaves the same bytes as truncating it first but lets the
// file system reuse its cached pages (truncating and rewriting a file costs about ten times as
// much on ext4). A write failure cuts the file to what was written of the arrays in their order,
// as if it had been truncated at the start and written front to back.
class MeshFileWriter {
 public:
  MeshFileWriter(const std::filesystem::path& path, const MeshBuilder& mesh)
      : mesh_(mesh), opened_(open_mesh_file(path)) {}
  // A file left unfinished (the call failed before its write step) is left empty, as if it had
  // only been created.
  ~MeshFileWriter() {
    if (depths_.joinable()) depths_.join();
    if (!opened_) return;
    if (!finished_) (void)::ftruncate(*opened_, 0);
    ::close(*opened_);
  }
  MeshFileWriter(const MeshFileWriter&) = delete;
  MeshFileWriter& operator=(const MeshFileWriter&) = delete;

  // Starts writing the depths when the file is open and the mesh large enough to be worth a
  // thread.
  void start_depths() {
    constexpr uint64_t kThreadFrom = 1 << 18;  // vertices
    if (!opened_ || mesh_.vertex_count() < kThreadFrom) return;
    depths_ = std::thread([this] { write_depths(); });
  }

  // Writes what is left, then cuts the file to its length. The creation's error, else the
  // positions' error, else the depths'.
  Result<> finish() {
    if (!opened_) return fail(opened_.error());
    finished_ = true;
    const int fd = *opened_;
    const size_t count = mesh_.vertex_count();
    uint64_t positions_done = 0;
    const int positions_error = write_array(
        fd, 0, count, 3,
        [&](size_t first, size_t last, float* out) { mesh_.fill_positions(first, last, out); },
        positions_done);
    if (depths_.joinable()) {
      depths_.join();
    } else if (positions_error == 0) {
      write_depths();
    }
    const auto cut = [&](uint64_t length) {
      return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    };
    if (positions_error != 0) {
      cut(positions_done);
      return fail("写入 positions 失败: " + files::system_error_text(positions_error));
    }
    if (depths_error_ != 0) {
      cut(12 * uint64_t{count} + depths_done_);
      return fail("写入 depths 失败: " + files::system_error_text(depths_error_));
    }
    if (!cut(16 * uint64_t{count})) {
      return fail("写入 depths 失败: " + files::system_error_text(errno));
    }
    return {};
  }

 private:
  void write_depths() {
    depths_error_ = write_array(
        *opened_, 12 * mesh_.vertex_count(), mesh_.vertex_count(), 1,
        [&](size_t first, size_t last, float* out) { mesh_.fill_depths(first, last, out); },
        depths_done_);
  }

  const MeshBuilder& mesh_;
  Result<int> opened_;
  std::thread depths_;
  bool finished_ = false;
  int depths_error_ = 0;
  uint64_t depths_done_ = 0;
};

using TimePoint = std::chrono::steady_clock::time_point;

Result<DepthMeshResult> run(const DepthMeshArgs& args, const DepthMeshEnvironment& environment) {
  const std::function<TimePoint()> now =
      environment.now ? environment.now : [] { return std::chrono::steady_clock::now(); };
  const auto since = [&](TimePoint start) { return format_duration(now() - start); };

  log("收到请求: path=" + args.depth_path + ", resolution=" + std::to_string(args.mesh_resolution));
  const TimePoint total_start = now();
  const TimePoint decode_start = now();

  auto decoded = load_depth_map(args.depth_path, args.mesh_resolution);
  if (!decoded) return fail(std::move(decoded.error()));
  const uint32_t w0 = decoded->source_width;
  const uint32_t h0 = decoded->source_height;
  const std::string source_size = std::to_string(w0) + "x" + std::to_string(h0);
  log("解码: " + source_size + ", " + since(decode_start));

  // The decoder already applied the size cap while decoding and kept only the red channel, the
  // one the mesh takes: the working image is its result.
  const TimePoint resize_start = now();
  const image::RgbaImage& working = decoded->image;
  const uint32_t width = working.width;
  const uint32_t height = working.height;
  const std::string grid_size = std::to_string(width) + "x" + std::to_string(height);
  log("缩放: " + source_size + " -> " + grid_size + ", " + since(resize_start));

  const TimePoint dilation_start = now();
  std::vector<uint8_t> red = std::move(decoded->image.pixels);
  RowTeam team(team_size_for(uint64_t{width} * height));
  dilate(red, width, height, args.expand_radius, &team);
  log("膨胀(radius=" + std::to_string(args.expand_radius) + ", " + grid_size +
      "): " + since(dilation_start));

  // The vertex arrays come out of the builder slice by slice while the file is written.
  const TimePoint vertex_start = now();
  const float aspect = static_cast<float>(w0) / static_cast<float>(h0);
  MeshBuilder mesh(std::move(red), width, height, aspect, args.mesh_depth, &team);
  log("顶点: " + since(vertex_start));

  const TimePoint smooth_start = now();
  const std::filesystem::path bin_path = environment.temp_dir / kFileName;
  MeshFileWriter file(bin_path, mesh);
  file.start_depths();  // the depths are final already; a failure is told after smoothing
  mesh.smooth(args.smooth_iterations);
  log("梯度+平滑: " + since(smooth_start));

  const TimePoint write_start = now();
  if (auto written = file.finish(); !written) return fail(std::move(written.error()));
  const uint64_t vertices = mesh.vertex_count();
  log("二进制写入: " + std::to_string(16 * vertices / 1024) + "KB, " + since(write_start));

  DepthMeshResult result;
  result.bin_path = text::to_utf8(text::to_utf16(bin_path.string()));
  result.image_aspect = aspect;
  result.mesh_width = width;
  result.mesh_height = height;
  result.positions_byte_length = 12 * vertices;
  result.depths_byte_length = 4 * vertices;
  log("成功: 总耗时=" + since(total_start) + ", bin=" + result.bin_path);
  return result;
}

// Appends `value` in decimal, then the fraction `rest` / `unit` without trailing zeros.
void append_decimal(std::string& out, uint64_t value, uint64_t rest, uint64_t unit) {
  out += std::to_string(value);
  if (rest == 0) return;
  out.push_back('.');
  for (uint64_t digit = unit / 10; rest > 0; digit /= 10) {
    out.push_back(static_cast<char>('0' + rest / digit));
    rest %= digit;
  }
}

}  // namespace

std::filesystem::path default_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir) return tmpdir;
  // The per-user runtime folder, when it is a folder of this user.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime && *runtime == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid()) {
    return runtime;
  }
  return "/tmp";
}

DepthMeshEnvironment default_environment() {
  return {default_temp_dir(), [] { return std::chrono::steady_clock::now(); }};
}

Result<DepthMeshResult> compute_depth_mesh(const DepthMeshArgs& args,
                                           const DepthMeshEnvironment& environment) {
  Result<DepthMeshResult> result;
  try {
    result = run(args, environment);
  } catch (const std::bad_alloc&) {
    result = fail("内存不足");
  }
  if (!result) log("失败: " + result.error());
  return result;
}

Result<DepthMeshResult> compute_depth_mesh(const DepthMeshArgs& args) {
  return compute_depth_mesh(args, default_environment());
}

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The fewest digits that read back as `value`, as a plain decimal or with an exponent that has
  // neither a "+" nor leading zeros, whichever is shorter (the plain one on a tie).
  char buffer[64];
  const auto plain = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  const std::string_view decimal(buffer, static_cast<size_t>(plain.ptr - buffer));
  char scientific_buffer[32];
  const auto scientific =
      std::to_chars(scientific_buffer, scientific_buffer + sizeof scientific_buffer, value,
                    std::chars_format::scientific);
  const std::string_view text(scientific_buffer,
                              static_cast<size_t>(scientific.ptr - scientific_buffer));
  const size_t e = text.find('e');
  std::string exponent_form(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') exponent_form.push_back('-');
  exponent.remove_prefix(1);  // the sign
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  exponent_form += exponent;
  if (exponent_form.size() < decimal.size()) {
    out += exponent_form;
  } else {
    out += decimal;
  }
}

void write_json(json::Writer& writer, const DepthMeshResult& result) {
  std::string aspect;
  append_float(aspect, result.image_aspect);
  writer.begin_object();
  writer.key("bin_path").str(result.bin_path);
  writer.key("image_aspect").raw(aspect);
  writer.key("mesh_width").uint(result.mesh_width);
  writer.key("mesh_height").uint(result.mesh_height);
  writer.key("positions_byte_length").uint(result.positions_byte_length);
  writer.key("depths_byte_length").uint(result.depths_byte_length);
  writer.end_object();
}

std::string to_json(const DepthMeshResult& result) {
  std::string out;
  json::Writer writer(out);
  write_json(writer, result);
  return out;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const auto total = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  std::string out;
  if (total >= 1'000'000'000) {
    append_decimal(out, total / 1'000'000'000, total % 1'000'000'000, 1'000'000'000);
    out += "s";
  } else if (total >= 1'000'000) {
    append_decimal(out, total / 1'000'000, total % 1'000'000, 1'000'000);
    out += "ms";
  } else if (total >= 1'000) {
    append_decimal(out, total / 1'000, total % 1'000, 1'000);
    out += "µs";
  } else {
    out += std::to_string(total);
    out += "ns";
  }
  return out;
}

}  // namespace zarivo::depth

#include "depth/depth_mesh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "common/file_descriptor.h"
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

// Reads the depth map and decodes it into `out` with its sides capped at `max_side`, telling
// `on_rows` of the rows that are final (see image::DecodeOptions). Only a regular file is read (a
// FIFO or a device could block or never end), and no more of it than the decoder's memory limit:
// a longer file fails as too large for the decoder.
Result<> load_depth_map(const std::string& path, uint32_t max_side,
                        std::function<void(uint32_t)> on_rows, image::DecodedImage& out) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail("无法打开深度图: " + files::system_error_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return fail("无法打开深度图: " + files::system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail("无法识别深度图格式: " + files::system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return fail("无法识别深度图格式: " + path + " is not a regular file");
  }

  std::vector<uint8_t> bytes(image::kSignatureLength);
  const ssize_t head = read_fully(file.get(), bytes.data(), bytes.size());
  if (head < 0) return fail("无法识别深度图格式: " + files::system_error_text(errno));
  bytes.resize(static_cast<size_t>(head));

  auto signature = image::format_from_signature(bytes);
  auto format = signature ? std::move(*signature) : image::format_from_extension(path);
  if (!format) return fail("无法解码深度图: " + format.error());

  image::DecodeOptions options;
  options.max_side = max_side;
  options.red_only = true;  // the mesh takes only the red channel
  options.on_rows = std::move(on_rows);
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
      const ssize_t n = read_fully(file.get(), bytes.data() + size, bytes.size() - size);
      if (n < 0) return fail("无法解码深度图: " + files::system_error_text(errno));
      size += static_cast<size_t>(n);
      if (size > limit) return too_large();
      if (size < bytes.size()) break;
      capacity = 2 * bytes.size();
    }
    bytes.resize(size);
  }

  auto decoded = image::decode_into(bytes, *format, options, out);
  if (!decoded) return fail("无法解码深度图: " + decoded.error());
  return {};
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
// pwrite; fill(first, last, out) gives vertices [first, last) of the `count`. Returns 0 or the
// errno value, with the bytes written in `done`.
template <class Fill>
int write_array(int fd, uint64_t offset, size_t count, size_t floats_per_vertex, Fill fill,
                uint64_t& done) {
  constexpr size_t kSlice = 16384;  // vertices per write
  // Not cleared: fill writes every float that is written.
  const std::unique_ptr<float[]> buffer(new float[floats_per_vertex * std::min(count, kSlice)]);
  done = 0;
  for (size_t first = 0; first < count; first += kSlice) {
    const size_t last = std::min(count, first + kSlice);
    fill(first, last, buffer.get());
    const auto bytes = std::as_bytes(std::span(buffer.get(), floats_per_vertex * (last - first)));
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

// "depth_mesh.bin": the positions, then the depths, written a range of vertices at a time from
// any thread, in any order (write). The file is opened by open() or at the first write; a call
// that fails before either leaves the folder as it was. An existing file is overwritten in place
// and cut to the new length at the end (finish), which leaves the same bytes as truncating it first
// but lets the file system reuse its cached pages (truncating and rewriting a file costs about ten
// times as much on ext4). A write failure cuts the file to what was written of the arrays in their
// order, as if it had been truncated at the start and written front to back: to the first range, in
// file order, that was not written whole, and to as much of it as was written.
class MeshFileWriter {
 public:
  MeshFileWriter(std::filesystem::path path, uint64_t vertex_count)
      : path_(std::move(path)), count_(vertex_count) {}
  // A file left unfinished (the call failed before its end) is left empty, as if it had only
  // been created.
  ~MeshFileWriter() {
    if (!opened_ || !*opened_) return;
    if (!finished_) (void)::ftruncate(**opened_, 0);
    ::close(**opened_);
  }
  MeshFileWriter(const MeshFileWriter&) = delete;
  MeshFileWriter& operator=(const MeshFileWriter&) = delete;

  // Opens the file, if that was not done yet; a failure is told by finish.
  void open() { (void)open_once(); }

  // Writes the positions and the depths of vertices [first, last) from `mesh`; nothing when the
  // file could not be opened (finish tells why).
  void write(const MeshBuilder& mesh, size_t first, size_t last) {
    const int fd = open_once();
    if (fd < 0) return;
    Written range{first};
    range.positions_error = write_array(
        fd, 12 * uint64_t{first}, last - first, 3,
        [&](size_t from, size_t to, float* out) {
          mesh.fill_positions(first + from, first + to, out);
        },
        range.positions_done);
    if (range.positions_error == 0) {
      range.depths_error = write_array(
          fd, 12 * count_ + 4 * uint64_t{first}, last - first, 1,
          [&](size_t from, size_t to, float* out) {
            mesh.fill_depths(first + from, first + to, out);
          },
          range.depths_done);
    }
    std::lock_guard lock(mutex_);
    written_.push_back(range);
  }

  // After every range was written: cuts the file to its length. The creation's error, else the
  // positions' error, else the depths'.
  Result<> finish() {
    const int fd = open_once();
    if (fd < 0) return fail(opened_->error());
    finished_ = true;
    std::sort(written_.begin(), written_.end(),
              [](const Written& a, const Written& b) { return a.first < b.first; });
    const auto cut = [&](uint64_t length) {
      return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    };
    for (const Written& range : written_) {
      if (range.positions_error == 0) continue;
      cut(12 * uint64_t{range.first} + range.positions_done);
      return fail("写入 positions 失败: " + files::system_error_text(range.positions_error));
    }
    for (const Written& range : written_) {
      if (range.depths_error == 0) continue;
      cut(12 * count_ + 4 * uint64_t{range.first} + range.depths_done);
      return fail("写入 depths 失败: " + files::system_error_text(range.depths_error));
    }
    if (!cut(16 * count_)) return fail("写入 depths 失败: " + files::system_error_text(errno));
    return {};
  }

 private:
  struct Written {
    size_t first = 0;  // the range's first vertex
    int positions_error = 0;
    uint64_t positions_done = 0;
    int depths_error = 0;
    uint64_t depths_done = 0;
  };

  // The file descriptor, or -1 when the file could not be opened.
  int open_once() {
    std::lock_guard lock(mutex_);
    if (!opened_) opened_ = open_mesh_file(path_);
    return *opened_ ? **opened_ : -1;
  }

  const std::filesystem::path path_;
  const uint64_t count_;
  std::mutex mutex_;
  std::optional<Result<int>> opened_;
  std::vector<Written> written_;
  bool finished_ = false;
};

using TimePoint = std::chrono::steady_clock::time_point;

// The environment's clock, read by one thread at a time.
class StepClock {
 public:
  explicit StepClock(std::function<TimePoint()> now) : now_(std::move(now)) {}
  TimePoint operator()() {
    std::lock_guard lock(mutex_);
    return now_();
  }

 private:
  std::mutex mutex_;
  std::function<TimePoint()> now_;
};

// The mesh steps run band by band, several bands at once, so a step's line tells the time from
// its start in the first band that began it to its end in the last band: the clock is read
// only then, twice per step.
enum class Step { dilation, vertices, smoothing, writing };

class StepTimes {
 public:
  explicit StepTimes(StepClock& clock) : clock_(clock) {}
  void set_bands(size_t bands) {
    for (Span& span : spans_) span.left = bands;
  }
  void began(Step step) {
    std::lock_guard lock(mutex_);
    Span& span = spans_[static_cast<size_t>(step)];
    if (span.started) return;
    span.started = true;
    span.start = clock_();
  }
  void ended(Step step) {
    std::lock_guard lock(mutex_);
    Span& span = spans_[static_cast<size_t>(step)];
    if (span.left > 0 && --span.left == 0) span.end = clock_();
  }
  std::string duration(Step step) {
    std::lock_guard lock(mutex_);
    const Span& span = spans_[static_cast<size_t>(step)];
    return format_duration(span.end - span.start);
  }

 private:
  struct Span {
    bool started = false;
    size_t left = 0;  // bands still to end the step
    TimePoint start{}, end{};
  };
  StepClock& clock_;
  std::mutex mutex_;
  std::array<Span, 4> spans_{};
};

// The team of the mesh steps. Starting threads, and above all ending them (each end waits for
// the thread to be scheduled, which takes milliseconds on a busy machine), costs more than the
// steps, so the process keeps one team of up to 8 members for all calls, lent to one call at a
// time; a call that finds it lent out, or that needs no helpers, makes a team of its own.
class TeamLease {
 public:
  explicit TeamLease(size_t members) : shared_(members > 1 && !lent().exchange(true)) {
    if (!shared_) own_.emplace(members);
  }
  ~TeamLease() {
    if (shared_) lent().store(false);
  }
  TeamLease(const TeamLease&) = delete;
  TeamLease& operator=(const TeamLease&) = delete;

  RowTeam& team() { return shared_ ? shared_team() : *own_; }

 private:
  static std::atomic<bool>& lent() {
    static std::atomic<bool> lent{false};
    return lent;
  }
  static RowTeam& shared_team() {
    static RowTeam team(8);
    return team;
  }

  bool shared_;
  std::optional<RowTeam> own_;
};

// The mesh steps over the depth map while it is decoded. Once the decoder knows the grid's size,
// a team of threads takes bands of rows; a band runs all steps, from the dilation to
// the writing of its slice of the file, as soon as the rows it depends on are final: its own
// rows, and below them the smoothing passes' reach and the dilation passes' reach. A band works on
// private copies of the rows around it, so bands never wait for each other and each one's vertices
// come out exactly as the whole grid's would. A grid too small for a team, or too short for bands
// of a sensible height, runs whole after the decode, its steps sharing their rows across the team.
//
// The file is opened when the bands start, so whether a decode that fails half-way leaves it
// empty (the writer's rule for an unfinished file) depends only on the grid, not on how far the
// bands got: a grid run in bands has its file opened and emptied, a grid run whole after the
// decode never opens it.
class MeshPipeline {
 public:
  MeshPipeline(const DepthMeshArgs& args, std::filesystem::path bin_path,
               image::DecodedImage& decoded, StepClock& clock)
      : args_(args), bin_path_(std::move(bin_path)), decoded_(decoded), times_(clock) {}
  // Bands not yet begun are dropped, those running are waited for.
  ~MeshPipeline() {
    if (team_) team_->team().cancel();
  }
  MeshPipeline(const MeshPipeline&) = delete;
  MeshPipeline& operator=(const MeshPipeline&) = delete;

  // On the decoding thread: rows [0, rows) of the decoded image are final (0: its size is known).
  void rows_final(uint32_t rows) {
    if (!team_) start();
    size_t ready = bands_ready_;
    while (ready < bands_ && rows_needed(ready) <= rows) ++ready;
    if (ready == bands_ready_) return;
    bands_ready_ = ready;
    team_->team().make_available(ready);
  }

  // After a successful decode: the calling thread takes the bands left (or the whole grid) and
  // returns when all are done.
  void finish() {
    if (!team_) start();
    if (bands_ > 0) {
      team_->team().finish();
    } else {
      run(0, height_, &team_->team());
    }
  }

  std::string duration(Step step) { return times_.duration(step); }
  MeshFileWriter& file() { return *file_; }
  float aspect() const { return aspect_; }

 private:
  void start() {
    width_ = decoded_.image.width;
    height_ = decoded_.image.height;
    aspect_ =
        static_cast<float>(decoded_.source_width) / static_cast<float>(decoded_.source_height);
    const uint64_t pixels = uint64_t{width_} * height_;
    file_.emplace(bin_path_, pixels);
    // Rows per band: at least twice the rows a band reaches past its own on either side (see
    // band_window), so that the rows computed twice stay at most as many as a band's own.
    constexpr size_t kBandRows = 32;
    const size_t reach = size_t{args_.smooth_iterations} + args_.expand_radius;
    band_rows_ = std::max(kBandRows, 2 * reach);
    const size_t members = team_size_for(pixels);
    const size_t bands = (height_ + band_rows_ - 1) / band_rows_;
    bands_ = members > 1 && bands > 1 ? bands : 0;
    times_.set_bands(std::max<size_t>(bands_, 1));
    team_.emplace(members);
    if (bands_ == 0) return;
    file_->open();
    // A band is handed out once its rows are final (rows_final).
    team_->team().start(
        bands_,
        [this](size_t first, size_t last) {
          for (size_t band = first; band < last; ++band) {
            const size_t first_row = band * band_rows_;
            run(first_row, std::min<size_t>(height_, first_row + band_rows_), nullptr);
          }
        },
        1, 0);
  }

  // Vertex rows [first, last) of band `band`, and what they need.
  BandWindow window_of(size_t band) const {
    const size_t first = band * band_rows_;
    return band_window(static_cast<uint32_t>(first),
                       static_cast<uint32_t>(std::min<size_t>(height_, first + band_rows_)),
                       height_, args_.expand_radius, args_.smooth_iterations);
  }
  uint32_t rows_needed(size_t band) const { return window_of(band).rows_needed; }

  // All steps for vertex rows [first, last): a band on the calling thread, or with `team` the
  // whole grid, each step sharing its rows across the team.
  void run(size_t first, size_t last, RowTeam* team) {
    const uint32_t w = width_;
    const uint32_t h = height_;
    const uint32_t passes = args_.expand_radius;
    const uint32_t iterations = args_.smooth_iterations;
    const BandWindow band = band_window(static_cast<uint32_t>(first), static_cast<uint32_t>(last),
                                        h, passes, iterations);

    times_.began(Step::dilation);
    std::vector<uint8_t> dilated;
    if (team) {
      dilated = std::move(decoded_.image.pixels);
      dilate(dilated, w, h, passes, team);
    } else {
      dilated.resize(size_t{w} * (band.window_last - band.dilated_first));
      dilate_rows(decoded_.image.pixels, w, h, passes, band.dilated_first, band.window_last,
                  dilated.data());
    }
    times_.ended(Step::dilation);

    times_.began(Step::vertices);
    const float depth = args_.mesh_depth;
    MeshBuilder mesh = team ? MeshBuilder(std::move(dilated), w, h, aspect_, depth, team)
                            : MeshBuilder(std::move(dilated), band.dilated_first, w, h, aspect_,
                                          depth, band.window_first, band.window_last);
    times_.ended(Step::vertices);

    times_.began(Step::smoothing);
    mesh.smooth(iterations);
    times_.ended(Step::smoothing);

    times_.began(Step::writing);
    const size_t first_vertex = size_t{w} * first;
    const size_t last_vertex = size_t{w} * last;
    if (team) {
      constexpr size_t kVerticesPerWrite = 65536;
      team->for_rows(
          last_vertex - first_vertex,
          [&](size_t from, size_t to) {
            file_->write(mesh, first_vertex + from, first_vertex + to);
          },
          kVerticesPerWrite);
    } else {
      file_->write(mesh, first_vertex, last_vertex);
    }
    times_.ended(Step::writing);
  }

  const DepthMeshArgs& args_;
  const std::filesystem::path bin_path_;
  image::DecodedImage& decoded_;
  StepTimes times_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  float aspect_ = 0;
  size_t band_rows_ = 0;
  size_t bands_ = 0;        // 0: the whole grid after the decode
  size_t bands_ready_ = 0;  // bands whose rows are all final
  std::optional<MeshFileWriter> file_;
  std::optional<TeamLease> team_;
};

Result<DepthMeshResult> run(const DepthMeshArgs& args, const DepthMeshEnvironment& environment,
                            std::vector<std::string>& lines) {
  const auto say = [&](std::string text) {
    log(text);
    lines.push_back(std::move(text));
  };
  StepClock now(environment.now ? environment.now
                                : [] { return std::chrono::steady_clock::now(); });
  const auto since = [&](TimePoint start) { return format_duration(now() - start); };

  say("收到请求: path=" + args.depth_path + ", resolution=" + std::to_string(args.mesh_resolution));
  const TimePoint total_start = now();
  const TimePoint decode_start = now();

  // The mesh steps start during the decode (see MeshPipeline).
  const std::filesystem::path bin_path = environment.temp_dir / kFileName;
  image::DecodedImage decoded;
  MeshPipeline mesh(args, bin_path, decoded, now);
  auto loaded = load_depth_map(
      args.depth_path, args.mesh_resolution, [&](uint32_t rows) { mesh.rows_final(rows); },
      decoded);
  if (!loaded) return fail(std::move(loaded.error()));
  const uint32_t w0 = decoded.source_width;
  const uint32_t h0 = decoded.source_height;
  const std::string source_size = std::to_string(w0) + "x" + std::to_string(h0);
  say("解码: " + source_size + ", " + since(decode_start));

  // The decoder already applied the size cap while decoding and kept only the red channel, the
  // one the mesh takes: the working image is its result.
  const TimePoint resize_start = now();
  const uint32_t width = decoded.image.width;
  const uint32_t height = decoded.image.height;
  const std::string grid_size = std::to_string(width) + "x" + std::to_string(height);
  say("缩放: " + source_size + " -> " + grid_size + ", " + since(resize_start));

  // Each step's time runs from its start in the first band to its end in the last; the steps
  // overlap each other and the decode.
  mesh.finish();
  say("膨胀(radius=" + std::to_string(args.expand_radius) + ", " + grid_size +
      "): " + mesh.duration(Step::dilation));
  say("顶点: " + mesh.duration(Step::vertices));
  say("梯度+平滑: " + mesh.duration(Step::smoothing));

  if (auto written = mesh.file().finish(); !written) return fail(std::move(written.error()));
  const uint64_t vertices = uint64_t{width} * height;
  say("二进制写入: " + std::to_string(16 * vertices / 1024) + "KB, " +
      mesh.duration(Step::writing));

  DepthMeshResult result;
  result.bin_path = text::to_utf8(text::to_utf16(bin_path.string()));
  result.image_aspect = mesh.aspect();
  result.mesh_width = width;
  result.mesh_height = height;
  result.positions_byte_length = 12 * vertices;
  result.depths_byte_length = 4 * vertices;
  say("成功: 总耗时=" + since(total_start) + ", bin=" + result.bin_path);
  return result;
}

// The status and a hash of the bytes of the file at `path`, read through one descriptor. The
// mesh file (`own_file`) counts only while open_mesh_file would still write into it.
std::optional<MeshMemory::FileStamp> file_stamp(const std::string& path, bool own_file) {
  FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (own_file ? O_NOFOLLOW : 0)));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (own_file && (info.st_uid != ::geteuid() || info.st_nlink != 1)) return std::nullopt;
  MeshMemory::FileStamp stamp{static_cast<uint64_t>(info.st_dev),
                              static_cast<uint64_t>(info.st_ino),
                              static_cast<uint64_t>(info.st_size),
                              int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
                              int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
  // FNV-1a over 8-byte words: a few milliseconds for a 16 MB mesh, against the seconds of
  // computing it.
  std::vector<uint64_t> words(1 << 17);
  uint64_t hash = 0xcbf29ce484222325u, total = 0;
  for (;;) {
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    const ssize_t got = read_fully(file.get(), bytes, words.size() * 8);
    if (got < 0) return std::nullopt;
    const size_t whole = static_cast<size_t>(got) / 8;
    for (size_t i = 0; i < whole; ++i) hash = (hash ^ words[i]) * 0x100000001b3u;
    for (size_t i = whole * 8; i < static_cast<size_t>(got); ++i)
      hash = (hash ^ bytes[i]) * 0x100000001b3u;
    total += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < words.size() * 8) break;
  }
  if (total != stamp.size) return std::nullopt;  // written meanwhile
  stamp.content = hash;
  return stamp;
}

bool same_request(const DepthMeshArgs& a, const DepthMeshArgs& b) {
  return a.depth_path == b.depth_path && a.mesh_resolution == b.mesh_resolution &&
         std::bit_cast<uint32_t>(a.mesh_depth) == std::bit_cast<uint32_t>(b.mesh_depth) &&
         a.expand_radius == b.expand_radius && a.smooth_iterations == b.smooth_iterations;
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
  static const auto memory = std::make_shared<MeshMemory>();
  return {default_temp_dir(), [] { return std::chrono::steady_clock::now(); }, memory};
}

Result<DepthMeshResult> compute_depth_mesh(const DepthMeshArgs& args,
                                           const DepthMeshEnvironment& environment) {
  MeshMemory* memory = environment.memory.get();
  const std::filesystem::path bin_path = environment.temp_dir / kFileName;
  if (memory) {
    if (auto made = memory->recall(args, bin_path)) {
      for (const auto& line : made->lines) log(line);
      return std::move(made->result);
    }
  }
  // Taken before the map is read: a map replaced meanwhile does not match the next request.
  const auto map = file_stamp(args.depth_path, false);
  const uint64_t turn = memory ? memory->forget() : 0;
  std::vector<std::string> lines;
  Result<DepthMeshResult> result;
  try {
    result = run(args, environment, lines);
  } catch (const std::bad_alloc&) {
    result = fail("内存不足");
  }
  if (!result) {
    log("失败: " + result.error());
    return result;
  }
  if (memory && map) {
    if (const auto mesh = file_stamp(bin_path, true))
      memory->remember(turn, {args, *map, *mesh, *result, std::move(lines)});
  }
  return result;
}

std::optional<MeshMemory::Made> MeshMemory::recall(const DepthMeshArgs& args,
                                                   const std::filesystem::path& mesh_file) {
  std::optional<Made> made;
  {
    std::lock_guard lock(mutex_);
    if (!made_ || !same_request(made_->args, args)) return std::nullopt;
    made = made_;
  }
  // The files are read without the lock; a computation begun meanwhile changes the file.
  if (file_stamp(args.depth_path, false) != made->map || file_stamp(mesh_file, true) != made->mesh)
    return std::nullopt;
  return made;
}

uint64_t MeshMemory::forget() {
  std::lock_guard lock(mutex_);
  made_.reset();
  return ++turn_;
}

void MeshMemory::remember(uint64_t turn, Made made) {
  std::lock_guard lock(mutex_);
  if (turn == turn_) made_ = std::move(made);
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

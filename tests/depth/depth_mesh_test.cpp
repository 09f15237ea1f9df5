// The compute_depth_mesh command end to end: real picture files in a temporary folder, the
// written file, the reply, the log lines and the error texts.

#include "depth/depth_mesh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "depth/image_fixtures.h"
#include "depth/mesh.h"
#include "depth/reference_mesh.h"
#include "support/capture_output.h"
#include "support/temp_dir.h"

namespace zarivo::depth {
namespace {

using test::Pattern;

// A clock that moves 1.5 ms on every reading, so every step's line shows "1.5ms".
struct SteppingClock {
  std::chrono::steady_clock::time_point now{};
  std::chrono::steady_clock::time_point operator()() {
    now += std::chrono::microseconds(1500);
    return now;
  }
};

class DepthMeshCommand : public ::testing::Test {
 protected:
  DepthMeshEnvironment environment() { return {temp_.path(), SteppingClock{}, nullptr}; }

  std::filesystem::path write_map(const std::string& name, const std::string& bytes) {
    const auto path = maps_.path() / name;
    test::write_bytes(path, bytes);
    return path;
  }

  Result<DepthMeshResult> run(const std::filesystem::path& map, uint32_t resolution = 1024,
                              float mesh_depth = 1, uint32_t radius = 7, uint32_t smooth = 2) {
    return compute_depth_mesh({map.string(), resolution, mesh_depth, radius, smooth},
                              environment());
  }

  std::filesystem::path bin() const { return temp_.path() / "depth_mesh.bin"; }

  // The written file as floats.
  std::vector<float> bin_floats() const {
    const std::string bytes = test::read_bytes(bin());
    std::vector<float> floats(bytes.size() / 4);
    std::memcpy(floats.data(), bytes.data(), floats.size() * 4);
    return floats;
  }

  testing::TempDir temp_;  // the temporary folder that receives the file
  testing::TempDir maps_;  // where the depth maps lie
  testing::CaptureOutput captured_;
};

TEST_F(DepthMeshCommand, WritesTheFileRepliesAndLogsEveryStep) {
  const auto picture = test::grey_image(5, 4, test::make_pattern(Pattern::relief, 5, 4, 1));
  const auto map = write_map("map.png", test::encode_png(picture));

  auto result = run(map);
  ASSERT_TRUE(result) << result.error();

  const std::string bin_path = bin().string();
  EXPECT_EQ(to_json(*result), "{\"bin_path\":\"" + bin_path +
                                  "\",\"image_aspect\":1.25,\"mesh_width\":5,\"mesh_height\":4,"
                                  "\"positions_byte_length\":240,\"depths_byte_length\":80}");
  const std::vector<std::string> expected_lines = {
      "[depth_compute] 收到请求: path=" + map.string() + ", resolution=1024",
      "[depth_compute] 解码: 5x4, 1.5ms",
      "[depth_compute] 缩放: 5x4 -> 5x4, 1.5ms",
      "[depth_compute] 膨胀(radius=7, 5x4): 1.5ms",
      "[depth_compute] 顶点: 1.5ms",
      "[depth_compute] 梯度+平滑: 1.5ms",
      "[depth_compute] 二进制写入: 0KB, 1.5ms",
      "[depth_compute] 成功: 总耗时=19.5ms, bin=" + bin_path,
  };
  EXPECT_EQ(captured_.out(), expected_lines);

  // The file is the positions, then the depths, and nothing else.
  MeshArrays mesh = compute_mesh(picture, {1.25f, 1.0f, 7, 2});
  std::string expected(reinterpret_cast<const char*>(mesh.positions.data()), 240);
  expected.append(reinterpret_cast<const char*>(mesh.depths.data()), 80);
  EXPECT_EQ(test::read_bytes(bin()), expected);
}

TEST_F(DepthMeshCommand, WideMapIsCappedToASquareGridAndKeepsItsAspect) {
  // Black everywhere: z = 0 and s = 1, so x runs from -1 to 1 and y from 0.5 to -0.5 unchanged.
  const auto map = write_map("wide.png", test::encode_png(test::filled_image(2048, 1024, 0)));
  auto result = run(map);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->mesh_width, 1024u);
  EXPECT_EQ(result->mesh_height, 1024u);
  EXPECT_EQ(result->image_aspect, 2.0f);
  EXPECT_NE(to_json(*result).find("\"image_aspect\":2,"), std::string::npos);
  EXPECT_EQ(result->positions_byte_length, 12u * 1024 * 1024);
  EXPECT_EQ(result->depths_byte_length, 4u * 1024 * 1024);
  EXPECT_EQ(captured_.out()[2], "[depth_compute] 缩放: 2048x1024 -> 1024x1024, 1.5ms");
  // This grid runs in bands that overlap, so the write step's time spans readings of the test
  // clock made for other bands' steps: only the size part of the line is fixed.
  EXPECT_TRUE(captured_.out()[6].starts_with("[depth_compute] 二进制写入: 16384KB, "))
      << captured_.out()[6];

  const std::vector<float> floats = bin_floats();
  ASSERT_EQ(floats.size() * 4, result->positions_byte_length + result->depths_byte_length);
  const size_t last = 3 * (1024 * 1024 - 1);
  EXPECT_EQ(floats[0], -1.0f);
  EXPECT_EQ(floats[1], 0.5f);
  EXPECT_EQ(floats[3 * 1023], 1.0f);
  EXPECT_EQ(floats[last], 1.0f);
  EXPECT_EQ(floats[last + 1], -0.5f);
  for (size_t i = 0; i < 1024 * 1024; ++i) {
    ASSERT_EQ(floats[3 * i + 2], 0.0f) << i;
    ASSERT_EQ(floats[3 * 1024 * 1024 + i], 0.0f) << i;
  }
}

TEST_F(DepthMeshCommand, EachSideIsCappedOnItsOwn) {
  const auto map = write_map("strip.png", test::encode_png(test::filled_image(300, 100, 50)));
  auto result = run(map, 64);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->mesh_width, 64u);
  EXPECT_EQ(result->mesh_height, 64u);
  EXPECT_EQ(result->image_aspect, 3.0f);
  EXPECT_EQ(captured_.out()[2], "[depth_compute] 缩放: 300x100 -> 64x64, 1.5ms");
  const auto tall = write_map("tall.png", test::encode_png(test::filled_image(10, 100, 50)));
  result = run(tall, 64);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->mesh_width, 10u);
  EXPECT_EQ(result->mesh_height, 64u);
}

TEST_F(DepthMeshCommand, WhiteMapWithDepthOneLiftsEveryVertexToOne) {
  const auto map = write_map("white.png", test::encode_png(test::filled_image(6, 5, 255)));
  auto result = run(map, 1024, 1.0f, 7, 2);
  ASSERT_TRUE(result) << result.error();
  const std::vector<float> floats = bin_floats();
  ASSERT_EQ(floats.size(), 16u * 30 / 4);
  const float a = 6.0f / 5.0f;
  for (uint32_t r = 0; r < 5; ++r) {
    for (uint32_t c = 0; c < 6; ++c) {
      const size_t i = r * 6 + c;
      const float u = static_cast<float>(c) / 5.0f, t = static_cast<float>(r) / 4.0f;
      EXPECT_EQ(floats[3 * i], (u * a - 0.5f * a) * 0.75f) << i;
      EXPECT_EQ(floats[3 * i + 1], 0.75f * (0.5f - t)) << i;
      EXPECT_EQ(floats[3 * i + 2], 1.0f) << i;
      EXPECT_EQ(floats[90 + i], 1.0f) << i;
    }
  }
}

TEST_F(DepthMeshCommand, ZeroRadiusLeavesTheMapAndStillLogsTheDilation) {
  auto grey = std::vector<uint8_t>(7 * 7, 0);
  grey[3 * 7 + 3] = 200;
  const auto map = write_map("dot.png", test::encode_png(test::grey_image(7, 7, grey)));
  auto result = run(map, 1024, 1.0f, 0, 0);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(captured_.out()[3], "[depth_compute] 膨胀(radius=0, 7x7): 1.5ms");
  std::vector<float> floats = bin_floats();
  const std::vector<float> depths(floats.begin() + 3 * 49, floats.end());
  for (size_t i = 0; i < 49; ++i) EXPECT_EQ(depths[i], grey[i] / 255.0f) << i;
  // Two passes widen the dot to 5 x 5.
  ASSERT_TRUE(run(map, 1024, 1.0f, 2, 0));
  floats = bin_floats();
  int raised = 0;
  for (size_t i = 0; i < 49; ++i) raised += floats[3 * 49 + i] == 200 / 255.0f;
  EXPECT_EQ(raised, 25);
}

TEST_F(DepthMeshCommand, FileSizeAndKilobytesFollowTheGrid) {
  const auto map =
      write_map("map.webp", test::encode_webp_lossless(test::filled_image(30, 40, 90)));
  auto result = run(map);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::filesystem::file_size(bin()), 16u * 30 * 40);
  EXPECT_EQ(result->positions_byte_length + result->depths_byte_length, 16u * 30 * 40);
  EXPECT_EQ(captured_.out()[6], "[depth_compute] 二进制写入: 18KB, 1.5ms");  // 19200 / 1024
}

TEST_F(DepthMeshCommand, ALargerEarlierFileIsReplacedWhole) {
  const auto big = write_map("big.png", test::encode_png(test::filled_image(40, 40, 200)));
  const auto small = write_map("small.png", test::encode_png(test::filled_image(3, 2, 10)));
  ASSERT_TRUE(run(big));
  ASSERT_EQ(std::filesystem::file_size(bin()), 16u * 1600);
  ASSERT_TRUE(run(small));
  const std::vector<float> floats = bin_floats();
  ASSERT_EQ(floats.size(), 4u * 6);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(floats[18 + i], 10 / 255.0f) << i;
}

TEST_F(DepthMeshCommand, DegenerateGridsNeedNoUndefinedConversions) {
  const auto picture = test::grey_image(5, 4, test::make_pattern(Pattern::uniform_noise, 5, 4, 3));
  const auto map = write_map("map.png", test::encode_png(picture));
  // meshResolution 0: an empty grid and an empty file.
  auto empty = run(map, 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->mesh_width, 0u);
  EXPECT_EQ(empty->mesh_height, 0u);
  EXPECT_EQ(std::filesystem::file_size(bin()), 0u);
  EXPECT_EQ(captured_.out()[2], "[depth_compute] 缩放: 5x4 -> 0x0, 1.5ms");
  // meshResolution 1: a single vertex (0/0 coordinates) that samples the capped pixel.
  auto single = run(map, 1);
  ASSERT_TRUE(single) << single.error();
  const std::vector<float> floats = bin_floats();
  ASSERT_EQ(floats.size(), 4u);
  const uint8_t red = picture.pixels[4 * (2 * 5 + 2)];  // the pixel under the centre
  EXPECT_EQ(floats[3], red / 255.0f);
  EXPECT_EQ(floats[2], red / 255.0f);  // meshDepth 1
  // A single row and a single column.
  for (const uint32_t side : {1u, 2u}) {
    const auto line = write_map(
        "line.png", test::encode_png(test::filled_image(side == 1 ? 9 : 1, side == 1 ? 1 : 9, 77)));
    auto result = run(line);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(std::filesystem::file_size(bin()), 16u * 9);
  }
}

// The file as the plain reference builds it from the decoded picture.
std::string reference_file(const image::RgbaImage& picture, uint32_t resolution, float mesh_depth,
                           uint32_t radius, uint32_t smooth) {
  const float aspect = static_cast<float>(picture.width) / static_cast<float>(picture.height);
  const test::ReferenceMesh reference = test::reference_mesh(
      test::reference_cap(picture, resolution), aspect, mesh_depth, radius, smooth);
  std::string expected(reinterpret_cast<const char*>(reference.positions.data()),
                       reference.positions.size() * 4);
  expected.append(reinterpret_cast<const char*>(reference.depths.data()),
                  reference.depths.size() * 4);
  return expected;
}

// Large grids run in bands while the map is decoded (rows as they come for a PNG and a lossless
// WebP, all at the end for an interlaced PNG and a lossy WebP), small or short ones whole: the
// file is the reference's in every case.
TEST_F(DepthMeshCommand, WholeCommandMatchesTheReferenceStreamedOrWhole) {
  const auto picture = [](uint32_t w, uint32_t h, Pattern pattern, uint32_t seed) {
    return test::grey_image(w, h, test::make_pattern(pattern, w, h, seed));
  };
  const auto wide = picture(2048, 1024, Pattern::relief, 5);
  const auto square = picture(1024, 1024, Pattern::sparse_bright, 6);
  const auto medium = picture(640, 600, Pattern::relief, 7);
  const auto bars = picture(600, 1000, Pattern::rising_bars, 8);
  const auto checks = picture(700, 650, Pattern::checkerboard, 9);
  const auto tiny = picture(40, 30, Pattern::uniform_noise, 10);
  const std::string lossy = test::encode_webp_lossy(picture(900, 700, Pattern::relief, 11), 85);
  const auto lossy_picture = image::decode(
      {reinterpret_cast<const uint8_t*>(lossy.data()), lossy.size()}, image::Format::webp);
  ASSERT_TRUE(lossy_picture);
  struct Case {
    const char* name;
    const image::RgbaImage* picture;
    std::string bytes;
    uint32_t resolution = 1024;
    uint32_t radius = 7;
    uint32_t smooth = 2;
  };
  const Case cases[] = {
      {"wide.webp", &wide, test::encode_webp_lossless(wide)},
      {"square.png", &square, test::encode_png(square)},
      {"interlaced.png", &medium, test::encode_png(medium, false, true)},
      {"lossy.webp", &lossy_picture->image, lossy, 512},
      {"medium.webp", &medium, test::encode_webp_lossless(medium)},
      {"bars.png", &bars, test::encode_png(bars), 777},  // a last band of its own height
      {"checks.png", &checks, test::encode_png(checks), 1024, 3, 5},
      {"unchanged.png", &medium, test::encode_png(medium), 1024, 0, 0},
      {"long_smoothing.png", &medium, test::encode_png(medium), 1024, 2, 300},  // no bands
      {"tiny.png", &tiny, test::encode_png(tiny)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = write_map(c.name, c.bytes);
    auto result = run(map, c.resolution, 1.0f, c.radius, c.smooth);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(test::read_bytes(bin()) ==
                reference_file(*c.picture, c.resolution, 1.0f, c.radius, c.smooth));
  }
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(DepthMeshCommand, FailuresEndTheCallWithTheirTexts) {
  const std::string png = test::encode_png(test::filled_image(4, 4, 100));
  std::string jpeg_named_png = "\xFF\xD8\xFF\xE0 not really a jpeg";
  struct Case {
    std::filesystem::path map;
    std::string error;
  };
  const Case cases[] = {
      {maps_.path() / "missing.png", "无法打开深度图: No such file or directory (os error 2)"},
      {maps_.path(), "无法识别深度图格式: Is a directory (os error 21)"},
      {write_map("notes.txt", "hello"),
       "无法解码深度图: The file extension .txt was not recognized as an image format"},
      {write_map("noext", "hello"), "无法解码深度图: The image format could not be determined"},
      {write_map("photo.png", jpeg_named_png),
       "无法解码深度图: The image format Jpeg is not supported"},
      {write_map("empty.png", ""), "无法解码深度图: PNG: unexpected end of file"},
      {write_map("garbage.webp", "not a webp at all"),
       "无法解码深度图: WebP: invalid or corrupt data"},
      {write_map("half.png", png.substr(0, png.size() - 30)),
       "无法解码深度图: PNG: unexpected end of file"},
  };
  for (const Case& c : cases) {
    testing::CaptureOutput lines;
    auto result = run(c.map);
    ASSERT_FALSE(result) << c.map;
    EXPECT_EQ(result.error(), c.error);
    ASSERT_EQ(lines.out().size(), 2u) << c.map;
    EXPECT_EQ(lines.out()[1], "[depth_compute] 失败: " + c.error);
    EXPECT_FALSE(std::filesystem::exists(bin())) << c.map;
  }
}

// A map that breaks off half-way fails with the decoder's text. A grid large enough to run in
// bands has had its file opened when the decode began, and an unfinished file is left empty; a
// small grid's file is never opened, so an earlier one stays as it was.
TEST_F(DepthMeshCommand, AMapCutShortFailsAndLeavesTheFileByTheGridsSize) {
  const auto large = test::grey_image(600, 600, test::make_pattern(Pattern::relief, 600, 600, 12));
  const auto small = test::grey_image(60, 60, test::make_pattern(Pattern::relief, 60, 60, 13));
  const auto cut = [](const std::string& bytes) { return bytes.substr(0, bytes.size() * 3 / 5); };
  struct Case {
    const char* name;
    std::string whole;
    std::string error;
    bool emptied;
  };
  const Case cases[] = {
      {"large.png", test::encode_png(large), "无法解码深度图: PNG: unexpected end of file", true},
      {"large.webp", test::encode_webp_lossless(large), "", true},
      {"small.png", test::encode_png(small), "无法解码深度图: PNG: unexpected end of file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = cut(c.whole);
    std::string error = c.error;
    if (error.empty()) {
      const auto plain = image::decode(
          {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, image::Format::webp);
      ASSERT_FALSE(plain);
      error = "无法解码深度图: " + plain.error();
    }
    ASSERT_TRUE(run(write_map(std::string("whole_") + c.name, c.whole)));
    const std::string earlier = test::read_bytes(bin());
    testing::CaptureOutput lines;
    auto result = run(write_map(c.name, bytes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(lines.out().back(), "[depth_compute] 失败: " + error);
    EXPECT_EQ(test::read_bytes(bin()), c.emptied ? "" : earlier);
  }
  // Without an earlier file, a small grid's failure leaves none.
  std::filesystem::remove(bin());
  ASSERT_FALSE(run(write_map("small_again.png", cut(test::encode_png(small)))));
  EXPECT_FALSE(std::filesystem::exists(bin()));
}

TEST_F(DepthMeshCommand, HugeClaimedPictureFailsAtOnce) {
  const std::string head = test::png_claiming(40000, 40000);
  auto result = run(write_map("bomb.png", head));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "无法解码深度图: Memory limit exceeded: a 40000x40000 picture needs more than "
            "536870912 bytes");
}

TEST_F(DepthMeshCommand, OnlyRegularFilesAreReadAndNoMoreThanTheDecoderMayHold) {
  const auto fifo = maps_.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block the opening; /dev/zero never ends.
  auto pending =
      std::async(std::launch::async, [&] { return std::pair(run(fifo), run("/dev/zero")); });
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The blocked call cannot be abandoned: end the test program loudly.
    std::fputs("the command blocked on a FIFO or an endless file\n", stderr);
    std::_Exit(1);
  }
  auto [from_fifo, from_zero] = pending.get();
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "无法识别深度图格式: " + fifo.string() + " is not a regular file");
  ASSERT_FALSE(from_zero);
  EXPECT_EQ(from_zero.error(), "无法识别深度图格式: /dev/zero is not a regular file");

  // A regular file longer than the decoder's memory limit is refused before it is read (a sparse
  // file: it takes no disk space).
  const auto huge = write_map("huge.png", test::encode_png(test::filled_image(2, 2, 9)));
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(image::kDefaultMemoryLimit + 1)), 0);
  auto from_huge = run(huge);
  ASSERT_FALSE(from_huge);
  EXPECT_EQ(from_huge.error(),
            "无法解码深度图: Memory limit exceeded: the file is larger than 536870912 bytes");
}

TEST_F(DepthMeshCommand, SignatureWinsOverTheExtension) {
  const auto map = write_map("actually_png.webp", test::encode_png(test::filled_image(3, 3, 1)));
  EXPECT_TRUE(run(map));
}

TEST_F(DepthMeshCommand, WriteFailuresNameTheArrayAndLeaveWhatWasWritten) {
  auto map = write_map("map.png", test::encode_png(test::filled_image(8, 8, 100)));
  // The temporary folder is missing.
  auto missing = compute_depth_mesh({map.string(), 1024, 1, 7, 2},
                                    {temp_.path() / "gone", SteppingClock{}, nullptr});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "创建临时文件失败: No such file or directory (os error 2)");
  EXPECT_EQ(captured_.out().back(), "[depth_compute] 失败: " + missing.error());
  EXPECT_EQ(captured_.out().size(), 7u);  // the request, five steps, then the failure
  // The same for a grid that runs in bands, whose file is opened when the decode begins.
  const auto large = write_map("large_map.png", test::encode_png(test::filled_image(600, 600, 90)));
  testing::CaptureOutput lines;
  missing = compute_depth_mesh({large.string(), 1024, 1, 7, 2},
                               {temp_.path() / "gone", SteppingClock{}, nullptr});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "创建临时文件失败: No such file or directory (os error 2)");
  EXPECT_EQ(lines.out().size(), 7u);

  // Runs the command with the file allowed to grow to `bytes` only.
  const auto run_with_file_limit = [&](rlim_t bytes) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit old_limit{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto result = run(map);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);
    return result;
  };

  // The positions cannot be written whole: the file keeps what was written of them.
  auto positions = run_with_file_limit(100);
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error(), "写入 positions 失败: File too large (os error 27)");
  EXPECT_EQ(std::filesystem::file_size(bin()), 100u);

  // The file may grow only to the size of the positions: the depths fail and the positions stay.
  ASSERT_TRUE(run(map));  // an earlier complete file, truncated by the next call
  auto depths = run_with_file_limit(12 * 64);
  ASSERT_FALSE(depths);
  EXPECT_EQ(depths.error(), "写入 depths 失败: File too large (os error 27)");
  EXPECT_EQ(std::filesystem::file_size(bin()), 12u * 64);

  // The same for a mesh large enough to have its depths written while it is smoothed: the
  // positions' failure wins and the file keeps the positions' bytes, in either case.
  map = write_map("large.png", test::encode_png(test::filled_image(512, 512, 100)));
  const uint64_t positions_bytes = 12 * 512 * 512;
  for (const auto& [limit, error, size] :
       {std::tuple<rlim_t, std::string, uint64_t>{100, "写入 positions 失败", 100},
        {positions_bytes, "写入 depths 失败", positions_bytes},
        {positions_bytes + 4000, "写入 depths 失败", positions_bytes + 4000}}) {
    ASSERT_TRUE(run(map));
    auto failed = run_with_file_limit(limit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error + ": File too large (os error 27)");
    EXPECT_EQ(std::filesystem::file_size(bin()), size) << error;
  }
  ASSERT_TRUE(run(map));
  EXPECT_EQ(std::filesystem::file_size(bin()), 16 * 512 * 512);
}

// The temporary folder may be shared with other users: whatever stands there under the file's
// name other than a regular file of this user is refused at once and left as it was.
TEST_F(DepthMeshCommand, OnlyARegularFileOfThisUserIsWritten) {
  const auto map = write_map("map.png", test::encode_png(test::filled_image(8, 8, 100)));
  testing::TempDir elsewhere;
  const auto target = elsewhere / "notes.txt";
  test::write_bytes(target, "这份笔记不能被深度网格覆盖");
  const std::string refused =
      "创建临时文件失败: " + bin().string() + " is not a regular file of the current user";
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string error;
  };
  const Case cases[] = {
      {"a link to another file", [&] { std::filesystem::create_symlink(target, bin()); },
       "创建临时文件失败: Too many levels of symbolic links (os error 40)"},
      {"a dangling link", [&] { std::filesystem::create_symlink(elsewhere / "new.bin", bin()); },
       "创建临时文件失败: Too many levels of symbolic links (os error 40)"},
      {"a second name of another file", [&] { std::filesystem::create_hard_link(target, bin()); },
       refused},
      {"a folder", [&] { std::filesystem::create_directory(bin()); },
       "创建临时文件失败: Is a directory (os error 21)"},
      // Nobody reads it: opening it for writing must neither wait for a reader nor succeed.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(bin().c_str(), 0600), 0); },
       "创建临时文件失败: No such device or address (os error 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    auto call = std::async(std::launch::async, [&] { return run(map); });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call waits on what stands in the folder";
      // Let it go: a reader takes what it writes.
      const int reader = ::open(bin().c_str(), O_RDONLY);
      char sink[65536];
      while (call.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
             ::read(reader, sink, sizeof sink) > 0) {
      }
      ::close(reader);
    }
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(test::read_bytes(target), "这份笔记不能被深度网格覆盖");
    EXPECT_EQ(std::filesystem::exists(elsewhere / "new.bin"), false);
    std::filesystem::remove(bin());
  }

  // Another user's file (made only where the test may give a file away).
  if (::geteuid() == 0) {
    test::write_bytes(bin(), "他人的文件");
    ASSERT_EQ(::chown(bin().c_str(), 65534, 65534), 0);
    auto result = run(map);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), refused);
    EXPECT_EQ(test::read_bytes(bin()), "他人的文件");
  }
}

// ---- reply and line formats ------------------------------------------------------------------

// The same request again while the map and the mesh file are the ones that made it: the same
// reply and lines, the same file, no computation (the step clock is not read).
class RememberedMesh : public DepthMeshCommand {
 protected:
  DepthMeshEnvironment remembering() {
    return {temp_.path(),
            [this] {
              ++readings_;
              return clock_();
            },
            memory_};
  }
  Result<DepthMeshResult> ask(const DepthMeshArgs& args) {
    captured_.clear();
    return compute_depth_mesh(args, remembering());
  }
  // Replaces a file whole, as the downloads do (a new file renamed over the old one).
  void replace(const std::filesystem::path& path, const std::string& bytes) {
    write_map("replacement", bytes);
    std::filesystem::rename(maps_.path() / "replacement", path);
  }

  std::shared_ptr<MeshMemory> memory_ = std::make_shared<MeshMemory>();
  SteppingClock clock_;
  int readings_ = 0;
};

TEST_F(RememberedMesh, TheSameRequestIsAnsweredFromTheFileItMade) {
  const auto map = write_map(
      "风景-深度.png",
      test::encode_png(test::grey_image(24, 18, test::make_pattern(Pattern::relief, 24, 18, 4))));
  const DepthMeshArgs args{map.string(), 1024, 1, 7, 2};
  const auto first = ask(args);
  ASSERT_TRUE(first) << first.error();
  const auto lines = captured_.out();
  ASSERT_EQ(lines.size(), 8u);
  const auto bytes = test::read_bytes(bin());
  const int computed = readings_;
  for (int i = 0; i < 3; ++i) {
    const auto again = ask(args);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(to_json(*again), to_json(*first));
    EXPECT_EQ(captured_.out(), lines);
  }
  EXPECT_EQ(readings_, computed) << "the mesh was computed again";
  EXPECT_EQ(test::read_bytes(bin()), bytes);
}

TEST_F(RememberedMesh, AnyChangeOfRequestMapOrFileComputesAgain) {
  const auto relief =
      test::encode_png(test::grey_image(24, 18, test::make_pattern(Pattern::relief, 24, 18, 4)));
  const auto other = test::encode_png(test::filled_image(24, 18, 90));
  const auto map = maps_.path() / "map.png";
  struct Case {
    const char* name;
    std::function<void(DepthMeshArgs&)> request;
    std::function<void()> meanwhile;
  };
  const auto same = [](DepthMeshArgs&) {};
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"resolution", [](DepthMeshArgs& a) { a.mesh_resolution = 16; }, nothing},
      {"depth", [](DepthMeshArgs& a) { a.mesh_depth = 0.5f; }, nothing},
      {"radius", [](DepthMeshArgs& a) { a.expand_radius = 3; }, nothing},
      {"smoothing", [](DepthMeshArgs& a) { a.smooth_iterations = 1; }, nothing},
      {"map replaced", same, [&] { replace(map, other); }},
      {"mesh file overwritten", same,
       [&] {
         std::string bytes = test::read_bytes(bin());
         bytes[100] ^= 0x40;
         test::write_bytes(bin(), bytes);
       }},
      {"mesh file removed", same, [&] { std::filesystem::remove(bin()); }},
      {"another mesh made since", same,
       [&] {
         ASSERT_TRUE(ask({write_map("第二张.png", other).string(), 1024, 1, 7, 2}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_map("map.png", relief);
    DepthMeshArgs args{map.string(), 1024, 1, 7, 2};
    ASSERT_TRUE(ask(args));
    c.meanwhile();
    c.request(args);
    const int before = readings_;
    const auto answered = ask(args);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_GT(readings_, before) << "answered without computing";
    // The file is what a call without memory makes of the same request.
    const auto made = test::read_bytes(bin());
    ASSERT_TRUE(compute_depth_mesh(args, environment()));
    EXPECT_EQ(made, test::read_bytes(bin()));
  }
}

TEST(ReplyFormat, AspectIsTheShortestTextOfTheFloat) {
  const std::pair<float, const char*> cases[] = {
      {2.0f, "2"},
      {1.25f, "1.25"},
      {16.0f / 9.0f, "1.7777778"},
      {1.0f / 3.0f, "0.33333334"},
      {0.1f, "0.1"},
      {3.0f, "3"},
      {1e20f, "1e20"},
      {1.0f / 20000.0f, "5e-5"},
      {0.001f, "1e-3"},
      {0.0125f, "0.0125"},
      {1.0f / 300000.0f, "3.3333333e-6"},
      {2147483648.0f, "2147483648"},
      {1.0f / 2147483648.0f, "4.656613e-10"},
      {2048.0f / 3.0f, "682.6667"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_float(out, value);
    EXPECT_EQ(out, text);
    if (std::isfinite(value)) {
      EXPECT_EQ(std::stof(out), value) << text;
    }
  }
  DepthMeshResult result{"C:\\tmp\\\"quoted\"", 0.5f, 1, 2, 24, 8};
  EXPECT_EQ(to_json(result),
            "{\"bin_path\":\"C:\\\\tmp\\\\\\\"quoted\\\"\",\"image_aspect\":0.5,\"mesh_width\":1,"
            "\"mesh_height\":2,\"positions_byte_length\":24,\"depths_byte_length\":8}");
}

TEST(LineFormat, DurationsUseTheLargestWholeUnit) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0ns"},
      {120, "120ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {850'000, "850µs"},
      {999'999, "999.999µs"},
      {1'000'000, "1ms"},
      {12'500'000, "12.5ms"},
      {12'000'001, "12.000001ms"},
      {1'204'000'000, "1.204s"},
      {1'000'000'001, "1.000000001s"},
      {60'000'000'000, "60s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

// Sets an environment variable (or removes it, for nullptr) until the guard goes.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~EnvironmentValue() { set(saved_ ? saved_->c_str() : nullptr); }
  void set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(TempFolder, ComesFromTmpdirElseThePerUserRuntimeFolderElseSlashTmp) {
  testing::TempDir runtime;
  const std::string own = runtime.path().string();
  const std::string file = (runtime / "file").string();
  test::write_bytes(file, "");
  struct Case {
    const char* tmpdir;
    const char* runtime_dir;
    std::string expected;
  };
  const Case cases[] = {
      {"/var/tmp/zarivo", own.c_str(), "/var/tmp/zarivo"},
      {"", own.c_str(), own},
      {nullptr, own.c_str(), own},
      {nullptr, nullptr, "/tmp"},
      {nullptr, "", "/tmp"},
      {nullptr, "relative/run", "/tmp"},
      {nullptr, "/nonexistent/run/user", "/tmp"},
      {nullptr, file.c_str(), "/tmp"},  // not a folder
  };
  EnvironmentValue tmpdir("TMPDIR", nullptr);
  EnvironmentValue runtime_dir("XDG_RUNTIME_DIR", nullptr);
  for (const Case& c : cases) {
    tmpdir.set(c.tmpdir);
    runtime_dir.set(c.runtime_dir);
    EXPECT_EQ(default_temp_dir(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)") << " / "
                                              << (c.runtime_dir ? c.runtime_dir : "(unset)");
  }
  // A runtime folder of another user is not taken.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    runtime_dir.set(own.c_str());
    EXPECT_EQ(default_temp_dir(), "/tmp");
    ASSERT_EQ(::chown(own.c_str(), 0, 0), 0);
  }
}

}  // namespace
}  // namespace zarivo::depth

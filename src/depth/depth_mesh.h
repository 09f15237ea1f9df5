#pragma once
// The `compute_depth_mesh` command: depth map file in, "depth_mesh.bin" and its description out.
//
// The file holds the positions (x, y, z per vertex) and then the depths (one per vertex) as
// little-endian 32-bit floats, exactly 16 bytes per vertex and nothing else. Every step prints a
// "[depth_compute]" line with its duration on standard output. The mesh steps run in bands of
// rows while the map is still being decoded, so their durations overlap the decode's and each
// other's: each tells the time from the step's start in its first band to its end in its last.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/json_writer.h"

namespace zarivo::depth {

// The command's arguments, in the order of their keys.
struct DepthMeshArgs {
  std::string depth_path;          // "depthPath"
  uint32_t mesh_resolution = 0;    // "meshResolution"
  float mesh_depth = 0;            // "meshDepth"
  uint32_t expand_radius = 0;      // "expandRadius"
  uint32_t smooth_iterations = 0;  // "smoothIterations"
};

// The reply. The byte lengths are 64-bit so that they stay right for any grid the memory limit
// lets through; for every grid below 2^32 / 12 vertices they equal their 32-bit values.
struct DepthMeshResult {
  std::string bin_path;
  float image_aspect = 0;
  uint32_t mesh_width = 0;
  uint32_t mesh_height = 0;
  uint64_t positions_byte_length = 0;
  uint64_t depths_byte_length = 0;
};

// What made the mesh file last written: the request, the map file it read and the file as the
// call left it, with the reply and the step lines. The depth page asks again at every data
// change; a request that matches while the map and the file are still those files is answered
// from them, with the same reply and the same lines, without computing the mesh again.
class MeshMemory {
 public:
  // A file as its status and its bytes tell it.
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    uint64_t content = 0;  // a hash of the bytes
    bool operator==(const FileStamp&) const = default;
  };
  struct Made {
    DepthMeshArgs args;
    FileStamp map;
    FileStamp mesh;
    DepthMeshResult result;
    std::vector<std::string> lines;
  };

  // The mesh made for `args` when `mesh_file` is still the file it made from the same map.
  std::optional<Made> recall(const DepthMeshArgs& args, const std::filesystem::path& mesh_file);
  // A computation begins (the file is about to change): nothing is recalled until it is
  // remembered. Returns the computation's turn, for remember.
  uint64_t forget();
  // Keeps what the computation of `turn` made, unless another began since.
  void remember(uint64_t turn, Made made);

 private:
  std::mutex mutex_;
  uint64_t turn_ = 0;
  std::optional<Made> made_;
};

// What the command takes from its surroundings.
struct DepthMeshEnvironment {
  // The folder that receives "depth_mesh.bin".
  std::filesystem::path temp_dir;
  // The clock of the step timers (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  // What made the file there (none: every call computes).
  std::shared_ptr<MeshMemory> memory;
};

// The current user's temporary folder: $TMPDIR when set and not empty, else the per-user runtime
// folder $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user, else the shared
// /tmp. Whatever the folder, "depth_mesh.bin" is written only into a regular file of this user
// (or a new one); a link, a FIFO, a device or another user's file there fails the call at once.
std::filesystem::path default_temp_dir();

// The real temporary folder, the steady clock and the process's memory of the file.
DepthMeshEnvironment default_environment();

// Runs the command. On failure prints "[depth_compute] 失败: <text>" and returns the text.
Result<DepthMeshResult> compute_depth_mesh(const DepthMeshArgs& args,
                                           const DepthMeshEnvironment& environment);
Result<DepthMeshResult> compute_depth_mesh(const DepthMeshArgs& args);

// Writes the reply as a JSON object: bin_path, image_aspect, mesh_width, mesh_height,
// positions_byte_length, depths_byte_length.
void write_json(json::Writer& writer, const DepthMeshResult& result);
std::string to_json(const DepthMeshResult& result);

// The shortest decimal text that reads back as the same 32-bit float ("2" for two, "5e-5"; an
// exponent never has a "+" or leading zeros); null for a non-finite value.
void append_float(std::string& out, float value);

// A duration as the log lines show it: "1.204s", "12.5ms", "850µs", "120ns" (the largest unit
// that gives a whole part of at least 1, the rest of the nanoseconds as a fraction without
// trailing zeros).
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace zarivo::depth

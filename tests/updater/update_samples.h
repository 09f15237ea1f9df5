#pragma once
// What the updater tests publish and look for: release notes, package bytes, placed files.

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace zarivo::testing {

inline constexpr const char* kSampleNotes =
    "新版本 0.4.0：深度浮雕图层新增视差灵敏度调节，修复多显示器环境下新闻小组件位置错乱的问题；"
    "时间轴控制器按新闻故事分组，悬停提示更快出现。";

// `size` bytes of every value, the same on each call.
inline std::string sample_package(size_t size) {
  std::mt19937 random(20250301);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Every file and folder below `folder`, temporary ones included; none when it is missing.
inline std::vector<std::filesystem::path> files_below(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    found.push_back(it->path());
  }
  return found;
}

}  // namespace zarivo::testing

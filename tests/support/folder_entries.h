#pragma once
// The names in a folder, sorted: what a save left behind.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zarivo::testing {

inline std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zarivo::testing

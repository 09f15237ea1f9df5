#pragma once
// Which local files the asset scheme serves: the pictures inside the cache folder (pictures, icons
// and depth maps), and a few exact files (the depth mesh file in the temporary folder). A request
// names the file by its absolute path, percent-encoded as one URI component after the scheme's
// origin. What is served is a regular file of ours with no other name, as the mesh writer demands
// of what it writes: a hard link to a file elsewhere is refused.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo::host {

struct AssetScope {
  std::vector<std::filesystem::path> folders;  // the pictures inside, after links are resolved
  std::vector<std::filesystem::path> files;    // exactly these, never through a link
};

enum class AssetDecision { serve, refuse, missing };

struct AssetLookup {
  AssetDecision decision = AssetDecision::refuse;
  std::filesystem::path file;  // what to open, for `serve`
  bool picture = false;        // found in a folder: served only when its bytes are a picture
};

struct AssetBytes {
  AssetDecision decision = AssetDecision::refuse;
  std::string bytes;  // for `serve`
};

// The path of an asset request: `encoded` is the part after "asset://localhost/" (query and
// fragment removed), decoded once. Fails for a bad escape, a NUL, a relative path, or a path
// that still holds an escape after decoding (a second encoding).
Result<std::filesystem::path> decode_asset_path(std::string_view encoded);

// Whether `requested` (absolute, decoded) may be served: refused when it has a ".." component,
// or when it (after resolving links) lies outside the scope; missing when it lies inside but does
// not exist.
AssetLookup look_up_asset(const AssetScope& scope, const std::filesystem::path& requested);

// The bytes of a file that look_up_asset admitted, opened without following a link. Refused
// unless it is a regular file of the current user with one link (and, for a picture, begins like
// one); missing when it is gone.
AssetBytes read_asset(const AssetLookup& found);

}  // namespace zarivo::host

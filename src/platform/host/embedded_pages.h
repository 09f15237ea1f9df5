#pragma once
// The front end's build output compiled into the program: every file of frontend/dist as one
// Brotli stream, keyed by its path ("/index.html", "/assets/main-<hash>.js"). The table is written
// at build time by tools/embed_pages into a generated source file, with the default window icon.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarivo::host {

struct EmbeddedFile {
  std::string_view path;  // "/" followed by the file's path under dist, "/" separated
  const std::uint8_t* brotli = nullptr;
  std::size_t brotli_size = 0;
  std::size_t plain_size = 0;
};

struct EmbeddedPages {
  std::span<const EmbeddedFile> files;  // sorted by path
  // For each script, in the order of the paths: "'sha256-<Base64 digest>'" of its plain bytes.
  std::span<const std::string_view> script_hashes;
  // The default window icon (frontend/icons/32x32.rgba): 32 x 32 RGBA pixels, row by row.
  std::span<const std::uint8_t> window_icon_rgba;
};

// The table generated from frontend/dist (library zarivo_pages).
const EmbeddedPages& embedded_pages();

}  // namespace zarivo::host

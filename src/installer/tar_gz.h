#pragma once
// Unpacks an update package, a gzip-compressed tar archive, into a fresh folder, refusing whatever
// could reach outside it or is not plain content: an entry whose path is absolute or holds "..",
// a symbolic or hard link, a device, a named pipe, or any other kind of entry than a regular file
// or a folder. The compression is undone with zlib (its check sums checked to the stream's end),
// the archive read with libarchive, in every tar form it knows: v7, ustar, pax (with global
// headers), GNU (long names, old and pax sparse files) and Solaris extended headers. A sparse
// file is written with its real content, its holes as zeros.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo::installer {

struct UnpackLimits {
  uint64_t max_bytes = uint64_t{4} << 30;  // of the unpacked files together
  uint64_t max_entries = 100000;
};

struct UnpackSummary {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t bytes = 0;
};

// Unpacks `archive` into `into`, an existing empty folder of ours. Files keep their execute bit
// (0755, else 0644); folders are 0755; owners and times are not restored. On failure, what was
// unpacked so far stays in `into` for the caller to remove; the error names the entry.
Result<UnpackSummary> unpack_tar_gz(const std::filesystem::path& archive,
                                    const std::filesystem::path& into, UnpackLimits limits = {});

// The path an entry names, relative and without "." or empty parts ("a//./b/" -> "a/b"); empty
// for the archive's own top ("./"). Fails for an absolute path, a ".." part, a NUL or a part
// longer than 255 bytes.
Result<std::string> entry_path(std::string_view name);

}  // namespace zarivo::installer

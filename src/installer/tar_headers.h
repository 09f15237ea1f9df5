#pragma once
// What libarchive leaves aside in a tar archive's headers and the unpacker checks itself.

#include <string_view>

#include "common/result.h"

namespace zarivo::installer {

// Checks the extension headers that begin `headers` (an entry's bytes from its first header on)
// for a pax global header ('g') that changes the entries after it: one with a "path",
// "linkpath", "size" or "GNU.sparse.*" record. tar and Python's tarfile apply such records to
// every later entry, libarchive does not, so the archive would unpack differently by each: it
// is refused. Global headers of other records (a comment, as `git archive` writes, times or
// owners) pass.
Result<> check_global_headers(std::string_view headers);

}  // namespace zarivo::installer

#pragma once
// Serving the embedded pages: lookup by request path, decompression, content types.

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/host/embedded_pages.h"

namespace zarivo::host {

// The entry for a request path ("/", "/index.html?x=1#y"); "/" means "/index.html". Null when
// there is none.
const EmbeddedFile* find_page(const EmbeddedPages& pages, std::string_view request_path);

// The plain bytes of an entry.
Result<std::string> decompress_page(const EmbeddedFile& file);

// The content type for a file name by its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view file_name);

}  // namespace zarivo::host

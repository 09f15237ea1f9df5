/*
 * Finds embedded page files by request path, decompresses them to their recorded size and names
 * their content type by extension.
 */
#include "platform/host/page_source.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zarivo::host {

const EmbeddedFile* find_page(const EmbeddedPages& pages, std::string_view request_path) {
  // The query and fragment are cut at the first '?' or '#', so "/a.js?x#y" becomes "/a.js"; the
  // lookup then needs an exact, case-sensitive match on the path.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto found = std::ranges::find(pages.files, path, &EmbeddedFile::path);
  return found == pages.files.end() ? nullptr : &*found;
}

Result<std::string> decompress_page(const EmbeddedFile& file) {
  std::string plain(file.plain_size, '\0');
  size_t size = plain.size();
  // The buffer is sized to the recorded plain size, and the decoded length must equal it exactly:
  // a stream that decodes shorter fails the size check, and one that needs more room makes the
  // decoder fail.
  if (BrotliDecoderDecompress(file.brotli_size, file.brotli, &size,
                              reinterpret_cast<uint8_t*>(plain.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != plain.size()) {
    std::string text = "the embedded file ";
    text += file.path;
    text += " does not decompress";
    return fail(text);
  }
  return plain;
}

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  // The extension runs from the last dot and is lowercased, so "app.min.JS" gives ".js"; a name
  // without a dot is "application/octet-stream".
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(file_name.substr(dot));
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : types)
    if (suffix == extension) return type;
  return "application/octet-stream";
}

}  // namespace zarivo::host

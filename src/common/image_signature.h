#pragma once
// Recognises a picture file by its first bytes.

#include <filesystem>
#include <string_view>

namespace zarivo {

// True when the bytes begin like a WebP ("RIFF" .... "WEBP"), PNG (89 50 4E 47), JPEG (FF D8 FF)
// or GIF ("GIF8") file; anything shorter than 12 bytes is not a picture.
bool has_image_signature(std::string_view bytes);

// Checks the file at `path`; a file that cannot be read is not valid.
bool is_valid_image_file(const std::filesystem::path& path);

}  // namespace zarivo

#pragma once
// Whole-file reads and writes with the system's error texts.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo::files {

// The system's description of an errno value, as "<description> (os error <n>)".
std::string system_error_text(int error_number);

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes` to it, retrying partial and
// interrupted writes.
Result<> write_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `folder` and its parents unless something already stands at that path.
Result<> create_folder_if_missing(const std::filesystem::path& folder);

// Renames `from` to `to`, replacing `to`.
Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to `temporary`, then renames it over `path`, so that a reader sees either the
// old file or the whole new one; on failure the temporary file is removed. Both paths must lie
// in the same folder.
Result<> replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                      std::string_view bytes);

// Writes `bytes` to a fresh temporary file beside `path` (a unique name, so writers of the same
// path never share one), lets `check` look at the written file, then renames it over `path`. When
// writing, the check or the rename fails, the temporary file is removed and `path` is untouched.
// `check` answers an error text to refuse the file, or nothing to accept it.
Result<> replace_file_checked(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<Result<>(const std::filesystem::path& written)>& check = nullptr);

}  // namespace zarivo::files

#pragma once
// Whole-file reads and writes with the system's error texts.

#include <expected>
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

// Writes all of `bytes` to `fd` (a file, a pipe or a socket), retrying partial and interrupted
// writes; a socket whose peer has gone fails here instead of raising SIGPIPE.
Result<> write_all(int fd, std::string_view bytes);

// Writes a file's content to the descriptor it is given.
using FileWriter = std::function<Result<>(int fd)>;
// Looks at a written file before it replaces the old one: an error text refuses it.
using FileCheck = std::function<Result<>(const std::filesystem::path& written)>;

// The step of a replacement that failed: making, writing, flushing or checking the temporary
// file, or renaming it over the old one.
enum class ReplaceStep { write, rename };
struct ReplaceFailure {
  ReplaceStep step;
  std::string text;  // the system's text (or the check's)
};

// The one way to replace a file whole. `write` fills a fresh temporary file beside `path` (a
// unique name, so writers of the same path, in this process or another, never share one); the
// file is flushed to disk, `check` may look at it, and it is renamed over `path`. A reader sees
// either the old file or the whole new one. When writing, the check or the rename fails, the
// temporary file is removed and `path` is untouched. The new file gets `mode`.
std::expected<void, ReplaceFailure> replace_file_by_steps(const std::filesystem::path& path,
                                                          const FileWriter& write,
                                                          const FileCheck& check = nullptr,
                                                          unsigned mode = 0644);

// replace_file_by_steps for callers that need only the failure's text.
Result<> replace_file_with(const std::filesystem::path& path, const FileWriter& write,
                           const FileCheck& check = nullptr, unsigned mode = 0644);

// replace_file_with for content that is at hand whole.
Result<> replace_file(const std::filesystem::path& path, std::string_view bytes,
                      const FileCheck& check = nullptr, unsigned mode = 0644);

// Moves a file that must be kept out of the way: renames `path` to "<path>.<label>-<local time>"
// (with "-2", "-3", ... when that name is taken; nothing is ever replaced) and returns the new
// path.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view label);

}  // namespace zarivo::files

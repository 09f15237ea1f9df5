/*
 * Decides which local files the asset scheme may serve, and reads them. decode_asset_path turns
 * the request into an absolute path. look_up_asset checks that path against the scope's exact
 * files, then against its folders after resolving links, and gives serve, refuse or missing.
 * read_asset then opens only a file that was admitted, and checks it again on the open descriptor
 * before returning its bytes.
 */
#include "platform/host/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/image_signature.h"

namespace zarivo::host {

namespace fs = std::filesystem;

namespace {

// Gives 0–15 for a hex digit of either case, and -1 for anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool holds_escape(std::string_view text) {
  for (size_t i = 0; i + 2 < text.size(); ++i)
    if (text[i] == '%' && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) return true;
  return false;
}

// Whether `inner` lies inside `outer` (both lexically normal and absolute), component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
  // A path is inside only when every component of outer matches and inner has more components. So
  // /c/cache/a.png is inside /c/cache, but /c/cache itself and /c/cachex/a are not.
  auto [end_outer, end_inner] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end_outer == outer.end() && end_inner != inner.end();
}

}  // namespace

Result<fs::path> decode_asset_path(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    // An escape needs two more characters: a trailing "%4" fails. Each escape gives one byte;
    // "%2F" gives 2*16+15 = 47.
    if (i + 2 >= encoded.size()) return fail("the asset path has a broken escape");
    const int high = hex_value(encoded[i + 1]);
    const int low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return fail("the asset path has a broken escape");
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Rejects a decoded NUL, such as one from "%00", before it becomes a path.
  if (decoded.find('\0') != std::string::npos) return fail("the asset path holds a NUL");
  // The text is decoded only once, so "%252E" becomes "%2E" and is refused here.
  if (holds_escape(decoded)) return fail("the asset path is encoded twice");
  fs::path path(decoded);
  if (!path.is_absolute()) return fail("the asset path is not absolute");
  return path;
}

AssetLookup look_up_asset(const AssetScope& scope, const fs::path& requested) {
  // The ".." check runs on the path as requested, because lexically_normal would fold ".." away.
  if (std::ranges::any_of(requested, [](const fs::path& part) { return part == ".."; })) return {};
  const fs::path lexical = requested.lexically_normal();
  std::error_code error;

  for (const auto& file : scope.files) {
    // Exact files match by normalised text only. symlink_status does not follow a link, so a link
    // is not regular and is refused.
    if (lexical != file.lexically_normal()) continue;
    const auto status = fs::symlink_status(lexical, error);
    // A status error counts as missing, just like a file that is not found.
    if (error || status.type() == fs::file_type::not_found) return {AssetDecision::missing, {}};
    if (status.type() != fs::file_type::regular) return {};
    return {AssetDecision::serve, lexical};
  }

  for (const auto& folder : scope.folders) {
    // Both the folder and the request are resolved through links. A link in the folder that points
    // outside it then fails inside(). A folder that cannot be resolved is skipped.
    const fs::path root = fs::weakly_canonical(folder, error);
    if (error) continue;
    const fs::path real = fs::weakly_canonical(lexical, error);
    if (error || !inside(real, root)) continue;
    const auto status = fs::status(real, error);
    if (error || status.type() == fs::file_type::not_found) return {AssetDecision::missing, {}};
    if (status.type() != fs::file_type::regular) return {};
    return {AssetDecision::serve, real, true};
  }
  // A path that matches no file and no folder is refused by default.
  return {};
}

AssetBytes read_asset(const AssetLookup& found) {
  if (found.decision != AssetDecision::serve) return {found.decision, {}};
  // O_NOFOLLOW refuses a link swapped in after the lookup. O_NONBLOCK means opening a FIFO does
  // not wait.
  const int fd = ::open(found.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // ENOENT means missing. Any other failure, including the error for a refused link, means refuse.
  if (fd < 0) return {errno == ENOENT ? AssetDecision::missing : AssetDecision::refuse, {}};
  AssetBytes read{AssetDecision::refuse, {}};
  struct stat info {};
  // These checks run on the open descriptor, so they apply to the file that is read. A link count
  // of 1 rejects hard links.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      info.st_nlink == 1) {
    read.decision = AssetDecision::serve;
    read.bytes.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // A read error discards the bytes read so far and reports missing.
      if (got < 0) read = {AssetDecision::missing, {}};
      if (got <= 0) break;
      read.bytes.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  // A file found in a folder must also begin with a picture signature.
  if (read.decision == AssetDecision::serve && found.picture && !has_image_signature(read.bytes))
    return {AssetDecision::refuse, {}};
  return read;
}

}  // namespace zarivo::host

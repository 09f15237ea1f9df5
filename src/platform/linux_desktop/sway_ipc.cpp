/*
 * Speaks sway's i3-compatible IPC over its Unix socket to set the background of every output. A
 * message is the magic "i3-ipc", then the payload length and the message type as 32-bit integers
 * in host byte order, then the payload. run_sway_command sends one run-command message, reads the
 * fixed-size header and then the payload within one deadline, and parses the JSON list of
 * per-command results. SwayWallpaper first checks that the picture is readable and makes no query
 * of the current background.
 */
#include "platform/linux_desktop/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "common/files.h"
#include "platform/linux_desktop/local_socket.h"
#include "platform/linux_desktop/session_bus.h"

namespace zarivo::linux_desktop {

namespace {

constexpr std::string_view kMagic = "i3-ipc";

// memcpy copies the value in host byte order, which is the order this message format uses.
void append_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

// Precondition: `bytes` holds at least four bytes; sway_header passes only slices of a header
// already checked for length.
std::uint32_t read_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

// `text` as one single-quoted word of the word expansion sway gives a background's path, inside
// a double-quoted argument of sway's command line. sway keeps every backslash of an argument and
// only lets it stop a quote from ending the argument, so a double quote becomes `'\"'` (the word
// expansion's escaped quote between two single-quoted parts) and a single quote `'\''`.
std::string quoted_path(std::string_view text) {
  // For a'b"c the result is "'a'\''b'\"'c'": the outer double quotes make one sway argument, and
  // each special quote closes and reopens the single-quoted word.
  std::string out = "\"'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '"') {
      out += "'\\\"'";
    } else {
      out += c;
    }
  }
  out += "'\"";
  return out;
}

SetOutcome refused(const std::string& who, const std::string& why) {
  return {SetOutcome::Kind::refused, who + ": " + why};
}

// Reads exactly `size` bytes from `who` before the deadline.
std::expected<std::string, SetOutcome> read_exactly(int fd, std::size_t size, Deadline deadline,
                                                    const std::string& who) {
  std::string bytes;
  // recv on a stream may return fewer bytes than asked, so the loop runs until `size` bytes have
  // arrived; each pass polls only for the time still left.
  while (bytes.size() < size) {
    const auto left = milliseconds_left(deadline);
    if (!left) return std::unexpected(too_late(who));
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, *left);
    // A signal interrupting poll retries with a freshly computed timeout.
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::unexpected(refused(who, files::system_error_text(errno)));
    if (polled == 0) return std::unexpected(too_late(who));
    char buffer[4096];
    // Asking for no more than is still missing leaves later bytes, such as the payload after the
    // header, in the socket for the next read_exactly.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    // On this non-blocking socket, EAGAIN can follow a readiness report; the loop then polls
    // again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(refused(who, files::system_error_text(errno)));
    // A zero-byte read means sway closed the connection before the expected bytes came.
    if (n == 0) return std::unexpected(refused(who, "the connection closed before the reply"));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

class SwayWallpaper : public WallpaperSetter {
 public:
  explicit SwayWallpaper(std::filesystem::path socket) : socket_(std::move(socket)) {}

  // No query of sway's current background is made, so whether it holds the picture is reported as
  // unknown.
  std::optional<bool> holds(const std::filesystem::path&, WallpaperFill, Deadline) override {
    return std::nullopt;
  }

  SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill,
                  Deadline deadline) override {
    // sway answers success for a picture it cannot read (and shows its own grey): the picture
    // is checked here first.
    if (::access(picture.c_str(), R_OK) != 0) {
      return {SetOutcome::Kind::refused,
              "sway cannot show " + picture.string() + ": " + files::system_error_text(errno)};
    }
    return run_sway_command(socket_, sway_background_command(picture, fill), deadline);
  }

 private:
  std::filesystem::path socket_;
};

}  // namespace

std::string sway_message(std::uint32_t type, std::string_view payload) {
  std::string message(kMagic);
  append_u32(message, static_cast<std::uint32_t>(payload.size()));
  append_u32(message, type);
  message += payload;
  return message;
}

std::optional<SwayHeader> sway_header(std::string_view bytes) {
  // The header has to be complete and begin with the magic; the length is read from bytes 6–9 and
  // the type from bytes 10–13.
  if (bytes.size() < kSwayHeaderSize || !bytes.starts_with(kMagic)) return std::nullopt;
  return SwayHeader{read_u32(bytes.substr(6, 4)), read_u32(bytes.substr(10, 4))};
}

// span has no sway mode of its own and falls through to "fill", as does any value outside the
// listed cases.
std::string_view sway_background_mode(WallpaperFill fill) {
  switch (fill) {
    case WallpaperFill::center:
      return "center";
    case WallpaperFill::fit:
      return "fit";
    case WallpaperFill::stretch:
      return "stretch";
    case WallpaperFill::tile:
      return "tile";
    case WallpaperFill::span:
    case WallpaperFill::fill:
      break;
  }
  return "fill";
}

std::string sway_background_command(const std::filesystem::path& picture, WallpaperFill fill) {
  // For /w/a.png in fit this gives: output * bg "'/w/a.png'" fit; the * addresses every output.
  return "output * bg " + quoted_path(picture.string()) + " " +
         std::string(sway_background_mode(fill));
}

Result<> sway_command_outcome(std::string_view reply) {
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  // Parsing without exceptions marks bad JSON as discarded; an empty list also fails, and only the
  // first 200 bytes of the reply are quoted.
  if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) {
    return fail("sway's reply is not a list of results: " + std::string(reply.substr(0, 200)));
  }
  // Every result must be an object whose "success" is the boolean true; the first one that is not
  // ends the check and reports its "error" string, if it has one.
  for (const auto& result : parsed) {
    const auto success = result.is_object() ? result.find("success") : result.end();
    if (success != result.end() && success->is_boolean() && success->get<bool>()) continue;
    const auto error = result.is_object() ? result.find("error") : result.end();
    return fail(error != result.end() && error->is_string() ? error->get<std::string>()
                                                            : "sway refused the command");
  }
  return {};
}

SetOutcome run_sway_command(const std::filesystem::path& socket, const std::string& command,
                            Deadline deadline) {
  const std::string who = "sway at " + socket.string();
  auto connected = connect_local_socket(socket);
  if (!connected) {
    // A Unix socket connects at once or not at all (a full backlog is no answer).
    return {connected.error() == EAGAIN ? SetOutcome::Kind::refused : SetOutcome::Kind::unavailable,
            who + ": " + files::system_error_text(connected.error())};
  }
  const FileDescriptor fd = std::move(*connected);
  // The message fits the socket's buffer: a write that would wait is a failure.
  if (auto sent = files::write_all(fd.get(), sway_message(kSwayRunCommand, command)); !sent) {
    return refused(who, sent.error());
  }
  // The header and the payload share one deadline, so a slow header leaves less time for the
  // payload.
  auto header_bytes = read_exactly(fd.get(), kSwayHeaderSize, deadline, who);
  if (!header_bytes) return header_bytes.error();
  const auto header = sway_header(*header_bytes);
  // A reply of another type is not this command's answer, and kSwayReplyLimit bounds how many
  // payload bytes read_exactly will wait for and store.
  if (!header || header->type != kSwayRunCommand || header->length > kSwayReplyLimit) {
    return refused(who, "the reply is not one to a command");
  }
  auto payload = read_exactly(fd.get(), header->length, deadline, who);
  if (!payload) return payload.error();
  if (auto outcome = sway_command_outcome(*payload); !outcome) {
    return {SetOutcome::Kind::refused, who + " refused \"" + command + "\": " + outcome.error()};
  }
  return {};
}

// Only the socket path is kept; each show opens a new connection.
std::unique_ptr<WallpaperSetter> make_sway_setter(std::filesystem::path socket) {
  return std::make_unique<SwayWallpaper>(std::move(socket));
}

}  // namespace zarivo::linux_desktop

#include "common/image_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarivo {

bool has_image_signature(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  if (bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return true;
  if (bytes.starts_with("\x89PNG")) return true;
  if (bytes.starts_with("\xFF\xD8\xFF")) return true;
  return bytes.starts_with("GIF8");
}

bool is_valid_image_file(const std::filesystem::path& path) {
  // The signature lies in the first 12 bytes; the rest of the file cannot change the answer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[12];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return has_image_signature(std::string_view(head, got));
}

}  // namespace zarivo

#include "platform/host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace zarivo::host {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRequest = 1 << 20;
constexpr auto kHandOverLimit = std::chrono::seconds(30);
constexpr int kReadLimitMs = 5000;

std::string system_error(std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errno);
  return text;
}

// Creates the folder 0700, or accepts an existing one only when it is a real folder of ours that
// nobody else can enter.
Result<> private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(system_error("cannot create " + folder.string()));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return fail(system_error("cannot read " + folder.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
    return fail("the single-instance folder " + folder.string() + " is not private to this user");
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    return fail("the single-instance socket path is too long: " + path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Reads until the peer closes its side, at most kMaxRequest bytes and kReadLimitMs per wait.
std::optional<std::string> read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kReadLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return data;
    data.append(buffer, static_cast<size_t>(got));
    if (data.size() > kMaxRequest) return std::nullopt;
  }
}

// Hands `mine` over; true once the running instance confirmed it.
bool hand_over(const sockaddr_un& address, const StartRequest& mine) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool done = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              peer_is_us(fd) && write_all(fd, encode_start_request(mine)) &&
              ::shutdown(fd, SHUT_WR) == 0;
  if (done) {
    const auto answer = read_all(fd);
    done = answer && *answer == "ok";
  }
  ::close(fd);
  return done;
}

Result<int> listen_on(const sockaddr_un& address) {
  ::unlink(address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(system_error("cannot open the single-instance socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    auto error = system_error("cannot listen on the single-instance socket");
    ::close(fd);
    return fail(error);
  }
  return fd;
}

}  // namespace

fs::path instance_folder(std::string_view key) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return fs::path(runtime) / key;
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  return temp / (std::string(key) + "-" + std::to_string(::getuid()));
}

InstanceGuard::~InstanceGuard() {
  if (listener_ >= 0) ::close(listener_);
  if (lock_ >= 0) ::close(lock_);
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(const fs::path& folder,
                                                              const StartRequest& mine) {
  if (auto made = private_folder(folder); !made) return fail(made.error());
  const auto address = socket_address(folder / "instance.sock");
  if (!address) return fail(address.error());
  const fs::path lock_path = folder / "instance.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return fail(system_error("cannot open " + lock_path.string()));

  const auto limit = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_on(*address);
      if (!listener) {
        ::close(lock);
        return fail(listener.error());
      }
      return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock, *listener));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      auto error = system_error("cannot lock " + lock_path.string());
      ::close(lock);
      return fail(error);
    }
    // The running instance may still be starting (its socket not yet open): try again.
    if (hand_over(*address, mine)) {
      ::close(lock);
      return std::unique_ptr<InstanceGuard>();
    }
    if (std::chrono::steady_clock::now() > limit) {
      ::close(lock);
      return fail("the running instance does not answer on " + folder.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<StartRequest> InstanceGuard::accept_one() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<StartRequest> request;
  if (peer_is_us(fd)) {
    if (const auto text = read_all(fd)) request = decode_start_request(*text);
    if (request) write_all(fd, "ok");
  }
  ::close(fd);
  return request;
}

std::string encode_start_request(const StartRequest& request) {
  return nlohmann::json{{"arguments", request.arguments}, {"cwd", request.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<StartRequest> decode_start_request(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto arguments = value.find("arguments");
  const auto cwd = value.find("cwd");
  if (arguments == value.end() || !arguments->is_array() || cwd == value.end() || !cwd->is_string())
    return std::nullopt;
  StartRequest request;
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return std::nullopt;
    request.arguments.push_back(argument.get<std::string>());
  }
  request.cwd = cwd->get<std::string>();
  return request;
}

}  // namespace zarivo::host

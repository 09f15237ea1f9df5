#include "platform/host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.h"

namespace zarivo::host {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errno);
  return text;
}

// Creates the folder 0700, or accepts an existing one only when it is a real folder of ours that
// nobody else can enter.
// Missing parents (a cache folder not made yet) are made first, with the usual modes.
Result<> private_folder(const fs::path& folder) {
  if (folder.empty())
    return fail("no folder for the single-instance guard: neither XDG_RUNTIME_DIR nor HOME is set");
  int made = ::mkdir(folder.c_str(), 0700);
  if (made != 0 && errno == ENOENT) {
    std::error_code ignored;
    fs::create_directories(folder.parent_path(), ignored);
    made = ::mkdir(folder.c_str(), 0700);
  }
  if (made != 0 && errno != EEXIST) return fail(system_error("cannot create " + folder.string()));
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

// The running instance's answers to a hand-over.
constexpr std::string_view kTaken = "ok";
constexpr std::string_view kRefused = "refused";

// Waits until `fd` has one of `events` (or an error, or a hang-up); false once `deadline` passed.
bool wait_until_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, events, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads until the peer closes its side: at most `limit` bytes, all before `deadline`.
std::optional<std::string> read_all(int fd, size_t limit, Clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  for (;;) {
    if (!wait_until_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A peer that hung up without reading all we sent resets the connection after its answer.
    if (got < 0) return errno == ECONNRESET ? std::optional(data) : std::nullopt;
    if (got == 0) return data;
    data.append(buffer, static_cast<size_t>(got));
    if (data.size() > limit) return std::nullopt;
  }
}

// Connects without blocking: a listener that takes no connections (its backlog full, or it is
// stopped) is given up at `deadline`.
bool connect_before(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;  // EAGAIN: the backlog is full
  if (!wait_until_ready(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Sends `data` without blocking, before `deadline`. Stops early, as sent, when the peer answers
// or hangs up meanwhile: its answer says what became of the hand-over.
bool send_before(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!wait_until_ready(fd, POLLOUT | POLLIN, deadline)) return false;
    pollfd answered{fd, POLLIN, 0};
    if (::poll(&answered, 1, 0) == 1) return true;
  }
  return true;
}

enum class HandOverAnswer { taken, refused, none };

// Hands `request` over, connection, sending and answer all before `deadline`.
HandOverAnswer hand_over(const sockaddr_un& address, std::string_view request,
                         Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return HandOverAnswer::none;
  std::optional<std::string> answer;
  if (connect_before(fd, address, deadline) && peer_is_us(fd) &&
      send_before(fd, request, deadline)) {
    ::shutdown(fd, SHUT_WR);
    answer = read_all(fd, 16, deadline);
  }
  ::close(fd);
  if (answer == kTaken) return HandOverAnswer::taken;
  if (answer == kRefused) return HandOverAnswer::refused;
  return HandOverAnswer::none;
}

Result<int> listen_on(const sockaddr_un& address) {
  ::unlink(address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(system_error("cannot open the single-instance socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    auto error = system_error("cannot listen on the single-instance socket");
    ::close(fd);
    return fail(error);
  }
  return fd;
}

// The guard this process holds, for a successor to inherit.
std::mutex held_mutex;
InstanceGuard* held_guard = nullptr;
int held_lock = -1;
int held_listener = -1;

// True when `lock` is the guard's lock file in `folder`, locked by this process's description,
// and `listener` a socket listening on `socket_path`.
bool is_guard(int lock, int listener, const fs::path& folder, std::string_view socket_path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(lock, &held) != 0 || !S_ISREG(held.st_mode) ||
      ::lstat((folder / "instance.lock").c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino || ::flock(lock, LOCK_EX | LOCK_NB) != 0)
    return false;
  int listening = 0;
  socklen_t size = sizeof listening;
  sockaddr_un bound{};
  socklen_t bound_size = sizeof bound;
  return ::getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening == 1 &&
         ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0 &&
         bound.sun_family == AF_UNIX && std::string_view(bound.sun_path) == socket_path;
}

}  // namespace

InstanceGuard::InstanceGuard(int lock, int listener) : lock_(lock), listener_(listener) {
  std::lock_guard held(held_mutex);
  held_guard = this;
  held_lock = lock;
  held_listener = listener;
}

std::unique_ptr<InstanceGuard> InstanceGuard::take_over(const fs::path& folder,
                                                        std::string_view socket_path,
                                                        InheritedGuard inherited) {
  const auto [lock, listener] = inherited;
  if (lock < 3 || listener < 3 || lock == listener) return nullptr;
  if (!is_guard(lock, listener, folder, socket_path)) {
    ::close(lock);
    ::close(listener);
    return nullptr;
  }
  for (const int fd : {lock, listener}) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock, listener));
}

std::optional<InheritedGuard> let_go_for_successor() {
  std::lock_guard held(held_mutex);
  if (!held_guard) return std::nullopt;
  held_guard->pause();
  return InheritedGuard{held_lock, held_listener};
}

void take_back_from_successor() {
  std::lock_guard held(held_mutex);
  if (!held_guard) return;
  if (auto resumed = held_guard->resume(); !resumed)
    std::fprintf(stderr, "the single-instance guard cannot read hand-overs again: %s\n",
                 resumed.error().c_str());
}

fs::path instance_folder(std::string_view key) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / key;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache && fs::path(cache).is_absolute()) return fs::path(cache) / key;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry ? entry->pw_dir : nullptr;
  }
  if (!home || !*home || !fs::path(home).is_absolute()) return {};
  return fs::path(home) / ".cache" / key;
}

InstanceGuard::~InstanceGuard() {
  {
    std::lock_guard held(held_mutex);
    if (held_guard == this) held_guard = nullptr;
  }
  stop_reader();
  for (const int fd : {listener_, lock_})
    if (fd >= 0) ::close(fd);
}

void InstanceGuard::stop_reader() {
  if (reader_.joinable()) {
    const char stop = 0;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

Result<> InstanceGuard::start_reader() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(system_error("cannot read the hand-overs"));
  try {
    reader_ = std::thread([this] { read_hand_overs(); });
  } catch (const std::system_error& error) {
    stop_reader();
    return fail(std::string("cannot read the hand-overs: ") + error.what());
  }
  return {};
}

void InstanceGuard::pause() { stop_reader(); }

Result<> InstanceGuard::resume() {
  if (reader_.joinable() || !deliver_) return {};
  return start_reader();
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(
    const fs::path& folder, const StartRequest& mine, std::chrono::milliseconds answer_limit,
    std::optional<InheritedGuard> inherited) {
  if (auto made = private_folder(folder); !made) return fail(made.error());
  const auto address = socket_address(folder / "instance.sock");
  if (!address) return fail(address.error());
  if (inherited) {
    if (auto taken = take_over(folder, address->sun_path, *inherited)) return taken;
  }
  const fs::path lock_path = folder / "instance.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return fail(system_error("cannot open " + lock_path.string()));

  const auto limit = Clock::now() + answer_limit;
  const std::string request = encode_start_request(mine);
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
    // One connection for the whole limit: a request sent twice could be carried out twice. The
    // call ends early only when no connection was made (the instance is still starting, or its
    // queue is full) or the instance closed it without an answer (it dropped the request, say
    // while it hands over to a new version): then it is tried again.
    const auto answer = hand_over(*address, request, limit);
    if (answer == HandOverAnswer::taken) {
      ::close(lock);
      return std::unique_ptr<InstanceGuard>();
    }
    if (answer == HandOverAnswer::refused) {
      ::close(lock);
      return fail("the running instance refuses the hand-over on " + folder.string());
    }
    if (Clock::now() >= limit) {
      ::close(lock);
      return fail("the running instance does not answer on " + folder.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<> InstanceGuard::serve(std::function<void(StartRequest)> deliver, HandOverLimits limits) {
  if (deliver_) return fail("the hand-overs are already read");
  deliver_ = std::move(deliver);
  limits_ = limits;
  return start_reader();
}

namespace {

struct HandOver {
  int fd = -1;
  std::string data;
  Clock::time_point deadline;
};

enum class Progress { reading, done, too_large, dropped };

// Takes what the peer has sent so far; done once it closed its side.
Progress read_some(HandOver& connection, size_t max_bytes) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::reading : Progress::dropped;
    if (got == 0) return Progress::done;
    connection.data.append(buffer, static_cast<size_t>(got));
    if (connection.data.size() > max_bytes) return Progress::too_large;
  }
}

int wait_time_ms(const std::vector<HandOver>& open) {
  if (open.empty()) return -1;
  const auto first = std::ranges::min(open, {}, &HandOver::deadline).deadline;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

void InstanceGuard::read_hand_overs() {
  const HandOverLimits limits = limits_;
  std::vector<HandOver> open;
  for (;;) {
    std::vector<pollfd> waits{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& connection : open) waits.push_back({connection.fd, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), wait_time_ms(open)) < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) break;

    std::vector<HandOver> still;
    const auto now = Clock::now();
    for (size_t i = 0; i < open.size(); ++i) {
      HandOver& connection = open[i];
      Progress progress = Progress::reading;
      if (waits[i + 2].revents != 0) progress = read_some(connection, limits.max_bytes);
      if (progress == Progress::reading && now >= connection.deadline) progress = Progress::dropped;
      if (progress == Progress::reading) {
        still.push_back(std::move(connection));
        continue;
      }
      std::optional<StartRequest> request;
      if (progress == Progress::done) request = decode_start_request(connection.data);
      // A peer that sent all it had, or more than is taken, is told at once: it need not try again.
      // A start is carried out only when its "ok" could be written: a peer that gave up (it was
      // told the instance does not answer) never learns of it, so it must not happen.
      bool taken = false;
      if (request)
        taken = files::write_all(connection.fd, kTaken).has_value();
      else if (progress != Progress::dropped)
        (void)files::write_all(connection.fd, kRefused);
      ::close(connection.fd);
      if (taken) deliver_(std::move(*request));
    }
    open = std::move(still);

    if ((waits[1].revents & POLLIN) == 0) continue;
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) break;
      if (!peer_is_us(fd) || open.size() >= limits.max_connections) {
        ::close(fd);
        continue;
      }
      open.push_back({fd, {}, Clock::now() + limits.deadline});
    }
  }
  for (const auto& connection : open) ::close(connection.fd);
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

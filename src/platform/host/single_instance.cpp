#include "platform/host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
#include <utility>

#include "common/file_descriptor.h"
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
// A start's answer to "ok", on the channel it sent with its request.
constexpr std::string_view kAcknowledged = "ack";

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

// Sends `data` without blocking, before `deadline`, with the descriptor `passed` (if any). Stops
// early, as sent, when the peer answers or hangs up meanwhile: its answer says what became of the
// hand-over.
bool send_before(int fd, std::string_view data, int passed, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t sent = send_with_descriptor(fd, data, passed);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      passed = -1;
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

// Hands `request` over, connection, sending and answer all before `deadline`. The request goes
// with one end of a channel of its own, on which a taken start acknowledges its "ok" at once: the
// instance carries it out only then, so a start that gave up before its answer came is not. An
// instance that waits for no acknowledgement drops the channel unread, and the acknowledgement
// goes nowhere.
HandOverAnswer hand_over(const sockaddr_un& address, std::string_view request,
                         Clock::time_point deadline) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
    return HandOverAnswer::none;
  const FileDescriptor acknowledgement(ends[0]);
  FileDescriptor passed(ends[1]);
  const FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) return HandOverAnswer::none;
  const int fd = connection.get();
  std::optional<std::string> answer;
  if (connect_before(fd, address, deadline) && peer_is_us(fd) &&
      send_before(fd, request, passed.get(), deadline)) {
    passed.reset();
    ::shutdown(fd, SHUT_WR);
    answer = read_all(fd, 16, deadline);
  }
  if (answer == kTaken) {
    (void)::send(acknowledgement.get(), kAcknowledged.data(), kAcknowledged.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    return HandOverAnswer::taken;
  }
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
  StartRequest acknowledged = mine;
  acknowledged.acknowledges = true;
  const std::string request = encode_start_request(acknowledged);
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

// A later start's hand-over: its connection while its request is read, then, for a start that
// acknowledges its "ok", the channel it sent with the request.
struct HandOver {
  FileDescriptor connection;
  FileDescriptor channel;
  std::string data;
  Clock::time_point deadline;
  std::optional<StartRequest> answered;  // told "ok", waiting for the acknowledgement
  int awaited() const { return answered ? channel.get() : connection.get(); }
};

enum class Progress { reading, done, too_large, dropped };

// Keeps the first descriptor passed in `message` in `kept`, when it holds none yet, and closes the
// others.
void keep_passed(msghdr& message, FileDescriptor& kept) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + k * sizeof(int), sizeof fd);
      if (!kept)
        kept.reset(fd);
      else
        ::close(fd);
    }
  }
}

// Takes what the peer has sent so far on `fd` into `data`, and a descriptor sent with it into
// `passed` when given (else the kernel drops it); done once the peer closed its side.
Progress read_some(int fd, std::string& data, size_t max_bytes, FileDescriptor* passed) {
  char buffer[4096];
  for (;;) {
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (passed) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
    }
    const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::reading : Progress::dropped;
    if (passed) keep_passed(message, *passed);
    if (got == 0) return Progress::done;
    data.append(buffer, static_cast<size_t>(got));
    if (data.size() > max_bytes) return Progress::too_large;
  }
}

// Reads on at a request; once it is whole it is answered. A start that does not acknowledge is
// carried out once its "ok" could be written (a request whose answer cannot be written is
// dropped); one that does waits for its acknowledgement. Answers the request to carry out now.
std::optional<StartRequest> read_request(HandOver& hand_over, bool ready, Clock::time_point now,
                                         size_t max_bytes) {
  Progress progress = Progress::reading;
  if (ready)
    progress = read_some(hand_over.connection.get(), hand_over.data, max_bytes, &hand_over.channel);
  if (progress == Progress::reading && now >= hand_over.deadline) progress = Progress::dropped;
  if (progress == Progress::reading) return std::nullopt;
  std::optional<StartRequest> request;
  if (progress == Progress::done) request = decode_start_request(hand_over.data);
  // A request that promises an acknowledgement without the channel for it is broken.
  if (request && request->acknowledges && !hand_over.channel) request.reset();
  // A peer that sent all it had, or more than is taken, is told at once: it need not try again.
  bool taken = false;
  if (request)
    taken = files::write_all(hand_over.connection.get(), kTaken).has_value();
  else if (progress != Progress::dropped)
    (void)files::write_all(hand_over.connection.get(), kRefused);
  hand_over.connection.reset();
  hand_over.data.clear();
  if (taken && request->acknowledges) {
    hand_over.answered = std::move(request);
    return std::nullopt;
  }
  hand_over.channel.reset();
  if (!taken) return std::nullopt;
  return request;
}

// A start told "ok" is carried out once it acknowledged that, within its connection's deadline:
// a start that gave up before the answer reached it (it was told that the instance does not
// answer) never does.
std::optional<StartRequest> read_acknowledgement(HandOver& hand_over, bool ready,
                                                 Clock::time_point now) {
  Progress progress = Progress::reading;
  if (ready)
    progress = read_some(hand_over.channel.get(), hand_over.data, kAcknowledged.size(), nullptr);
  const bool acknowledged = hand_over.data == kAcknowledged && progress != Progress::too_large;
  if (!acknowledged && progress == Progress::reading && now < hand_over.deadline)
    return std::nullopt;
  hand_over.channel.reset();
  if (!acknowledged) return std::nullopt;
  return std::exchange(hand_over.answered, std::nullopt);
}

int wait_time_ms(const std::vector<HandOver>& open) {
  if (open.empty()) return -1;
  const auto first = std::ranges::min_element(open, {}, &HandOver::deadline)->deadline;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

void InstanceGuard::read_hand_overs() {
  const HandOverLimits limits = limits_;
  std::vector<HandOver> open;
  bool stopping = false;
  while (!stopping || !open.empty()) {
    // Once told to stop, only acknowledgements are awaited.
    std::vector<pollfd> waits{{stopping ? -1 : wake_[0], POLLIN, 0},
                              {stopping ? -1 : listener_, POLLIN, 0}};
    for (const auto& hand_over : open) waits.push_back({hand_over.awaited(), POLLIN, 0});
    if (::poll(waits.data(), waits.size(), wait_time_ms(open)) < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) {
      // Requests not answered yet are closed unanswered: their starts connect again. Starts
      // told "ok" may still acknowledge it, within their deadlines.
      stopping = true;
      std::erase_if(open, [](const HandOver& hand_over) { return !hand_over.answered; });
      continue;
    }

    std::vector<HandOver> still;
    const auto now = Clock::now();
    for (size_t i = 0; i < open.size(); ++i) {
      HandOver& hand_over = open[i];
      const bool ready = waits[i + 2].revents != 0;
      auto request = hand_over.answered ? read_acknowledgement(hand_over, ready, now)
                                        : read_request(hand_over, ready, now, limits.max_bytes);
      if (request) deliver_(std::move(*request));
      if (hand_over.awaited() >= 0) still.push_back(std::move(hand_over));
    }
    open = std::move(still);

    if ((waits[1].revents & POLLIN) == 0) continue;
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) break;
      FileDescriptor connection(fd);
      if (!peer_is_us(fd) || open.size() >= limits.max_connections) continue;
      open.push_back({std::move(connection), {}, {}, Clock::now() + limits.deadline, {}});
    }
  }
}

ssize_t send_with_descriptor(int fd, std::string_view data, int passed) {
  constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
  if (passed < 0) return ::send(fd, data.data(), data.size(), kFlags);
  iovec part{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  return ::sendmsg(fd, &message, kFlags);
}

std::string encode_start_request(const StartRequest& request) {
  nlohmann::json value{{"arguments", request.arguments}, {"cwd", request.cwd}};
  if (request.acknowledges) value["acknowledges"] = true;
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<StartRequest> decode_start_request(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto arguments = value.find("arguments");
  const auto cwd = value.find("cwd");
  const auto acknowledges = value.find("acknowledges");
  if (arguments == value.end() || !arguments->is_array() || cwd == value.end() ||
      !cwd->is_string() || (acknowledges != value.end() && !acknowledges->is_boolean()))
    return std::nullopt;
  StartRequest request;
  request.acknowledges = acknowledges != value.end() && acknowledges->get<bool>();
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return std::nullopt;
    request.arguments.push_back(argument.get<std::string>());
  }
  request.cwd = cwd->get<std::string>();
  return request;
}

}  // namespace zarivo::host

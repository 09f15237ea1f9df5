#pragma once
// The single-instance guard without a session bus: a private folder (0700) holds a lock file and
// a Unix socket. The first start holds an flock on the lock file for its whole life (the kernel
// drops it when the process ends, even by kill -9) and listens on the socket; a later start finds
// the lock taken, connects, hands over its arguments and working directory, and ends.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace zarivo::host {

struct StartRequest {
  std::vector<std::string> arguments;
  std::string cwd;
  // Sent by a start that acknowledges the instance's "ok" (on a channel passed with the request);
  // a start that does not is carried out as soon as its "ok" is written.
  bool acknowledges = false;
};

// $XDG_RUNTIME_DIR/<key> when XDG_RUNTIME_DIR is set, else <key> in the user's own cache folder
// ($XDG_CACHE_HOME, else ~/.cache), which no other user can create first. Empty when neither is
// known.
std::filesystem::path instance_folder(std::string_view key);

// How long a later start waits for the running instance to take its hand-over.
inline constexpr std::chrono::milliseconds kHandOverLimit{30000};

// What one connection to the running instance may cost it.
struct HandOverLimits {
  std::chrono::milliseconds deadline{2000};  // from its accept to the end of its request
  size_t max_bytes = size_t{256} << 10;
  size_t max_connections = 16;  // open at once; more are closed at once
};

// The descriptors of a guard handed to a new version of the program by the one it replaces.
struct InheritedGuard {
  int lock = -1;
  int listener = -1;
};

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // The first start gets the guard; a later one hands `mine` to the running instance and gets
  // null once the instance's "ok" reached it within `answer_limit` and it acknowledged that.
  // Fails when the folder is not private to the user or the running instance does not answer
  // within `answer_limit`. A later start keeps one connection for the whole limit; it
  // connects again only when the instance closed it unanswered (so the request was dropped) or
  // took no connection. A new version that the holder started in its place takes the holder's
  // lock and socket over (`inherited`, see let_go_for_successor) and gets the guard.
  static Result<std::unique_ptr<InstanceGuard>> acquire(
      const std::filesystem::path& folder, const StartRequest& mine,
      std::chrono::milliseconds answer_limit = kHandOverLimit,
      std::optional<InheritedGuard> inherited = std::nullopt);

  // Reads the hand-overs of later starts on a thread of its own, every connection without
  // blocking and within `limits`, and calls `deliver` on that thread with each well-formed
  // request once its "ok" was written (a request whose answer cannot be written is dropped) and,
  // from a start that acknowledges, its acknowledgement came within the connection's deadline
  // (else it is dropped too). The thread ends with the guard.
  Result<> serve(std::function<void(StartRequest)> deliver, HandOverLimits limits = {});

  // Stops reading hand-overs: the reader ends, closing the connections it was reading unanswered
  // (their starts connect again); new ones wait in the socket's queue. Starts already told "ok"
  // may still acknowledge it first, each within its connection's deadline. `resume` reads again.
  void pause();
  Result<> resume();

 private:
  InstanceGuard(int lock, int listener);
  static std::unique_ptr<InstanceGuard> take_over(const std::filesystem::path& folder,
                                                  std::string_view socket_path,
                                                  InheritedGuard inherited);
  Result<> start_reader();
  void stop_reader();
  void read_hand_overs();

  int lock_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the reader
  std::function<void(StartRequest)> deliver_;
  HandOverLimits limits_;
  std::thread reader_;
};

// For a new version of the program that this process starts to take its place: stops the held
// guard's reading of hand-overs (see InstanceGuard::pause) and answers its lock's and listening
// socket's descriptors, which the new version inherits. Nothing while the process holds no guard.
std::optional<InheritedGuard> let_go_for_successor();
// After a new version that did not take over: the held guard reads hand-overs again.
void take_back_from_successor();

// Sends what it can of `data` on the stream socket `fd` without blocking (as send does) and,
// when `passed` is a descriptor, a copy of it along with the first byte sent.
ssize_t send_with_descriptor(int fd, std::string_view data, int passed);

// The wire form of a request, and back.
std::string encode_start_request(const StartRequest& request);
std::optional<StartRequest> decode_start_request(std::string_view text);

}  // namespace zarivo::host

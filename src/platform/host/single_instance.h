#pragma once
// The single-instance guard without a session bus: a private folder (0700) holds a lock file and
// a Unix socket. The first start holds an flock on the lock file for its whole life (the kernel
// drops it when the process ends, even by kill -9) and listens on the socket; a later start finds
// the lock taken, connects, hands over its arguments and working directory, and ends.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo::host {

struct StartRequest {
  std::vector<std::string> arguments;
  std::string cwd;
};

// $XDG_RUNTIME_DIR/<key> when XDG_RUNTIME_DIR is set, else <temp>/<key>-<uid>.
std::filesystem::path instance_folder(std::string_view key);

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // The first start gets the guard; a later one hands `mine` to the running instance and gets
  // null. Fails when the folder is not private to the user or the running instance does not
  // answer within 30 s.
  static Result<std::unique_ptr<InstanceGuard>> acquire(const std::filesystem::path& folder,
                                                        const StartRequest& mine);

  // The listening socket, readable when a later start connects.
  int listener() const { return listener_; }
  // Takes one connection and reads its request (nothing for a stranger or a broken message).
  std::optional<StartRequest> accept_one();

 private:
  InstanceGuard(int lock, int listener) : lock_(lock), listener_(listener) {}
  int lock_ = -1;
  int listener_ = -1;
};

// The wire form of a request, and back.
std::string encode_start_request(const StartRequest& request);
std::optional<StartRequest> decode_start_request(std::string_view text);

}  // namespace zarivo::host

#pragma once
// The hand-over to a new version: its program starts as a child of the running one, with the same
// environment (and so the same data folder), the same standard input, output and error, a fresh
// start's signals and, besides those, only the descriptors handed to it. It reports on a channel
// of its own once its set-up is done; only then does the running version let go. A new version
// that ends first, or does not report in time, leaves the running one as it was.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarivo::installer {

// What the new version inherits besides standard input, output and error.
struct Inheritance {
  std::vector<int> descriptors;          // kept open in it under the same numbers
  std::vector<std::string> environment;  // "NAME=value", added to its environment or replacing
};

// How long a new version may take to report that its set-up is done.
inline constexpr std::chrono::milliseconds kSuccessorStartLimit{120000};

// Starts `program` with `arguments` (the first is the program's name as the process was started)
// and waits until it reports that its set-up is done (then answers its process id; it runs on), it
// ends (an error naming its exit status or signal), or `limit` has passed (it is killed; an error).
Result<pid_t> start_successor(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const Inheritance& inheritance = {},
                              std::chrono::milliseconds limit = kSuccessorStartLimit);

// In a version started so: tells the one that started it that set-up is done. In a start of any
// other kind it does nothing.
class StartReport {
 public:
  // Takes the channel out of the environment, so that nothing this process starts inherits it.
  static StartReport from_environment();

  // Sends the report (once; later calls do nothing).
  void send();

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// The running program's real path (/proc/self/exe), or nothing.
std::filesystem::path running_program();

}  // namespace zarivo::installer

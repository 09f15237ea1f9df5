#pragma once
// The hand-over to a new version. Its program starts as a child of the running one, with the same
// environment (and so the same data folder), the same standard input, output and error, a fresh
// start's signals and, besides those, only the descriptors handed to it: the single-instance
// guard's lock and socket, and a channel on which it reports once its pages have loaded. Only
// then does the running version let go; a new version that ends first, or does not report in
// time, leaves the running one as it was.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "installer/installation.h"

namespace zarivo::installer {

// What the new version inherits besides standard input, output and error.
struct Inheritance {
  std::vector<int> descriptors;          // kept open in it under the same numbers
  std::vector<std::string> environment;  // "NAME=value", added to its environment or replacing
};

// How long a new version may take to report that its pages have loaded.
inline constexpr std::chrono::milliseconds kSuccessorStartLimit{120000};

// Starts `program` with `arguments` (the first is the program's name as the process was started)
// and waits until it reports (then answers its process id; it runs on), it ends (an error naming
// its exit status or signal), or `limit` has passed (it is killed; an error). `before_exec` runs
// with the child's id while the child waits to run the program; an error there stops the child.
Result<pid_t> start_successor(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const Inheritance& inheritance = {},
                              std::chrono::milliseconds limit = kSuccessorStartLimit,
                              const std::function<Result<>(pid_t)>& before_exec = nullptr);

// The single-instance guard's descriptors as the new version inherits them.
struct GuardDescriptors {
  int lock = -1;
  int listener = -1;
};

// What the running version does around the start of the new one: `let_go` stops serving later
// starts and the scheduler and answers the guard's descriptors (nothing without a guard);
// `take_back` resumes both after a new version that did not take over.
struct Predecessor {
  std::function<std::optional<GuardDescriptors>()> let_go;
  std::function<void()> take_back;
};

// Both ends of the hand-over. The environment entries that carry it (the report channel and the
// guard's descriptors) are read once, in main before any thread starts, and taken out of the
// environment there; a new version's environment is built apart, for its exec.
class HandOver {
 public:
  // Reads and removes both entries. Call it before any other thread runs.
  static HandOver from_environment();

  // True in a version started by an earlier one to take its place.
  bool is_successor() const { return report_ >= 0; }
  // The guard handed over with this start.
  std::optional<GuardDescriptors> inherited_guard() const { return guard_; }

  // The new side, once its pages have loaded: ends the record of the hand-over that names the
  // installed program `executable`, tells the version that started it (which then ends), and
  // makes this version current. Answers why current could not be switched; done at most once.
  Result<> report_taken_over(const std::filesystem::path& executable);

  // The old side: records the hand-over, lets go (`predecessor`), starts `program` (the installed
  // `version`) with `arguments` and waits for its report. On success the new version runs and
  // this process is to end. Else the new version is stopped, its folder removed, `current` names
  // the running version and `predecessor` takes back what it let go; the error says why.
  static Result<> hand_over(const Installation& installation, const std::string& version,
                            const std::filesystem::path& program,
                            const std::vector<std::string>& arguments,
                            const Predecessor& predecessor,
                            std::chrono::milliseconds limit = kSuccessorStartLimit);

 private:
  int report_ = -1;
  std::optional<GuardDescriptors> guard_;
};

// The running program's real path (/proc/self/exe), or nothing.
std::filesystem::path running_program();

}  // namespace zarivo::installer

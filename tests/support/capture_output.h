/*
 * Replaces the program's output sink for the life of the object, recording each printed line in
 * out_ or err_ by its stream, and puts the earlier sink back on destruction; the mutex guards the
 * lists against lines printed from other threads.
 */
#pragma once
// Collects the lines the program prints while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "common/output.h"

namespace zarivo::testing {

class CaptureOutput {
 public:
  CaptureOutput() {
    previous_ = output::set_sink([this](output::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      (stream == output::Stream::out ? out_ : err_).emplace_back(line);
    });
  }
  ~CaptureOutput() { output::set_sink(std::move(previous_)); }

  // Answers copies, so a caller can go through them while printing continues.
  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    out_.clear();
    err_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> out_, err_;
  output::Sink previous_;
};

}  // namespace zarivo::testing

/*
 * Routes every printed line through one mutex, either to the installed sink or to stdout and
 * stderr, flushing after each line.
 */
#include "common/output.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace zarivo::output {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& current_sink() {
  static Sink sink;
  return sink;
}

void write(Stream stream, std::string_view line) {
  // The sink is called while the mutex is held, so a sink must not print through out or err
  // itself.
  std::lock_guard lock(sink_mutex());
  if (auto& sink = current_sink()) {
    sink(stream, line);
    return;
  }
  std::FILE* file = stream == Stream::out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

}  // namespace

void out(std::string_view line) { write(Stream::out, line); }
void err(std::string_view line) { write(Stream::err, line); }

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace zarivo::output

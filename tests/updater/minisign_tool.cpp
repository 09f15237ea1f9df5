/*
 * Drives the minisign command through std::system so tests can make a key pair without a password,
 * sign bytes and check signatures. Each call writes its inputs as files under the folder and runs
 * minisign with stdin closed and all output sent to one shared log. It then reads the resulting
 * files back. The constructor must have run first, because sign and the default key of
 * minisign_verifies use the key.sec and key.pub it writes. A failure surfaces as
 * std::runtime_error carrying the log text.
 */
#include "updater/minisign_tool.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "common/base64.h"
#include "common/files.h"

namespace zarivo::testing {
namespace {

// A single-quoted shell word.
std::string quoted(const std::string& text) {
  // Inside single quotes the shell expands nothing, so each embedded quote is closed, escaped and
  // reopened: it's becomes 'it'\''s'.
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string read_or_throw(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string() + ": " + text.error());
  return *text;
}

}  // namespace

void run_or_throw(const std::string& command, const std::filesystem::path& log) {
  // Reading stdin from /dev/null keeps minisign from waiting on a prompt. The log is truncated on
  // each run, so only the last command's output is kept.
  const int status = std::system((command + " </dev/null >" + quoted(log) + " 2>&1").c_str());
  // std::system gives -1 when no shell could be started, and a death by signal is not WIFEXITED;
  // both count as failure, like a non-zero exit code.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    auto output = files::read_file(log);
    // value_or("") still lets the error be thrown when the log itself cannot be read.
    throw std::runtime_error("command failed: " + command + "\n" + output.value_or(""));
  }
}

MinisignKeys::MinisignKeys(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  run_or_throw(
      "minisign -G -W -f -p " + quoted(folder_ / "key.pub") + " -s " + quoted(folder_ / "key.sec"),
      folder_ / "minisign.log");
}

std::string MinisignKeys::public_key_file() const { return read_or_throw(folder_ / "key.pub"); }

std::string MinisignKeys::public_key_setting() const { return base64::encode(public_key_file()); }

std::string MinisignKeys::sign(std::string_view bytes, Form form,
                               const std::string& trusted_comment) const {
  // The counter is shared by every MinisignKeys object and thread, so each message gets its own
  // name (signed-0, signed-1, ...) and earlier files are never overwritten.
  static std::atomic<int> counter{0};
  const auto file = folder_ / ("signed-" + std::to_string(counter++));
  if (auto written = files::write_file(file, bytes); !written) {
    throw std::runtime_error("cannot write " + file.string() + ": " + written.error());
  }
  const auto signature = file.string() + ".minisig";
  // Form::legacy adds -l; the trusted comment is quoted so spaces and non-ASCII text reach
  // minisign as one argument.
  run_or_throw("minisign -S " + std::string(form == Form::legacy ? "-l " : "") + "-s " +
                   quoted(folder_ / "key.sec") + " -m " + quoted(file) + " -x " +
                   quoted(signature) + " -t " + quoted(trusted_comment),
               folder_ / "minisign.log");
  return read_or_throw(signature);
}

bool MinisignKeys::minisign_verifies(std::string_view bytes, std::string_view signature_text,
                                     std::optional<std::string> public_key_text) const {
  static std::atomic<int> counter{0};
  // This counter is separate from sign's; the verified- prefix keeps the two sets of names apart.
  const auto file = folder_ / ("verified-" + std::to_string(counter++));
  const auto signature = file.string() + ".minisig";
  // A given key is written beside the message as verified-N.pub, so the pair's own key.pub is
  // never replaced.
  const auto key =
      public_key_text ? folder_ / (file.filename().string() + ".pub") : folder_ / "key.pub";
  if (!files::write_file(file, bytes) || !files::write_file(signature, signature_text) ||
      (public_key_text && !files::write_file(key, *public_key_text))) {
    throw std::runtime_error("cannot write " + file.string());
  }
  // Any failure of minisign -V, including a missing binary, becomes false rather than an
  // exception.
  try {
    run_or_throw(
        "minisign -V -q -p " + quoted(key) + " -m " + quoted(file) + " -x " + quoted(signature),
        folder_ / "minisign.log");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace zarivo::testing

// The zarivo-demo-service program itself: its settings lines, its port file, its options, the
// update the program's updater finds with those settings, and how it ends on SIGINT and SIGTERM.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "demo_service/update_site.h"
#include "fetcher/http_client.h"
#include "model/catalogue.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "updater/settings.h"
#include "updater/updater.h"

// Declared here so posix_spawn can hand the test process's own environment to the child.
extern char** environ;

namespace zarivo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One limit serves the waits for lines, the wait for exit and the HTTP client's timeout.
constexpr auto kLimit = 60s;

// The program started with `arguments`, its standard output and error going to files.
class Program {
 public:
  // The program path is put in front as argv[0]. In the child, stdout and stderr are opened on the
  // two files, truncated and mode 0600, so earlier output in the folder is not mixed in.
  Program(const std::filesystem::path& folder, std::vector<std::string> arguments)
      : out_(folder / "out.txt"), err_(folder / "err.txt") {
    arguments.insert(arguments.begin(), ZARIVO_DEMO_SERVICE_PROGRAM);
    std::vector<char*> argv;
    // data() gives the non-const char* that argv needs. The pointers stay valid because arguments
    // outlives the posix_spawn call.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // started_ is true only when posix_spawn returned 0. Callers check it before using pid_.
    started_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // A child that was started and not yet reaped is killed and waited for. A failed assertion
    // then leaves neither a running program nor a zombie.
    if (started_ && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return started_; }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status once the program has ended, or nothing when it is still running at the limit.
  std::optional<int> wait_for_exit() {
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    // Polls with WNOHANG every 10 ms rather than blocking, so a program that never ends costs at
    // most kLimit.
    while (!status_ && std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Maps the wait status the way a shell does: the exit code, or 128 plus the signal number.
        // For example, a death by SIGTERM (15) gives 143, so an expected 0 means the program
        // caught the signal and returned normally.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    // status_ is kept, so later calls return at once and the destructor knows the child is already
    // reaped.
    return status_;
  }

  // A missing or unreadable file reads as empty text.
  std::string out() const { return files::read_file(out_).value_or(""); }
  std::string err() const { return files::read_file(err_).value_or(""); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = 0;
  bool started_ = false;
  std::optional<int> status_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by '\n' becomes a line, so a half-written last line is not counted. For
  // example, "a\nb" gives just {"a"}.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Waits until `read` gives at least `count` lines; fails after the limit.
std::vector<std::string> wait_for_lines(const std::function<std::string()>& read, size_t count) {
  const auto limit = std::chrono::steady_clock::now() + kLimit;
  std::vector<std::string> lines;
  // The whole text is read again each round. The result may hold more than count lines.
  while ((lines = lines_of(read())).size() < count) {
    if (std::chrono::steady_clock::now() > limit) {
      // On timeout the failure is recorded and the lines found so far are returned. The caller's
      // size assertion then stops the test.
      ADD_FAILURE() << "no " << count << " lines in time; have:\n" << read();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return lines;
}

TEST(DemoProgram, WritesItsSettingsServesAndEndsCleanlyOnEitherSignal) {
  // Each signal gets a fresh folder and a fresh program, so the removal checks of one round cannot
  // pass on the other's files.
  for (int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGINT");
    testing::TempDir folder;
    const auto port_file = folder / "demo.env";
    Program program(folder.path(), {"--port-file", port_file.string(), "--host", "127.0.0.1",
                                    "--new-item-seconds", "240"});
    ASSERT_TRUE(program.started());

    // Eight lines are expected; fewer at the limit fails the next assertion.
    const auto lines = wait_for_lines([&] { return files::read_file(port_file).value_or(""); }, 8);
    ASSERT_EQ(lines.size(), 8u);
    const auto ca_file = folder / "demo-ca.pem";
    EXPECT_THAT(lines,
                ElementsAre(MatchesRegex("ZARIVO_CDN_ENDPOINT=http://127\\.0\\.0\\.1:[0-9]+"),
                            MatchesRegex("ZARIVO_DIRECT_ENDPOINT=http://127\\.0\\.0\\.1:[0-9]+"),
                            MatchesRegex("ZARIVO_SITE_URL=http://127\\.0\\.0\\.1:[0-9]+"),
                            MatchesRegex("ZARIVO_UPDATE_ENDPOINT=https://127\\.0\\.0\\.1:[0-9]+"
                                         "/client/desktop/update\\.json"),
                            MatchesRegex("ZARIVO_UPDATE_PUBKEY=[A-Za-z0-9+/]+=*"),
                            Eq("ZARIVO_UPDATE_CA_FILE=" + ca_file.string()),
                            MatchesRegex("ZARIVO_DEMO_CLIENT_ID=[0-9]{8}"),
                            MatchesRegex("ZARIVO_DEMO_PHONE=1[0-9]{10}")));
    // The program prints the same eight lines to stdout that it writes to the port file.
    EXPECT_EQ(wait_for_lines([&] { return program.out(); }, 8), lines);  // the same on stdout
    EXPECT_THAT(files::read_file(ca_file).value_or(""),
                ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));

    runtime::Runtime runtime{1};
    // The CDN endpoint is the value after the first '=' of the first line.
    const std::string cdn = lines[0].substr(lines[0].find('=') + 1);
    auto answer = runtime.block_on(http::build_http_client(kLimit)->get(cdn + "/feeds/thumb.json"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(read_thumb_feed_response(answer->body));

    program.signal(stop);
    // Exit status 0 after the signal, plus the port and CA files being gone, shows the program
    // handled the signal and cleaned up.
    EXPECT_EQ(program.wait_for_exit(), 0) << program.err();
    EXPECT_FALSE(std::filesystem::exists(port_file));
    EXPECT_FALSE(std::filesystem::exists(ca_file));
    // The 240 seconds given by --new-item-seconds show up in stderr.
    EXPECT_THAT(program.err(), HasSubstr("240 s"));
  }
}

// The lines of the port file as the program's environment, as the scripts that start the program
// pass them on; removed again at the end.
class Environment {
 public:
  // Each line is split at its first '='. setenv is called with overwrite 1, so a value left in the
  // test process is replaced. The names are kept for the destructor.
  explicit Environment(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      const size_t equals = line.find('=');
      names_.push_back(line.substr(0, equals));
      ::setenv(names_.back().c_str(), line.substr(equals + 1).c_str(), 1);
    }
  }
  ~Environment() {
    // Unsets every variable it set, so later tests in this process do not see the demo's settings.
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

TEST(DemoProgram, ItsUpdateIsFoundDownloadedVerifiedAndPlacedWithItsPrintedSettings) {
  testing::TempDir folder;
  const auto port_file = folder / "demo.env";
  Program program(folder.path(), {"--port-file", port_file.string()});
  ASSERT_TRUE(program.started());
  const auto lines = wait_for_lines([&] { return files::read_file(port_file).value_or(""); }, 8);
  ASSERT_EQ(lines.size(), 8u);
  // The variables must be set before the Updater is built below.
  Environment environment(lines);

  runtime::Runtime runtime{2};
  const updater::Updater updater(
      updater::updater_settings(std::getenv("ZARIVO_UPDATE_ENDPOINT"),
                                std::getenv("ZARIVO_UPDATE_PUBKEY"), "0.3.7"),
      folder / "data");
  // No CA file is passed to updater_settings, yet the settings must name the one from the port
  // file's line.
  EXPECT_EQ(updater.settings().ca_file, folder / "demo-ca.pem");
  auto offer = runtime.block_on(updater.check());
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer) << "no update offered";
  EXPECT_EQ((*offer)->version, "0.4.0");
  EXPECT_THAT((*offer)->notes.value_or(""), HasSubstr("深度浮雕图层新增视差灵敏度调节"));

  // Every event's content_length and chunk_length are summed. Both sums must equal the file size,
  // so the length may be announced on only one event in total.
  uint64_t announced = 0, received = 0;
  bool finished = false;
  auto placed = runtime.block_on(
      updater.download_and_install((*offer)->id, [&](const updater::DownloadEvent& event) {
        announced += event.content_length.value_or(0);
        received += event.chunk_length;
        finished = finished || event.kind == updater::DownloadEvent::Kind::finished;
      }));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->file, folder / "data" / "updates" / "zarivo-0.4.0-linux-x86_64.tar.gz");
  const auto built =
      files::read_file(demo::built_update_folder() / "zarivo-0.4.0-linux-x86_64.tar.gz");
  ASSERT_TRUE(built) << built.error();
  // The placed file must match the demo's built archive byte for byte.
  EXPECT_EQ(files::read_file(placed->file).value_or(""), *built);
  EXPECT_EQ(announced, built->size());
  EXPECT_EQ(received, built->size());
  EXPECT_TRUE(finished);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_for_exit(), 0) << program.err();
}

// A refused option must end with status 2, a complaint on stderr and nothing on stdout.
TEST(DemoProgram, RefusesOtherHostsAndBadOptions) {
  struct Case {
    std::vector<std::string> arguments;
    const char* complaint;
  };
  const Case cases[] = {
      {{"--host", "0.0.0.0"}, "only 127.0.0.1"},
      {{"--new-item-seconds", "0"}, "--new-item-seconds"},
      {{"--new-item-seconds", "3s"}, "--new-item-seconds"},
      {{"--port-file"}, "needs a value"},
      {{"--verbose", "1"}, "unknown option --verbose"},
  };
  for (const Case& c : cases) {
    testing::TempDir folder;
    Program program(folder.path(), c.arguments);
    ASSERT_TRUE(program.started());
    // Exit status 2 means the program ended on its own, not through a signal, which would give 128
    // or more.
    EXPECT_EQ(program.wait_for_exit(), 2) << c.complaint;
    EXPECT_THAT(program.err(), HasSubstr(c.complaint));
    // Empty stdout shows no settings lines were printed before the refusal.
    EXPECT_EQ(program.out(), "");
  }
}

}  // namespace
}  // namespace zarivo

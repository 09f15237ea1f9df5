// zarivo-demo-service: the demo picture service on 127.0.0.1, so the program can be tried with
// no service on the internet.
//
//   zarivo-demo-service [--port-file FILE] [--host 127.0.0.1] [--new-item-seconds N]
//
// Once listening it prints, and writes to FILE, the lines
//   ZARIVO_CDN_ENDPOINT=http://127.0.0.1:<port>   ZARIVO_DIRECT_ENDPOINT=...   ZARIVO_SITE_URL=...
//   ZARIVO_UPDATE_ENDPOINT=https://127.0.0.1:<port>/client/desktop/update.json
//   ZARIVO_UPDATE_PUBKEY=<Base64>                 ZARIVO_UPDATE_CA_FILE=<path>
//   ZARIVO_DEMO_CLIENT_ID=<digits>                ZARIVO_DEMO_PHONE=<digits>
// (one per line), which a shell can source before starting the program. The update site's
// certificate authority is written beside FILE, as "<FILE without extension>-ca.pem" (without
// FILE: in a private temporary folder). SIGINT or SIGTERM end it; both files are removed then.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.h"
#include "common/output.h"
#include "demo_service/demo_service.h"

namespace {

constexpr std::string_view kUsage =
    "usage: zarivo-demo-service [--port-file FILE] [--host 127.0.0.1] [--new-item-seconds N]";

struct CommandLine {
  std::optional<std::filesystem::path> port_file;
  std::chrono::seconds new_item_interval{180};
};

zarivo::Result<CommandLine> parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help") return zarivo::fail(std::string(kUsage));
    if (i + 1 == argc) return zarivo::fail(std::string(name) + " needs a value\n" + kUsage.data());
    const std::string value = argv[++i];
    if (name == "--port-file") {
      line.port_file = value;
    } else if (name == "--host") {
      if (value != "127.0.0.1") return zarivo::fail("--host: only 127.0.0.1 is served");
    } else if (name == "--new-item-seconds") {
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400 * 365) {
        return zarivo::fail("--new-item-seconds: a whole number of seconds above 0");
      }
      line.new_item_interval = std::chrono::seconds(seconds);
    } else {
      return zarivo::fail("unknown option " + std::string(name) + "\n" + kUsage.data());
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  using zarivo::output::err;
  auto line = parse_command_line(argc, argv);
  if (!line) {
    err(line.error());
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and the signals wait
  // for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is a failed write, not our end

  zarivo::demo::DemoOptions options;
  options.new_item_interval = line->new_item_interval;
  if (line->port_file) {
    options.ca_file =
        line->port_file->parent_path() / (line->port_file->stem().string() + "-ca.pem");
  }
  auto demo = zarivo::demo::DemoService::start(std::move(options));
  if (!demo) {
    err("zarivo-demo-service: " + demo.error());
    return 1;
  }
  std::string lines;
  for (const std::string& setting : (*demo)->settings_lines()) lines += setting + "\n";
  if (line->port_file) {
    if (auto written = zarivo::files::replace_file(*line->port_file, lines); !written) {
      err("zarivo-demo-service: cannot write " + line->port_file->string() + ": " +
          written.error());
      return 1;
    }
  }
  for (const std::string& setting : (*demo)->settings_lines()) zarivo::output::out(setting);
  err("zarivo-demo-service: listening on 127.0.0.1, a new item in every channel each " +
      std::to_string(line->new_item_interval.count()) + " s; Ctrl+C stops it");

  int received = 0;
  sigwait(&stop_signals, &received);
  demo->reset();
  if (line->port_file) {
    std::error_code ignored;
    std::filesystem::remove(*line->port_file, ignored);
  }
  err("zarivo-demo-service: stopped");
  return 0;
}

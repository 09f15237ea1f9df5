// libFuzzer target: the XDG autostart entry, a file the user and the desktop edit. The input is
// read as the file's text and as an Exec value, and taken apart (at NUL bytes) into an entry of the
// program's own: its name, its icon and its command.
//
// - What the reader takes from a file, or from an Exec value, written again in the program's form
//   reads back the same.
// - An entry the program writes (UTF-8 texts, a command) reads back as its command and its
//   enabled state, whatever characters the texts hold.
// Every program is taken to be there, so that the entries' other rules are reached.

#include "platform/linux_desktop/autostart_entry.h"
#include "reader_fuzz.h"

namespace zarivo::fuzz {
namespace {

namespace desktop = linux_desktop;

const desktop::EntryContext& every_program_there() {
  static const desktop::EntryContext context{
      {"GNOME"}, [](const std::string&) { return true; }, ""};
  return context;
}

void check_read_back(const desktop::AutostartEntry& entry, const char* check) {
  const auto read =
      desktop::read_desktop_entry(desktop::desktop_entry_text(entry), every_program_there());
  require(read && read->command == entry.command && read->enabled == entry.enabled, check);
}

// Whether every argument is UTF-8: the writer's texts are (the program's own are), so only such
// a command is one the writer must give back unchanged.
bool all_utf8(const std::vector<std::string>& command) {
  for (const auto& argument : command)
    if (!valid_utf8(argument)) return false;
  return true;
}

void check_file(std::string_view text) {
  const auto start = desktop::read_desktop_entry(text, every_program_there());
  if (!start) return;
  require(!start->command.empty(), "a file read starts an empty command");
  if (!all_utf8(start->command)) return;
  check_read_back({"Zarivo", "com.zarivo.app", start->command, start->enabled},
                  "the command of a file read changed on the way round");
}

void check_exec(std::string_view value) {
  const auto command = desktop::parse_exec(value);
  if (!command || !all_utf8(*command)) return;
  const auto again = desktop::parse_exec(desktop::exec_value(*command));
  require(again && *again == *command, "an Exec value read changed on the way round");
}

void check_own_entry(std::string_view text) {
  auto pieces = split_at_nul(text);
  if (pieces.size() < 3) return;
  for (const auto& piece : pieces)
    if (!valid_utf8(piece)) return;  // the program's texts are UTF-8
  desktop::AutostartEntry entry{
      pieces[0], pieces[1], {pieces.begin() + 2, pieces.end()}, pieces.size() % 2 == 0};
  check_read_back(entry, "an entry the program writes does not start its command");
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarivo::fuzz;
  const auto text = as_text(data, size);
  check_file(text);
  check_exec(text);
  check_own_entry(text);
  return 0;
}

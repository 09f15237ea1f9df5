// The cases' fixture on the model: a fresh model with its files in a private temporary folder.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/win32/stand_in.h"

namespace zarivo::win32::cases {
namespace {

// The run's private temporary folder, set by start_run; the registry file, the data-protection key
// file and the picture all live here, so start_run must come before the other functions.
std::filesystem::path folder;

}  // namespace

void start_run() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarivo-cases-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern names the folder it
  // created; if it fails, the whole run ends with status 2.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  folder = pattern;
  // At normal exit the folder and all it holds are removed, and any error is ignored.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

// The model is reset first; then last case's registry file is deleted so this case's key starts
// empty, and the model is pointed at the files.
void start_case() {
  stand_in::reset();
  std::error_code ignored;
  std::filesystem::remove(folder / "registry.json", ignored);
  stand_in::set_registry_file(folder / "registry.json");
  stand_in::set_data_protection_key_file(folder / "data-protection.key");
}

void end_case() { stand_in::reset(); }

HWND make_window(const WindowSpec& spec) {
  stand_in::WindowSpec made;
  made.class_name = spec.class_name;
  const bool child = (spec.style & WS_CHILD) != 0;
  (child ? made.parent : made.owner) = spec.parent;
  made.style = static_cast<LONG>(spec.style);
  made.ex_style = static_cast<LONG>(spec.ex_style);
  made.rect = spec.rect;
  made.visible = (spec.style & WS_VISIBLE) != 0;
  made.minimised = (spec.style & WS_MINIMIZE) != 0;
  // A child goes below its siblings, while a top-level window goes on top.
  made.at_bottom = child;
  return stand_in::add_window(made);
}

const WCHAR* case_key() { return ZARIVO_WIDE("Software\\ZarivoCases"); }

wide_string picture_path() {
  const auto path = folder / std::filesystem::path(u8"壁纸 新闻.jpg");
  // Each call rewrites the file with the same three bytes, so the path always names an existing
  // file.
  std::ofstream(path, std::ios::binary) << "\xFF\xD8\xFF";
  return to_wide(path.string());
}

bool on_model() { return true; }

}  // namespace zarivo::win32::cases

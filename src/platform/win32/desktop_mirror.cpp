/*
 * Keeps two process-wide hooks, a wallpaper function and a start-up mirror, behind one mutex, and
 * converts between the mirror's entry and the tree's Run and StartupApproved\Run values. Each
 * caller copies a hook's shared_ptr under the mutex and calls it after releasing the mutex, so a
 * replacement never destroys a hook during a call. pull_startup_entry copies the model's
 * current-user tree, applies the mirror's read() to it and commits the copy. push_startup_entry
 * reads a tree that is about to be committed and hands the result to write() or remove(). Both act
 * only for the two mirrored key paths and the mirror's own value name.
 */
#include "platform/win32/desktop_mirror.h"

#include <mutex>
#include <utility>

#include "common/text.h"
#include "platform/win32/model.h"
#include "platform/win32/registry_helpers.h"

namespace zarivo::win32::native {

namespace {

// Approval data decides only by its last 8 bytes, so data shorter than this decides nothing.
constexpr std::size_t kApprovalTailBytes = 8;

// Guards both hook pointers below, but only while a pointer is copied or replaced; no hook is ever
// called with it held here.
std::mutex hook_mutex;
std::shared_ptr<const DesktopWallpaper> wallpaper_hook;
std::shared_ptr<StartupMirror> startup_mirror;

}  // namespace

// For example, ("0", "1") gives tile, ("0", "") gives center, ("", "1") gives tile, and ("10",
// anything) falls through to fill.
WallpaperFill wallpaper_fill(std::u16string_view wallpaper_style, std::u16string_view tile) {
  if (wallpaper_style == u"0") return tile == u"1" ? WallpaperFill::tile : WallpaperFill::center;
  if (wallpaper_style.empty() && tile == u"1") return WallpaperFill::tile;
  if (wallpaper_style == u"2") return WallpaperFill::stretch;
  if (wallpaper_style == u"6") return WallpaperFill::fit;
  if (wallpaper_style == u"22") return WallpaperFill::span;
  return WallpaperFill::fill;
}

void set_desktop_wallpaper(DesktopWallpaper hook) {
  // An empty function is stored as nullptr so that show_desktop_wallpaper can test the pointer
  // alone; the allocation happens before the lock is taken.
  auto next = hook ? std::make_shared<const DesktopWallpaper>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  wallpaper_hook = std::move(next);
}

DWORD show_desktop_wallpaper(const std::filesystem::path& picture, WallpaperFill fill) {
  std::shared_ptr<const DesktopWallpaper> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = wallpaper_hook;
  }
  // The copied shared_ptr keeps this hook alive even if set_desktop_wallpaper replaces it while
  // the call runs.
  return hook ? (*hook)(picture, fill) : ERROR_SUCCESS;
}

void set_startup_mirror(std::shared_ptr<StartupMirror> mirror) {
  std::lock_guard lock(hook_mutex);
  startup_mirror = std::move(mirror);
}

std::optional<bool> approval_decision(std::string_view data) {
  if (data.size() < kApprovalTailBytes) return std::nullopt;
  // For 12 bytes this checks bytes 4 to 11: approval_data(true) leaves them all zero and reads
  // back true, while approval_data(false) sets byte 4 and reads back false.
  for (std::size_t i = data.size() - kApprovalTailBytes; i < data.size(); ++i) {
    if (data[i] != '\0') return false;
  }
  return true;
}

std::string approval_data(bool allowed) {
  // Always 12 bytes, so approval_decision can read the result back.
  std::string data(12, '\0');
  data[0] = allowed ? '\x02' : '\x03';
  if (!allowed) data[4] = '\x01';
  return data;
}

std::string run_command_line(const std::vector<std::string>& program_and_arguments) {
  // For example, {"C:\\a b\\p.exe", "-x", "y"} gives "\"C:\\a b\\p.exe\" -x y", and an empty
  // vector gives "\"\" " with a trailing blank.
  std::string line = "\"";
  if (!program_and_arguments.empty()) line += program_and_arguments.front();
  line += "\" ";
  for (std::size_t i = 1; i < program_and_arguments.size(); ++i) {
    if (i > 1) line += ' ';
    line += program_and_arguments[i];
  }
  return line;
}

std::vector<std::string> split_run_command_line(std::string_view line) {
  std::vector<std::string> parts;
  std::string_view rest = line;
  if (rest.starts_with('"')) {
    std::size_t close = std::string_view::npos;
    // Scans backwards from the end and stops at the last double quote past index 0; that quote
    // ends the program only when the text ends there or a blank follows it.
    for (std::size_t i = rest.size(); i-- > 1;) {
      if (rest[i] != '"') continue;
      const std::string_view after = rest.substr(i + 1);
      if (after.find('"') != std::string_view::npos) continue;
      if (after.empty() || after.front() == ' ') close = i;
      break;
    }
    // Without such a quote, everything after the opening quote is the program: "\"a\"b" gives the
    // program a"b, and "\"abc" gives abc.
    if (close == std::string_view::npos) close = rest.size();
    parts.emplace_back(rest.substr(1, close - 1));
    // The blank after the closing quote stays in rest and is skipped by the loop below.
    rest = close < rest.size() ? rest.substr(close + 1) : std::string_view();
  }
  std::size_t start = 0;
  // Runs of blanks separate arguments, so no empty argument is ever produced: "x  y" gives {"x",
  // "y"}.
  while (start < rest.size()) {
    if (rest[start] == ' ') {
      ++start;
      continue;
    }
    // find returns npos for the last argument; min clamps that to the end of rest.
    const std::size_t end = std::min(rest.find(' ', start), rest.size());
    parts.emplace_back(rest.substr(start, end - start));
    start = end;
  }
  return parts;
}

}  // namespace zarivo::win32::native

namespace zarivo::win32::detail {

namespace {

// Returns a copy so the caller can use the mirror after the lock is released.
std::shared_ptr<native::StartupMirror> current_mirror() {
  std::lock_guard lock(native::hook_mutex);
  return native::startup_mirror;
}

// Function-local statics are built once, so each call returns the same vector.
const std::vector<std::u16string>& run_key_path() {
  static const std::vector<std::u16string> path = {u"Software", u"Microsoft", u"Windows",
                                                   u"CurrentVersion", u"Run"};
  return path;
}

const std::vector<std::u16string>& approval_key_path() {
  static const std::vector<std::u16string> path = {
      u"Software", u"Microsoft",       u"Windows", u"CurrentVersion",
      u"Explorer", u"StartupApproved", u"Run"};
  return path;
}

// Compares each component with same_name, so a prefix of a path never matches the whole path.
bool same_path(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_name(a[i], b[i])) return false;
  }
  return true;
}

// REG_MULTI_SZ counts as a string here, so such a value is read as a command and removed like any
// string value.
bool is_string_type(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::string string_bytes(std::string_view text) {
  const auto data = registry_string_data(text).bytes;
  return std::string(data.begin(), data.end());
}

// Applies the desktop's entry to the tree; true when anything changed.
bool apply_entry(RegistryKey& root, const std::vector<std::u16string>& path,
                 const std::u16string& name, const std::optional<native::StartupEntry>& entry) {
  // A missing key is left missing: nothing is created and the tree counts as unchanged.
  RegistryKey* key = find_key(root, path);
  if (key == nullptr) return false;
  RegistryValue* value = find_value(*key, name);
  if (same_path(path, run_key_path())) {
    if (entry) {
      std::string data = string_bytes(entry->command);
      // Rewriting identical REG_SZ data would commit an unchanged tree, so that case reports no
      // change.
      if (value != nullptr && value->type == REG_SZ && value->data == data) return false;
      put_value(*key, name, REG_SZ, std::move(data));
      return true;
    }
    // With no desktop entry, only a string-typed value is removed; a value of another type is left
    // in place.
    if (value == nullptr || !is_string_type(value->type)) return false;
    std::erase_if(key->values, [&](const RegistryValue& v) { return same_name(v.name, name); });
    return true;
  }
  // With no desktop entry, the approval value is left as it is.
  if (!entry) return false;
  const std::optional<bool> decided =
      value == nullptr ? std::nullopt : native::approval_decision(value->data);
  // A missing or short approval value counts as approved, so an approved entry with no approval
  // value writes nothing.
  if (decided.value_or(true) == entry->approved) return false;
  put_value(*key, name, REG_BINARY, native::approval_data(entry->approved));
  return true;
}

bool is_mirrored_key(const std::vector<std::u16string>& path) {
  return same_path(path, run_key_path()) || same_path(path, approval_key_path());
}

}  // namespace

void pull_startup_entry(Model& m, const std::vector<std::u16string>& path,
                        std::u16string_view value_name) {
  // Needs a loaded current-user tree; without one there is nothing to bring in line.
  if (!m.current_user || !is_mirrored_key(path)) return;
  const auto mirror = current_mirror();
  if (!mirror) return;
  const std::u16string name = mirror->value_name();
  if (!same_name(name, value_name)) return;
  // The change is applied to a copy so that commit_registry receives the whole new tree.
  RegistryKey updated = *m.current_user;
  if (!apply_entry(updated, path, name, mirror->read())) return;
  // The desktop's entry is what counts: the tree follows it even when its file cannot be written.
  (void)commit_registry(m, std::move(updated), FailedCommit::keeps_change);
}

DWORD push_startup_entry(const RegistryKey& updated, const std::vector<std::u16string>& path,
                         std::u16string_view value_name) {
  // Calls for other keys or other value names leave the desktop untouched and succeed.
  if (!is_mirrored_key(path)) return ERROR_SUCCESS;
  const auto mirror = current_mirror();
  if (!mirror) return ERROR_SUCCESS;
  const std::u16string name = mirror->value_name();
  if (!same_name(name, value_name)) return ERROR_SUCCESS;
  // find_key needs a non-const tree, so the const argument is copied first.
  RegistryKey tree = updated;
  RegistryKey* run = find_key(tree, run_key_path());
  const RegistryValue* command = run == nullptr ? nullptr : find_value(*run, name);
  // A missing Run key, a missing value or a non-string value all remove the desktop entry,
  // whatever the approval value says.
  if (command == nullptr || !is_string_type(command->type)) return mirror->remove();
  native::StartupEntry entry{value_text(command->data), true};
  if (RegistryKey* approval = find_key(tree, approval_key_path())) {
    if (const RegistryValue* approved = find_value(*approval, name)) {
      // Approval defaults to true when the key, the value or 8 bytes of data are missing.
      entry.approved = native::approval_decision(approved->data).value_or(true);
    }
  }
  return mirror->write(entry);
}

}  // namespace zarivo::win32::detail

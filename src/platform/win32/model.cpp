#include "platform/win32/model.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/text.h"

namespace zarivo::win32::detail {

Model& model() {
  // Never destroyed: watcher threads may still call in while the process exits.
  // Starts with the default desktop, as after a reset: a real window may be the first call.
  static Model* const instance = [] {
    auto* m = new Model;
    clear(*m);
    return m;
  }();
  return *instance;
}

// registry_commits and registry_written are left as they are, so a commit still writing across a
// reset keeps its order; the caller already holds the mutex.
void clear(Model& m) {
  m.registry_file_setting.reset();
  m.key_file_setting.reset();
  m.current_user.reset();
  m.registry_file.clear();
  m.open_keys.clear();
  // Key handles are handed out from here upward in steps of 4, so after a reset the first new key
  // handle is 0x100 again.
  m.next_handle = 0x100;
  m.wallpaper.reset();
  m.cursor = POINT{0, 0};
  m.cursor_error.reset();
  m.failures.clear();
  m.log.clear();
  reset_desktop(m.desktop);
}

namespace {

// Each item is "name=value" and must equal the call's argument of that name exactly; an item
// without '=' needs the argument with an empty value, and an empty list matches every call.
// Example: "hkey=HKEY_CURRENT_USER" matches only calls whose hkey text is that root's name.
bool has_arguments(const stand_in::Call& call, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    const auto equals = item.find('=');
    const std::string_view name = std::string_view(item).substr(0, equals);
    const std::string_view value = equals == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(item).substr(equals + 1);
    const auto found = call.argument(name);
    if (!found || *found != value) return false;
  }
  return true;
}

// The failure the plans pick for `call`; every matching plan counts the call.
std::optional<DWORD> take_failure(Model& m, const stand_in::Call& call) {
  std::optional<DWORD> error;
  for (auto& pending : m.failures) {
    const auto& plan = pending.plan;
    if (plan.function != call.function || !has_arguments(call, plan.arguments)) continue;
    ++pending.seen;
    // A plan picks matching calls numbered first_call up to first_call + count - 1, counting from
    // 1; count 0 keeps picking from first_call on. Example: first_call 2, count 1 picks only the
    // second matching call.
    const bool picked = pending.seen >= plan.first_call &&
                        (plan.count == 0 || pending.seen < plan.first_call + plan.count);
    // When several plans pick the same call, the earliest added gives the error, though each one
    // still counts the call.
    if (picked && !error) error = plan.error;
  }
  // A limited plan is dropped once its last picked call has been counted: first_call 2, count 1
  // goes when seen reaches 2.
  std::erase_if(m.failures, [](const PendingFailure& pending) {
    return pending.plan.count != 0 &&
           pending.seen + 1 >= pending.plan.first_call + pending.plan.count;
  });
  return error;
}

// Printable ASCII and well-formed UTF-8 are copied as they are; control bytes, 0x7f and any byte
// that does not start a sequence accepted by is_valid_utf8 become \xHH, one byte at a time.
// Example: the bytes 'a', 0x01 give "a\x01" in quotes.
std::string escaped(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 1;
    // The lead byte's high bits give the length the sequence should have; is_valid_utf8 then
    // decides whether it actually is one.
    if (byte >= 0xF0) {
      length = 4;
    } else if (byte >= 0xE0) {
      length = 3;
    } else if (byte >= 0xC0) {
      length = 2;
    }
    if (byte >= 0x80 &&
        (i + length > bytes.size() || !zarivo::text::is_valid_utf8(bytes.substr(i, length)))) {
      length = 0;  // not UTF-8: shown as a byte
    }
    if (byte < 0x20 || byte == 0x7f || length == 0) {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Arguments join into "name=value, name=value", in the order the caller added them.
std::optional<DWORD> begin_call(Model& m, std::string function, Args args) {
  stand_in::Call call;
  call.function = std::move(function);
  for (const auto& argument : args.list) {
    if (!call.arguments.empty()) call.arguments += ", ";
    call.arguments += argument.name + "=" + argument.value;
  }
  call.argument_list = std::move(args.list);
  // The failure is chosen before the call is logged, but the call is logged in either case; once
  // the log holds call_log_capacity entries the oldest is dropped.
  std::optional<DWORD> error = take_failure(m, call);
  if (m.log.size() >= stand_in::call_log_capacity) m.log.pop_front();
  m.log.push_back(std::move(call));
  return error;
}

std::string quoted(LPCWSTR text) {
  if (text == nullptr) return "null";
  // UTF-16 text is turned into UTF-8 first, so escaping sees the same bytes for both overloads.
  return escaped(zarivo::text::to_utf8(std::u16string_view(text, text_length(text))));
}

std::string quoted(LPCSTR text) {
  if (text == nullptr) return "null";
  return escaped(text);
}

std::string pointer_text(const void* pointer) { return pointer == nullptr ? "null" : "ptr"; }

std::string window_text(const void* handle) {
  return handle == nullptr ? "null" : hex(reinterpret_cast<ULONG_PTR>(handle));
}

// Lowercase digits without padding; the do-while still emits one digit for zero, so 0 gives "0x0"
// and 255 gives "0xff".
std::string hex(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string reversed;
  do {
    reversed += digits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  return "0x" + std::string(reversed.rbegin(), reversed.rend());
}

std::string size_text(const DWORD* size) {
  return size == nullptr ? "null" : std::to_string(*size);
}

std::filesystem::path setting_path(const std::optional<std::filesystem::path>& setting,
                                   const char* variable, const char* file_name) {
  // An XDG_CONFIG_HOME that is not absolute is ignored, and the passwd entry is consulted only
  // when HOME is unset or empty. Example: no setting, no variable, no XDG, HOME=/home/u gives
  // /home/u/.config/zarivo-win32/registry.json.
  if (setting) return *setting;
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = std::filesystem::path(home) / ".config";
  } else if (const passwd* entry = ::getpwuid(::geteuid());
             entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
    config = std::filesystem::path(entry->pw_dir) / ".config";
  } else {
    return {};
  }
  return config / "zarivo-win32" / file_name;
}

// Missing folders are created from the topmost missing ancestor downward; folders that already
// exist keep their mode. An existing path that is not a folder gives ENOTDIR.
int create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  // The parent check stops the recursion at the filesystem root, whose parent is itself.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (const int error = create_private_folders(folder.parent_path()); error != 0) return error;
  }
  // EEXIST is accepted because the folder may appear between the stat and the mkdir.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

DWORD error_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      // Any errno not listed here, including 0, maps to ERROR_GEN_FAILURE.
      return ERROR_GEN_FAILURE;
  }
}

std::size_t text_length(LPCWSTR text) {
  if (text == nullptr) return 0;
  // Counts UTF-16 units up to the terminating NUL.
  return std::char_traits<char16_t>::length(text);
}

}  // namespace zarivo::win32::detail

namespace zarivo::win32::stand_in {

using detail::model;

std::string Call::text() const { return function + "(" + arguments + ")"; }

// Returns the value of the first argument with that exact name, or nullopt when the call has none.
std::optional<std::string> Call::argument(std::string_view name) const {
  for (const auto& item : argument_list) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

void reset() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  detail::clear(m);
}

void set_registry_file(const std::filesystem::path& path) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // Dropping the loaded tree makes the next registry call read the new file; open key handles stay
  // valid.
  m.registry_file_setting = path;
  m.current_user.reset();
}

std::filesystem::path registry_file() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // Only resolves the path; the file is neither read nor created here.
  return detail::setting_path(m.registry_file_setting, "ZARIVO_REGISTRY_FILE", "registry.json");
}

void reload_registry() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // Open handles survive the reload; a handle whose key is missing from the reread file then gets
  // ERROR_KEY_DELETED.
  m.current_user.reset();
}

std::size_t open_key_count() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return m.open_keys.size();
}

void set_data_protection_key_file(const std::filesystem::path& path) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.key_file_setting = path;
}

std::filesystem::path data_protection_key_file() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return detail::setting_path(m.key_file_setting, "ZARIVO_DATA_PROTECTION_KEY_FILE",
                              "data-protection.key");
}

void set_cursor_pos(LONG x, LONG y) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.cursor = POINT{x, y};
  // A position set here also makes the cursor available again.
  m.cursor_error.reset();
}

void set_cursor_unavailable(DWORD error) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // The last position is kept, so clearing the error is done through set_cursor_pos.
  m.cursor_error = error;
}

void fail_calls(FailurePlan plan) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.failures.push_back(detail::PendingFailure{std::move(plan), 0});
}

void fail_call(std::string_view function, std::size_t call_number, DWORD error) {
  // A count of 1 with no argument filter fails only the call_number-th matching call counted from
  // now.
  fail_calls(FailurePlan{std::string(function), error, call_number, 1, {}});
}

void fail_next_call(std::string_view function, DWORD error) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // After the calls that earlier single failures of the function still wait for.
  std::size_t call = 1;
  for (const auto& pending : m.failures) {
    const auto& plan = pending.plan;
    if (plan.function == function && plan.arguments.empty() && plan.count == 1) {
      // first_call - seen is how many more calls an earlier single failure waits for; the new one
      // goes one past it. Example: a pending plan with first_call 3 and seen 1 fires two calls
      // from now, so the new plan gets first_call 3 and fires on the third.
      call = std::max(call, plan.first_call - pending.seen + 1);
    }
  }
  m.failures.push_back(
      detail::PendingFailure{FailurePlan{std::string(function), error, call, 1, {}}, 0});
}

std::vector<Call> call_log() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return {m.log.begin(), m.log.end()};
}

std::vector<Call> take_call_log() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // Entries are moved out and the log is then emptied, so the next call starts a fresh log.
  std::vector<Call> calls(std::make_move_iterator(m.log.begin()),
                          std::make_move_iterator(m.log.end()));
  m.log.clear();
  return calls;
}

void clear_call_log() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  m.log.clear();
}

std::vector<std::string> call_texts(std::string_view function) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  std::vector<std::string> texts;
  for (const auto& call : m.log) {
    // Texts have the form "function(arguments)", oldest first.
    if (call.function == function) texts.push_back(call.text());
  }
  return texts;
}

std::string handle_text(HWND window) { return detail::window_text(window); }

std::string handle_text(HKEY key) {
  static const std::pair<HKEY, const char*> roots[] = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
      {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
      {HKEY_CURRENT_USER_LOCAL_SETTINGS, "HKEY_CURRENT_USER_LOCAL_SETTINGS"},
      {HKEY_PERFORMANCE_TEXT, "HKEY_PERFORMANCE_TEXT"},
      {HKEY_PERFORMANCE_NLSTEXT, "HKEY_PERFORMANCE_NLSTEXT"},
  };
  for (const auto& [root, name] : roots) {
    if (root == key) return name;
  }
  // Handles other than the predefined roots print as hexadecimal, e.g. a key opened at 0x104 gives
  // "0x104".
  return detail::hex(reinterpret_cast<ULONG_PTR>(key));
}

}  // namespace zarivo::win32::stand_in

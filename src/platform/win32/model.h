#pragma once
// The state of the Linux stand-in shared by the Win32 functions (internal to this library).
// Every access happens with `Model::mutex` held, except the per-thread last error.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/desktop.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32::detail {

struct PendingFailure {
  stand_in::FailurePlan plan;
  std::size_t seen = 0;  // matching calls counted so far
};

struct RegistryValue {
  std::u16string name;  // as created
  DWORD type = REG_NONE;
  std::string data;
};

struct RegistryKey {
  std::u16string name;  // as created
  std::vector<RegistryValue> values;
  std::vector<RegistryKey> keys;
};

struct OpenKey {
  HKEY root = nullptr;
  std::vector<std::u16string> path;  // from the root, names as given
  REGSAM access = 0;
};

struct Model {
  std::mutex mutex;

  std::optional<std::filesystem::path> registry_file_setting;
  std::optional<std::filesystem::path> key_file_setting;

  // The HKEY_CURRENT_USER tree, once read from `registry_file`.
  std::optional<RegistryKey> current_user;
  std::filesystem::path registry_file;
  // The order of the tree's commits, which write the file with the mutex let go: each takes the
  // next number, and a file never gets a tree older than the one it holds. Never cleared, so
  // that a commit under way across a reset still finds its place.
  struct {
    std::uint64_t taken = 0;     // the numbers given so far
    std::size_t unfinished = 0;  // commits that have their number and have not ended
  } registry_commits;
  struct {
    std::filesystem::path file;  // the file last written
    std::uint64_t number = 0;    // the commit whose tree it holds
  } registry_written;
  std::map<ULONG_PTR, OpenKey> open_keys;
  ULONG_PTR next_handle = 0x100;

  std::optional<std::u16string> wallpaper;  // set during this session

  POINT cursor{0, 0};
  std::optional<DWORD> cursor_error;

  std::vector<PendingFailure> failures;
  std::deque<stand_in::Call> log;

  Desktop desktop;
};

Model& model();

// Empties the model's fields (with its mutex held).
void clear(Model& m);

// The arguments of one call, in the order of the function's parameters.
class Args {
 public:
  Args& operator()(std::string name, std::string value) {
    list.push_back(stand_in::Argument{std::move(name), std::move(value)});
    return *this;
  }
  std::vector<stand_in::Argument> list;
};

// Logs the call and takes the failure injected for it, if any.
std::optional<DWORD> begin_call(Model& m, std::string function, Args args);

// Argument texts for the call log.
std::string quoted(LPCWSTR text);
std::string quoted(LPCSTR text);
std::string hex(std::uint64_t value);
std::string size_text(const DWORD* size);
// "ptr" or "null".
std::string pointer_text(const void* pointer);
// A window or hook handle in hexadecimal, or "null".
std::string window_text(const void* handle);

// The path of a stand-in file: the setting, else the environment variable `variable`, else
// `file_name` in "$XDG_CONFIG_HOME/zarivo-win32" (or "$HOME/.config/zarivo-win32"). Empty when
// none of those can be resolved.
std::filesystem::path setting_path(const std::optional<std::filesystem::path>& setting,
                                   const char* variable, const char* file_name);

// Creates the missing folders of `folder` with mode 0700. Returns 0 or an errno value.
int create_private_folders(const std::filesystem::path& folder);

// The Windows error code closest to an errno value.
DWORD error_from_errno(int error_number);

// Length of a NUL-terminated UTF-16 text (0 for nullptr).
std::size_t text_length(LPCWSTR text);

// ---- The HKEY_CURRENT_USER tree (registry.cpp)

// Reads the registry file unless the tree is loaded. Returns ERROR_SUCCESS or the failure.
DWORD load_registry(Model& m);
// What a commit whose file cannot be written does with the tree.
enum class FailedCommit { undoes_change, keeps_change };
// Makes `updated` the tree and writes it to the registry file. `m.mutex`, which the caller holds,
// is let go while the file is written (other calls go on meanwhile and may change the model) and
// held again when this returns. Returns ERROR_SUCCESS or the failure; after a failure the tree is
// as it was before, unless `failed` keeps the change or a later commit already built on it.
DWORD commit_registry(Model& m, RegistryKey updated,
                      FailedCommit failed = FailedCommit::undoes_change);

bool same_name(std::u16string_view a, std::u16string_view b);
RegistryKey* find_key(RegistryKey& root, const std::vector<std::u16string>& path);
// Finds or creates the key; `created` tells whether any key was added.
RegistryKey& make_key(RegistryKey& root, const std::vector<std::u16string>& path, bool& created);
RegistryValue* find_value(RegistryKey& key, std::u16string_view name);
void put_value(RegistryKey& key, std::u16string_view name, DWORD type, std::string data);

// The key that holds the desktop settings.
const std::vector<std::u16string>& desktop_key_path();

}  // namespace zarivo::win32::detail

// The registry functions on Linux: the HKEY_CURRENT_USER tree of the model, kept in a JSON file
// whose form stand_in.h describes.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/case_fold.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/text.h"
#include "platform/win32/desktop_mirror.h"
#include "platform/win32/model.h"
#include "platform/win32/registry_helpers.h"

namespace zarivo::win32 {

namespace detail {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* format_name = "zarivo-win32-registry";

constexpr std::array<const char*, 12> type_names = {"REG_NONE",
                                                    "REG_SZ",
                                                    "REG_EXPAND_SZ",
                                                    "REG_BINARY",
                                                    "REG_DWORD",
                                                    "REG_DWORD_BIG_ENDIAN",
                                                    "REG_LINK",
                                                    "REG_MULTI_SZ",
                                                    "REG_RESOURCE_LIST",
                                                    "REG_FULL_RESOURCE_DESCRIPTOR",
                                                    "REG_RESOURCE_REQUIREMENTS_LIST",
                                                    "REG_QWORD"};

// A registry file that does not hold a tree of the expected form.
struct BadFile {};

// Names compare by their UTF-16 units, each under Unicode's simple case folding: every letter of
// the Basic Multilingual Plane without case, while the halves of a surrogate pair stay as they are
// (so letters beyond that plane keep their case, as on Windows).
std::u16string fold(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    // The simple folding of a letter of the plane is a letter of the plane.
    c = case_fold::fold(c);
  }
  return folded;
}

std::string hex_bytes(const std::string& data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * data.size());
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw BadFile{};
}

std::string bytes_from_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw BadFile{};
  std::string data;
  data.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    data += static_cast<char>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1]));
  }
  return data;
}

bool is_string_type(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

json value_to_json(const RegistryValue& value) {
  json out = json::object();
  out["name"] = zarivo::text::to_utf8(value.name);
  if (value.type < type_names.size()) {
    out["type"] = type_names[value.type];
  } else {
    out["type"] = value.type;
  }
  out["hex"] = hex_bytes(value.data);
  if (is_string_type(value.type)) out["text"] = value_text(value.data);
  return out;
}

json key_to_json(const RegistryKey& key, bool root) {
  json out = json::object();
  if (!root) out["name"] = zarivo::text::to_utf8(key.name);
  json values = json::array();
  for (const auto& value : key.values) values.push_back(value_to_json(value));
  out["values"] = std::move(values);
  json keys = json::array();
  for (const auto& child : key.keys) keys.push_back(key_to_json(child, false));
  out["keys"] = std::move(keys);
  return out;
}

const std::string& string_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) throw BadFile{};
  return found->get_ref<const std::string&>();
}

DWORD type_from_json(const json& type) {
  if (type.is_string()) {
    for (std::size_t i = 0; i < type_names.size(); ++i) {
      if (type.get_ref<const std::string&>() == type_names[i]) return static_cast<DWORD>(i);
    }
  } else if (type.is_number_unsigned() && type.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<DWORD>(type.get<std::uint64_t>());
  }
  throw BadFile{};
}

RegistryKey key_from_json(const json& object, bool root) {
  if (!object.is_object()) throw BadFile{};
  RegistryKey key;
  if (!root) key.name = zarivo::text::to_utf16(string_member(object, "name"));
  if (const auto values = object.find("values"); values != object.end()) {
    if (!values->is_array()) throw BadFile{};
    for (const json& item : *values) {
      if (!item.is_object() || !item.contains("type")) throw BadFile{};
      RegistryValue value;
      value.name = zarivo::text::to_utf16(string_member(item, "name"));
      value.type = type_from_json(item["type"]);
      if (item.contains("hex")) {
        value.data = bytes_from_hex(string_member(item, "hex"));
      } else if (item.contains("text")) {
        const auto bytes = registry_string_data(string_member(item, "text")).bytes;
        value.data.assign(bytes.begin(), bytes.end());
      }
      if (find_value(key, value.name) != nullptr) throw BadFile{};
      key.values.push_back(std::move(value));
    }
  }
  if (const auto keys = object.find("keys"); keys != object.end()) {
    if (!keys->is_array()) throw BadFile{};
    for (const json& item : *keys) {
      RegistryKey child = key_from_json(item, false);
      if (child.name.empty()) throw BadFile{};
      for (const auto& sibling : key.keys) {
        if (same_name(sibling.name, child.name)) throw BadFile{};
      }
      key.keys.push_back(std::move(child));
    }
  }
  return key;
}

// The keys every user profile has.
RegistryKey fresh_profile() {
  RegistryKey root;
  bool created = false;
  make_key(root, desktop_key_path(), created);
  make_key(root, {u"Software", u"Microsoft", u"Windows", u"CurrentVersion", u"Run"}, created);
  make_key(root,
           {u"Software", u"Microsoft", u"Windows", u"CurrentVersion", u"Explorer",
            u"StartupApproved", u"Run"},
           created);
  return root;
}

}  // namespace

bool same_name(std::u16string_view a, std::u16string_view b) { return fold(a) == fold(b); }

// The informative text of a string value: its UTF-16 units without trailing NULs, other NULs as
// line breaks.
std::string value_text(const std::string& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                   (static_cast<unsigned char>(data[i + 1]) << 8));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  for (char16_t& unit : units) {
    if (unit == u'\0') unit = u'\n';
  }
  return zarivo::text::to_utf8(units);
}

RegistryKey* find_key(RegistryKey& root, const std::vector<std::u16string>& path) {
  RegistryKey* key = &root;
  for (const auto& name : path) {
    RegistryKey* next = nullptr;
    for (auto& child : key->keys) {
      if (same_name(child.name, name)) next = &child;
    }
    if (next == nullptr) return nullptr;
    key = next;
  }
  return key;
}

RegistryKey& make_key(RegistryKey& root, const std::vector<std::u16string>& path, bool& created) {
  RegistryKey* key = &root;
  for (const auto& name : path) {
    RegistryKey* next = nullptr;
    for (auto& child : key->keys) {
      if (same_name(child.name, name)) next = &child;
    }
    if (next == nullptr) {
      key->keys.push_back(RegistryKey{name, {}, {}});
      next = &key->keys.back();
      created = true;
    }
    key = next;
  }
  return *key;
}

RegistryValue* find_value(RegistryKey& key, std::u16string_view name) {
  for (auto& value : key.values) {
    if (same_name(value.name, name)) return &value;
  }
  return nullptr;
}

void put_value(RegistryKey& key, std::u16string_view name, DWORD type, std::string data) {
  if (RegistryValue* value = find_value(key, name)) {
    value->type = type;
    value->data = std::move(data);
  } else {
    key.values.push_back(RegistryValue{std::u16string(name), type, std::move(data)});
  }
}

const std::vector<std::u16string>& desktop_key_path() {
  static const std::vector<std::u16string> path = {u"Control Panel", u"Desktop"};
  return path;
}

DWORD load_registry(Model& m) {
  if (m.current_user) return ERROR_SUCCESS;
  const auto path = setting_path(m.registry_file_setting, "ZARIVO_REGISTRY_FILE", "registry.json");
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) {
    m.registry_file = path;
    m.current_user = fresh_profile();
    return ERROR_SUCCESS;
  }
  const auto contents = zarivo::files::read_file(path);
  if (!contents) return ERROR_BADDB;
  try {
    const json document = json::parse(*contents);
    if (!document.is_object() || document.value("version", json()) != json(1) ||
        !document.contains("HKEY_CURRENT_USER")) {
      return ERROR_BADDB;
    }
    m.current_user = key_from_json(document["HKEY_CURRENT_USER"], true);
  } catch (const BadFile&) {
    return ERROR_BADDB;
  } catch (const json::exception&) {
    return ERROR_BADDB;
  }
  m.registry_file = path;
  return ERROR_SUCCESS;
}

namespace {

// Lets go of a mutex that the caller holds, for its own scope.
class Unlocked {
 public:
  explicit Unlocked(std::mutex& mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~Unlocked() { mutex_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  std::mutex& mutex_;
};

// Writes the tree of commit `number` to `file`, without the model's mutex, under the lock of the
// file's folder, which puts this process's writes and other processes' saves into the folder in
// turn. A tree older than one already written there is not written: the newer one holds its
// change.
DWORD write_registry_file(Model& m, const std::filesystem::path& file, const std::string& text,
                          std::uint64_t number) {
  if (create_private_folders(file.parent_path()) != 0) return ERROR_CANTWRITE;
  // The file's folder may be the data folder: its saves take turns with the program's others.
  const auto lock = zarivo::FolderLock::take(file.parent_path());
  if (!lock) return ERROR_CANTWRITE;
  {
    std::lock_guard model_lock(m.mutex);
    if (m.registry_written.file == file && m.registry_written.number >= number)
      return ERROR_SUCCESS;
  }
  if (!zarivo::files::replace_file(file, text)) return ERROR_CANTWRITE;
  std::lock_guard model_lock(m.mutex);
  m.registry_written = {file, number};
  return ERROR_SUCCESS;
}

}  // namespace

DWORD commit_registry(Model& m, RegistryKey updated, FailedCommit failed) {
  json document = json::object();
  document["format"] = format_name;
  document["version"] = 1;
  document["HKEY_CURRENT_USER"] = key_to_json(updated, true);
  const std::string text = document.dump(2) + "\n";
  const std::filesystem::path file = m.registry_file;
  // The tree is the new one at once, so that a call made while the file is written builds on it.
  std::optional<RegistryKey> previous = std::exchange(m.current_user, std::move(updated));
  const std::uint64_t number = ++m.registry_commits.taken;
  ++m.registry_commits.unfinished;
  DWORD status;
  {
    const Unlocked writing(m.mutex);
    status = write_registry_file(m, file, text, number);
  }
  --m.registry_commits.unfinished;
  // Undone only while no later commit has built on this tree and none is still being written;
  // otherwise the later trees, which hold the change too, decide what the file keeps.
  if (status != ERROR_SUCCESS && failed == FailedCommit::undoes_change &&
      m.registry_commits.taken == number && m.registry_commits.unfinished == 0 &&
      m.registry_file == file) {
    m.current_user = std::move(previous);
  }
  return status;
}

}  // namespace detail

namespace {

using detail::Model;
using detail::RegistryKey;

enum class Root { current_user, other };

// What a handle stands for.
struct Target {
  Root root = Root::other;
  std::vector<std::u16string> path;
  REGSAM access = 0;
};

bool is_predefined(HKEY key) {
  return reinterpret_cast<ULONG_PTR>(key) >= reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT);
}

std::optional<Target> resolve(const Model& m, HKEY key) {
  if (key == HKEY_CURRENT_USER) return Target{Root::current_user, {}, KEY_ALL_ACCESS};
  if (is_predefined(key)) return Target{Root::other, {}, KEY_ALL_ACCESS};
  const auto found = m.open_keys.find(reinterpret_cast<ULONG_PTR>(key));
  if (found == m.open_keys.end()) return std::nullopt;
  const auto& open = found->second;
  return Target{open.root == HKEY_CURRENT_USER ? Root::current_user : Root::other, open.path,
                open.access};
}

// The longest key name that can be created, and the longest that an open looks for: a longer one
// is refused (ERROR_INVALID_PARAMETER), one of 256 units is not found.
constexpr std::size_t longest_key_name = 255;
constexpr std::size_t longest_looked_up_name = 256;

// Splits "a\b\c" into its names. A path may not start with a backslash; the empty names of doubled
// and trailing backslashes are skipped. Names too long fail with ERROR_INVALID_PARAMETER.
std::expected<std::vector<std::u16string>, DWORD> split_path(LPCWSTR sub_key, bool create) {
  std::vector<std::u16string> names;
  const std::u16string_view text(sub_key == nullptr ? u"" : sub_key, detail::text_length(sub_key));
  if (text.starts_with(u'\\')) return std::unexpected(ERROR_BAD_PATHNAME);
  const std::size_t longest = create ? longest_key_name : longest_looked_up_name;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(u'\\', start), text.size());
    if (end - start > longest) return std::unexpected(ERROR_INVALID_PARAMETER);
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Whether string data ends in a NUL unit (data of one byte: whether that byte is 0).
bool ends_in_nul(const std::string& data) {
  const std::size_t last = data.size() < 2 ? 0 : data.size() - 2;
  return data.find_first_not_of('\0', last) == std::string::npos;
}

// The bytes RegSetValueExW keeps: exactly the `size` bytes it was given. (Windows, for string data
// whose last unit is not NUL, reads the caller's memory past the size and keeps a NUL it finds
// there; the stand-in reads nothing past the size, since the memory there need not exist.)
std::string stored_data(const BYTE* data, DWORD size) {
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), size);
}

std::u16string_view value_name(LPCWSTR name) {
  return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

HKEY new_handle(Model& m, std::vector<std::u16string> path, REGSAM access) {
  const ULONG_PTR value = m.next_handle;
  m.next_handle += 4;
  m.open_keys[value] = detail::OpenKey{HKEY_CURRENT_USER, std::move(path), access};
  return reinterpret_cast<HKEY>(value);
}

std::string key_text(HKEY key) { return stand_in::handle_text(key); }

std::string security_text(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return "null";
  return "{length=" + std::to_string(attributes->nLength) +
         ", descriptor=" + detail::pointer_text(attributes->lpSecurityDescriptor) +
         ", inherit=" + std::to_string(attributes->bInheritHandle) + "}";
}

// Opens or creates `sub_key` below `key`.
LSTATUS open_key(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                 LPDWORD lpdwDisposition, Model& m) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  const auto target = resolve(m, hKey);
  if (!target) return ERROR_INVALID_HANDLE;
  const auto names = split_path(lpSubKey, create);
  if (!names) return static_cast<LSTATUS>(names.error());
  if (target->root != Root::current_user)
    return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  if (const DWORD error = detail::load_registry(m); error != ERROR_SUCCESS) return error;
  if (detail::find_key(*m.current_user, target->path) == nullptr) return ERROR_KEY_DELETED;
  std::vector<std::u16string> path = target->path;
  path.insert(path.end(), names->begin(), names->end());
  if (detail::find_key(*m.current_user, path) != nullptr) {
    if (lpdwDisposition != nullptr) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
  } else if (!create) {
    return ERROR_FILE_NOT_FOUND;
  } else {
    RegistryKey updated = *m.current_user;
    bool created = false;
    detail::make_key(updated, path, created);
    if (const DWORD error = detail::commit_registry(m, std::move(updated));
        error != ERROR_SUCCESS) {
      return error;
    }
    if (lpdwDisposition != nullptr) *lpdwDisposition = REG_CREATED_NEW_KEY;
  }
  *phkResult = new_handle(m, std::move(path), samDesired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY));
  return ERROR_SUCCESS;
}

// Finds the key of a handle for a value operation on `name` that needs `right`; a value the
// desktop mirrors is brought up to date first.
LSTATUS value_key(Model& m, HKEY hKey, std::u16string_view name, REGSAM right, bool writing,
                  RegistryKey*& key) {
  const auto target = resolve(m, hKey);
  if (!target) return ERROR_INVALID_HANDLE;
  if (target->root != Root::current_user)
    return writing ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  if ((target->access & right) != right) return ERROR_ACCESS_DENIED;
  if (const DWORD error = detail::load_registry(m); error != ERROR_SUCCESS) return error;
  detail::pull_startup_entry(m, target->path, name);
  key = detail::find_key(*m.current_user, target->path);
  return key == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Applies `change` of the value `name` to the handle's key in a copy of the tree, hands a mirrored
// value to the desktop and commits the copy; the handle's key is known to exist.
template <class Change>
LSTATUS change_key(Model& m, HKEY hKey, std::u16string_view name, Change change) {
  const auto target = resolve(m, hKey);
  RegistryKey updated = *m.current_user;
  change(*detail::find_key(updated, target->path));
  if (const DWORD error = detail::push_startup_entry(updated, target->path, name);
      error != ERROR_SUCCESS) {
    return static_cast<LSTATUS>(error);
  }
  return static_cast<LSTATUS>(detail::commit_registry(m, std::move(updated)));
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  auto& m = detail::model();
  std::lock_guard lock(m.mutex);
  if (auto error = detail::begin_call(
          m, "RegCreateKeyExW",
          detail::Args()("hkey", key_text(hKey))("subkey", detail::quoted(lpSubKey))(
              "reserved", std::to_string(Reserved))("class", detail::quoted(lpClass))(
              "options", detail::hex(dwOptions))("access", detail::hex(samDesired))(
              "security", security_text(lpSecurityAttributes))(
              "result", detail::pointer_text(phkResult))("disposition",
                                                         detail::pointer_text(lpdwDisposition)))) {
    if (phkResult != nullptr) *phkResult = nullptr;
    return static_cast<LSTATUS>(*error);
  }
  if (Reserved != 0) return ERROR_INVALID_PARAMETER;
  return open_key(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition, m);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  auto& m = detail::model();
  std::lock_guard lock(m.mutex);
  if (auto error = detail::begin_call(
          m, "RegOpenKeyExW",
          detail::Args()("hkey", key_text(hKey))("subkey", detail::quoted(lpSubKey))(
              "options", detail::hex(ulOptions))("access", detail::hex(samDesired))(
              "result", detail::pointer_text(phkResult)))) {
    if (phkResult != nullptr) *phkResult = nullptr;
    return static_cast<LSTATUS>(*error);
  }
  return open_key(hKey, lpSubKey, samDesired, false, phkResult, nullptr, m);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  auto& m = detail::model();
  std::lock_guard lock(m.mutex);
  if (auto error = detail::begin_call(
          m, "RegSetValueExW",
          detail::Args()("hkey", key_text(hKey))("name", detail::quoted(lpValueName))(
              "reserved", std::to_string(Reserved))("type", std::to_string(dwType))(
              "data", detail::pointer_text(lpData))("size", std::to_string(cbData)))) {
    return static_cast<LSTATUS>(*error);
  }
  if (lpData == nullptr && cbData > 0) return ERROR_NOACCESS;
  if (Reserved != 0) return ERROR_INVALID_PARAMETER;
  RegistryKey* key = nullptr;
  if (const LSTATUS status = value_key(m, hKey, value_name(lpValueName), KEY_SET_VALUE, true, key);
      status != ERROR_SUCCESS) {
    return status;
  }
  std::string data = stored_data(lpData, cbData);
  return change_key(m, hKey, value_name(lpValueName), [&](RegistryKey& target) {
    detail::put_value(target, value_name(lpValueName), dwType, std::move(data));
  });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  auto& m = detail::model();
  std::lock_guard lock(m.mutex);
  if (auto error = detail::begin_call(
          m, "RegQueryValueExW",
          detail::Args()("hkey", key_text(hKey))("name", detail::quoted(lpValueName))(
              "reserved", detail::pointer_text(lpReserved))("type", detail::pointer_text(lpType))(
              "data", detail::pointer_text(lpData))("size", detail::size_text(lpcbData)))) {
    return static_cast<LSTATUS>(*error);
  }
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  RegistryKey* key = nullptr;
  if (const LSTATUS status =
          value_key(m, hKey, value_name(lpValueName), KEY_QUERY_VALUE, false, key);
      status != ERROR_SUCCESS) {
    return status;
  }
  const detail::RegistryValue* value = detail::find_value(*key, value_name(lpValueName));
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  if (lpType != nullptr) *lpType = value->type;
  const auto size = static_cast<DWORD>(value->data.size());
  if (lpData != nullptr && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData != nullptr) {
    std::copy(value->data.begin(), value->data.end(), lpData);
    if (detail::is_string_type(value->type) && *lpcbData - size >= sizeof(WCHAR) &&
        !ends_in_nul(value->data)) {
      lpData[size] = 0;
      lpData[size + 1] = 0;
    }
  }
  if (lpcbData != nullptr) *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  auto& m = detail::model();
  std::lock_guard lock(m.mutex);
  if (auto error = detail::begin_call(
          m, "RegDeleteValueW",
          detail::Args()("hkey", key_text(hKey))("name", detail::quoted(lpValueName)))) {
    return static_cast<LSTATUS>(*error);
  }
  RegistryKey* key = nullptr;
  if (const LSTATUS status = value_key(m, hKey, value_name(lpValueName), KEY_SET_VALUE, true, key);
      status != ERROR_SUCCESS) {
    return status;
  }
  if (detail::find_value(*key, value_name(lpValueName)) == nullptr) return ERROR_FILE_NOT_FOUND;
  return change_key(m, hKey, value_name(lpValueName), [&](RegistryKey& target) {
    std::erase_if(target.values, [&](const detail::RegistryValue& value) {
      return detail::same_name(value.name, value_name(lpValueName));
    });
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  auto& m = detail::model();
  std::lock_guard lock(m.mutex);
  if (auto error = detail::begin_call(m, "RegCloseKey", detail::Args()("hkey", key_text(hKey)))) {
    return static_cast<LSTATUS>(*error);
  }
  if (is_predefined(hKey)) return ERROR_SUCCESS;
  return m.open_keys.erase(reinterpret_cast<ULONG_PTR>(hKey)) == 1 ? ERROR_SUCCESS
                                                                   : ERROR_INVALID_HANDLE;
}

}  // namespace zarivo::win32

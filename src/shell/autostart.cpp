/*
 * Manages launch at login through the registry under HKEY_CURRENT_USER. Enabling writes the
 * command line from `launch_command_line` into the Run key, then an approval entry into
 * StartupApproved. Disabling deletes only the Run value, and the check reads both. `OpenKey` holds
 * each opened key and closes it at scope exit, and each operation closes its key before it
 * returns. The low-level registry routines answer raw Windows codes, which `registry_failure`
 * turns into message text.
 */
#include "shell/autostart.h"

#include <filesystem>
#include <system_error>

#include "common/text.h"

namespace zarivo::shell {

using namespace win32;

namespace {

// The first query uses this many bytes; larger values cost one more query.
constexpr DWORD kFirstBufferSize = 2048;
// `read_registry_value` rejects any type from this value up with ERROR_BAD_FILE_TYPE.
constexpr DWORD kFirstUnknownType = 12;  // above REG_QWORD
// Only the last 8 bytes of an approval entry are examined; `kApprovedEntry`, which enable writes,
// has 0 in each of them, so it reads back as allowing the start.
constexpr std::size_t kApprovalBytes = 8;

wide_string wide(std::string_view text) { return to_wide(text); }

std::unexpected<std::string> registry_failure(DWORD code) {
  return fail(system_error_message(code));
}

bool is_text_type(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A key opened under HKEY_CURRENT_USER, closed when it goes out of scope.
class OpenKey {
 public:
  // The handle is wrapped only on success; on failure the code is passed on and there is nothing
  // to close.
  static RegistryResult<OpenKey> open(const WCHAR* path, REGSAM access) {
    auto key = open_registry_key(HKEY_CURRENT_USER, path, access);
    if (!key) return std::unexpected(key.error());
    return OpenKey(*key);
  }
  // The moved-from object holds null, so its destructor closes nothing.
  OpenKey(OpenKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  OpenKey& operator=(OpenKey&&) = delete;
  ~OpenKey() { close(); }

  HKEY get() const { return key_; }
  void close() {
    // The handle is swapped for null before closing, so an explicit `close` followed by the
    // destructor closes it only once.
    if (key_ != nullptr) close_registry_key(std::exchange(key_, nullptr));
  }

 private:
  explicit OpenKey(HKEY key) : key_(key) {}
  HKEY key_;
};

// Whether the approval entry allows the start; nothing when it does not decide.
std::optional<bool> approval(const LaunchRegistration& registration) {
  // A missing key, a missing value or an entry shorter than 8 bytes gives nothing, which the
  // caller treats as allowed.
  auto key = OpenKey::open(kStartupApprovedKey, KEY_READ);
  if (!key) return std::nullopt;
  const auto entry = read_registry_value(key->get(), registration.app_name);
  key->close();
  if (!entry || entry->bytes.size() < kApprovalBytes) return std::nullopt;
  // For a 12-byte entry this checks bytes 4 to 11; any non-zero byte forbids the start.
  for (std::size_t i = entry->bytes.size() - kApprovalBytes; i < entry->bytes.size(); ++i) {
    if (entry->bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

Result<LaunchRegistration> build_launch_registration(LaunchRegistrationSettings settings) {
  // The name is checked first, so settings missing both report only the name.
  if (!settings.app_name) return fail("app_name shouldn't be None");
  if (!settings.app_path) return fail("app_path shouldn't be None");
  return LaunchRegistration{std::move(*settings.app_name), std::move(*settings.app_path),
                            settings.args ? std::move(*settings.args) : std::vector<std::string>{}};
}

std::string launch_command_line(const LaunchRegistration& registration) {
  // The path is quoted so that spaces survive; with no arguments the line still ends in the blank.
  std::string line = "\"" + registration.app_path + "\" ";
  for (std::size_t i = 0; i < registration.args.size(); ++i) {
    if (i > 0) line += ' ';
    line += registration.args[i];
  }
  return line;
}

Result<bool> launch_at_login_enabled(const LaunchRegistration& registration) {
  auto run = OpenKey::open(kRunKey, KEY_READ);
  if (!run) return registry_failure(run.error());
  // Any read failure, a non-text type included, counts as not registered; only failing to open the
  // Run key is an error.
  const bool registered = read_registry_text(run->get(), registration.app_name).has_value();
  run->close();
  if (!registered) return false;
  return approval(registration).value_or(true);
}

Result<> enable_launch_at_login(const LaunchRegistration& registration) {
  {
    auto run = OpenKey::open(kRunKey, KEY_SET_VALUE);
    if (!run) return registry_failure(run.error());
    const RegistryData command = registry_string_data(launch_command_line(registration));
    if (auto written = write_registry_value(run->get(), registration.app_name, command); !written) {
      return registry_failure(written.error());
    }
  }
  auto approved = OpenKey::open(kStartupApprovedKey, KEY_SET_VALUE);
  if (!approved) return {};  // the Run value alone is the registration then
  const RegistryData entry{std::vector<BYTE>(kApprovedEntry.begin(), kApprovedEntry.end()),
                           REG_BINARY};
  // An approval entry already present under this name is overwritten with `kApprovedEntry`.
  const auto written = write_registry_value(approved->get(), registration.app_name, entry);
  approved->close();
  if (!written) return registry_failure(written.error());
  return {};
}

Result<> disable_launch_at_login(const LaunchRegistration& registration) {
  auto run = OpenKey::open(kRunKey, KEY_SET_VALUE);
  if (!run) return registry_failure(run.error());
  // The approval entry is left in place, so a later enable overwrites it.
  const auto deleted = delete_registry_value(run->get(), registration.app_name);
  run->close();
  if (!deleted) return registry_failure(deleted.error());
  return {};
}

RegistryResult<HKEY> open_registry_key(HKEY root, const WCHAR* path, REGSAM access) {
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(root, path, 0, access, &key);
  if (status != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return std::unexpected(static_cast<DWORD>(status));
  }
  return key;
}

RegistryResult<RegistryData> read_registry_value(HKEY key, std::string_view name) {
  const wide_string value_name = wide(name);
  std::vector<BYTE> buffer(kFirstBufferSize);
  // For a 5000-byte value, the first query fails with ERROR_MORE_DATA and a size of 5000, the
  // buffer grows, and the second query succeeds; a value that grows in between simply loops again.
  for (;;) {
    DWORD type = REG_NONE;
    auto size = static_cast<DWORD>(buffer.size());
    const LSTATUS status =
        RegQueryValueExW(key, value_name.c_str(), nullptr, &type, buffer.data(), &size);
    if (status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
      buffer.resize(size);
      continue;
    }
    if (status != static_cast<LSTATUS>(ERROR_SUCCESS)) {
      return std::unexpected(static_cast<DWORD>(status));
    }
    if (type >= kFirstUnknownType) return std::unexpected(ERROR_BAD_FILE_TYPE);
    // Shrinks the buffer to the byte count actually returned.
    buffer.resize(size);
    return RegistryData{std::move(buffer), type};
  }
}

RegistryResult<std::string> read_registry_text(HKEY key, std::string_view name) {
  auto value = read_registry_value(key, name);
  if (!value) return std::unexpected(value.error());
  if (!is_text_type(value->type)) return std::unexpected(ERROR_BAD_FILE_TYPE);
  return registry_text(value->bytes, value->type);
}

std::string registry_text(const std::vector<BYTE>& data, DWORD type) {
  std::u16string units;
  units.reserve(data.size() / 2);
  // Little-endian pairs, low byte first: 0x41 0x00 give u'A'; `i + 1 < size` leaves an odd last
  // byte out.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (type == REG_MULTI_SZ) {
    for (char16_t& unit : units) {
      if (unit == u'\0') unit = u'\n';
    }
  }
  return zarivo::text::to_utf8(units);
}

RegistryResult<> write_registry_value(HKEY key, std::string_view name, const RegistryData& data) {
  const wide_string value_name = wide(name);
  // The data's byte count is passed as its size, so text data must already include whatever
  // terminator the caller wants stored.
  const LSTATUS status = RegSetValueExW(key, value_name.c_str(), 0, data.type, data.bytes.data(),
                                        static_cast<DWORD>(data.bytes.size()));
  if (status != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return std::unexpected(static_cast<DWORD>(status));
  }
  return {};
}

RegistryResult<> delete_registry_value(HKEY key, std::string_view name) {
  const wide_string value_name = wide(name);
  const LSTATUS status = RegDeleteValueW(key, value_name.c_str());
  if (status != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return std::unexpected(static_cast<DWORD>(status));
  }
  return {};
}

Result<std::shared_ptr<LaunchAtLogin>> make_launch_at_login(LaunchRegistrationSettings settings) {
  auto registration = build_launch_registration(std::move(settings));
  // A build error is passed on unchanged, and no facility is made.
  if (!registration) return fail(registration.error());
  return std::make_shared<LaunchAtLogin>(std::move(*registration));
}

std::optional<std::string> running_executable_path() {
  std::error_code error;
  // Any filesystem error while reading this link gives nothing.
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.string();
}

}  // namespace zarivo::shell

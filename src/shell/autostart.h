#pragma once
// Launch at login: a value in the user's Run key holding the command line that starts the program,
// plus Explorer's start-up approval entry that allows it. The three operations (is enabled,
// enable, disable) ask the registry every time; nothing is kept in between.
//
// Registry reads follow fixed rules: a raw read starts with a 2048-byte buffer and grows it to the
// size reported with ERROR_MORE_DATA; a type of 12 or above fails with ERROR_BAD_FILE_TYPE. A text
// read takes REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ only (else ERROR_BAD_FILE_TYPE), reads the data
// as UTF-16 code units (an odd last byte is ignored, an unpaired surrogate becomes U+FFFD), drops
// trailing NULs and, in a REG_MULTI_SZ value, turns every other NUL into a line feed. A failed
// registry call is reported as the system's text followed by the code ("... (os error 2)").

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/host/app_builder.h"
#include "platform/win32/registry_helpers.h"
#include "platform/win32/win32.h"

namespace zarivo::shell {

// Both keys lie under HKEY_CURRENT_USER.
inline constexpr const win32::WCHAR* kRunKey =
    ZARIVO_WIDE("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
inline constexpr const win32::WCHAR* kStartupApprovedKey =
    ZARIVO_WIDE("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run");
// The approval entry written on registration: the start is allowed.
inline constexpr std::array<win32::BYTE, 12> kApprovedEntry = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The argument the Run value starts the program with.
inline constexpr std::string_view kAutostartArgument = "--autostart";

struct LaunchRegistration {
  std::string app_name;  // the name of both registry values
  std::string app_path;  // the executable's full path
  std::vector<std::string> args;
};

// What a registration is built from; each setting may be missing.
struct LaunchRegistrationSettings {
  std::optional<std::string> app_name;
  std::optional<std::string> app_path;
  std::optional<std::vector<std::string>> args;  // missing: no arguments
};

// Fails with "app_name shouldn't be None" without a name, else with "app_path shouldn't be None"
// without a path.
Result<LaunchRegistration> build_launch_registration(LaunchRegistrationSettings settings);

// The Run value's data: the path in double quotes, one blank, the arguments joined by blanks.
std::string launch_command_line(const LaunchRegistration& registration);

// True when the Run value reads as text and the approval entry does not forbid the start (an
// entry of at least 8 bytes forbids it when any of its last 8 bytes is not 0).
Result<bool> launch_at_login_enabled(const LaunchRegistration& registration);
// Writes the Run value, then the approval entry (skipped when its key cannot be opened).
Result<> enable_launch_at_login(const LaunchRegistration& registration);
// Deletes the Run value (a missing one is an error); the approval entry stays.
Result<> disable_launch_at_login(const LaunchRegistration& registration);

// ---- Registry routines; a failure carries the Windows error code

template <class T = void>
using RegistryResult = std::expected<T, win32::DWORD>;

// RegOpenKeyExW on `root`; close the key with win32::close_registry_key.
RegistryResult<win32::HKEY> open_registry_key(win32::HKEY root, const win32::WCHAR* path,
                                              win32::REGSAM access);
// The value's data and type by the raw read rules.
RegistryResult<win32::RegistryData> read_registry_value(win32::HKEY key, std::string_view name);
// The value as text by the text read rules.
RegistryResult<std::string> read_registry_text(win32::HKEY key, std::string_view name);
// The text of string data of `type` by the text read rules (the type is not checked).
std::string registry_text(const std::vector<win32::BYTE>& data, win32::DWORD type);
RegistryResult<> write_registry_value(win32::HKEY key, std::string_view name,
                                      const win32::RegistryData& data);
RegistryResult<> delete_registry_value(win32::HKEY key, std::string_view name);

// ---- The framework's launch-at-login facility

class LaunchAtLogin : public host::AutostartFacility {
 public:
  explicit LaunchAtLogin(LaunchRegistration registration)
      : registration_(std::move(registration)) {}

  Result<bool> is_enabled() override { return launch_at_login_enabled(registration_); }
  Result<> enable() override { return enable_launch_at_login(registration_); }
  Result<> disable() override { return disable_launch_at_login(registration_); }

  const LaunchRegistration& registration() const { return registration_; }

 private:
  LaunchRegistration registration_;
};

// The facility of one registration, or the error of building it.
Result<std::shared_ptr<LaunchAtLogin>> make_launch_at_login(LaunchRegistrationSettings settings);

// The running executable's full path, when the system tells it.
std::optional<std::string> running_executable_path();

}  // namespace zarivo::shell

#pragma once
// The user's XDG autostart entry as the stand-in's Run value:
// "$XDG_CONFIG_HOME/autostart/<id>.desktop"
// ($HOME/.config when XDG_CONFIG_HOME is unset or relative), written whole through a temporary file
// and a rename, read back for what the desktop will start, removed when the Run value goes. A
// command holding a control character is refused (an entry cannot hold one). A program path
// holding "%" is named in Exec by a link of the program's own without "%" in its data folder
// ("$APPDATA/<desktop_id>/<name>"), since GLib's launcher checks Exec's program unexpanded.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32/desktop_mirror.h"

namespace zarivo::linux_desktop {

struct AutostartIdentity {
  std::string run_value;   // the Run value's name
  std::string desktop_id;  // the file's name without ".desktop"
  std::string name;        // Name
  std::string icon;        // Icon
};

// The autostart folder of the environment; empty when neither variable gives one.
std::filesystem::path autostart_folder();

class AutostartFile : public win32::native::StartupMirror {
 public:
  // `folder` empty: autostart_folder() at each use; `data_folder` empty: "$APPDATA/<desktop_id>"
  // (APPDATA absolute) at each use.
  explicit AutostartFile(AutostartIdentity identity, std::filesystem::path folder = {},
                         std::filesystem::path data_folder = {});

  std::u16string value_name() const override;
  std::optional<win32::native::StartupEntry> read() override;
  win32::DWORD write(const win32::native::StartupEntry& entry) override;
  win32::DWORD remove() override;

  std::filesystem::path path() const;
  // The link that stands for a program path holding "%"; empty without a data folder.
  std::filesystem::path program_link() const;

 private:
  AutostartIdentity identity_;
  std::filesystem::path folder_;
  std::filesystem::path data_folder_;
};

}  // namespace zarivo::linux_desktop

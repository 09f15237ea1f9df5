/*
 * Turns what the session says of itself, and a fill style, into what each desktop is told.
 * choose_desktop walks the colon-separated XDG_CURRENT_DESKTOP list through family_of, and
 * choose_wallpaper_route and settings_fallback build on that family and the environment flags to
 * pick a route. file_uri, script_string and plasma_script build the text handed to a desktop,
 * while the three fill mappers give one WallpaperFill in each family's own terms. xfce_backdrop_of
 * and xfce_backdrops work on xfconf property names, parsing them with take_segment. Nothing keeps
 * state, so the functions may be called in any order.
 */
#include "platform/linux_desktop/wallpaper_rules.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace zarivo::linux_desktop {

namespace {

// Case-insensitive byte comparison that needs equal lengths first, so "kde" matches "KDE" but
// "KDE5" does not. The cast to unsigned char keeps bytes above 0x7f from reaching tolower as
// negative values.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Linear search over the eight names; the first match is returned. An empty piece, such as the one
// between the colons of "a::b", matches nothing.
std::optional<DesktopFamily> family_of(std::string_view name) {
  struct Known {
    std::string_view name;
    DesktopFamily family;
  };
  static constexpr std::array<Known, 8> known = {{{"GNOME", DesktopFamily::gnome},
                                                  {"Unity", DesktopFamily::gnome},
                                                  {"Budgie", DesktopFamily::gnome},
                                                  {"X-Cinnamon", DesktopFamily::cinnamon},
                                                  {"Cinnamon", DesktopFamily::cinnamon},
                                                  {"MATE", DesktopFamily::mate},
                                                  {"XFCE", DesktopFamily::xfce},
                                                  {"KDE", DesktopFamily::plasma}}};
  for (const Known& entry : known) {
    if (same_letters(entry.name, name)) return entry.family;
  }
  return std::nullopt;
}

// Consumes "<prefix><rest up to the next slash>/" from `text`; false when it does not start so
// or the rest is empty (or, with `digits`, not all digits).
bool take_segment(std::string_view& text, std::string_view prefix, bool digits) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  const std::size_t slash = text.find('/');
  // Position 0 means an empty rest (e.g. "screen/"), and npos means no slash follows, so every
  // segment, the last included, must end in '/'. On failure the prefix is already consumed, but
  // callers discard `text` then.
  if (slash == 0 || slash == std::string_view::npos) return false;
  if (digits) {
    for (std::size_t i = 0; i < slash; ++i) {
      // Only the screen and workspace numbers are checked; monitor names such as "HDMI-1" are
      // taken with `digits` false.
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
  }
  // Skips the segment and its slash, so the next take_segment starts at the next prefix.
  text.remove_prefix(slash + 1);
  return true;
}

}  // namespace

DesktopFamily choose_desktop(std::string_view xdg_current_desktop) {
  std::size_t start = 0;
  // Using "<=" visits the empty piece after a trailing colon and treats an empty string as one
  // empty name. For "ubuntu:GNOME", "ubuntu" matches nothing, start becomes 7 and "GNOME" gives
  // gnome.
  while (start <= xdg_current_desktop.size()) {
    const std::size_t end =
        std::min(xdg_current_desktop.find(':', start), xdg_current_desktop.size());
    if (const auto family = family_of(xdg_current_desktop.substr(start, end - start))) {
      return *family;
    }
    start = end + 1;
  }
  return DesktopFamily::other;
}

WallpaperRoute choose_wallpaper_route(const SessionFacts& session) {
  // A known family wins before any Wayland or X check, so GNOME on Wayland still gets
  // desktop_settings.
  if (choose_desktop(session.current_desktop) != DesktopFamily::other) {
    return WallpaperRoute::desktop_settings;
  }
  if (session.wayland) {
    // A Wayland session without SWAYSOCK is unsupported even when DISPLAY is also set.
    return session.sway_socket ? WallpaperRoute::sway_ipc : WallpaperRoute::unsupported;
  }
  return session.x_display ? WallpaperRoute::x_root_window : WallpaperRoute::stand_in_only;
}

WallpaperRoute settings_fallback(const SessionFacts& session) {
  // The same choice as choose_wallpaper_route makes for an unknown family, except that sway is not
  // tried: Wayland always ends in unsupported here.
  if (session.wayland) return WallpaperRoute::unsupported;
  return session.x_display ? WallpaperRoute::x_root_window : WallpaperRoute::stand_in_only;
}

std::string file_uri(const std::filesystem::path& absolute_path) {
  std::string uri = "file://";
  for (const char c : absolute_path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      // "%XX" is three characters plus the terminator; %02X writes uppercase hex, so byte 0xC3
      // becomes "%C3".
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  return uri;
}

std::string_view gsettings_picture_option(WallpaperFill fill) {
  switch (fill) {
    case WallpaperFill::center:
      return "centered";
    case WallpaperFill::fit:
      return "scaled";
    case WallpaperFill::span:
      return "spanned";
    case WallpaperFill::stretch:
      return "stretched";
    case WallpaperFill::tile:
      return "wallpaper";
    case WallpaperFill::fill:
      // `fill`, and any value outside the listed cases, falls out of the switch to the default
      // "zoom".
      break;
  }
  return "zoom";
}

int xfce_image_style(WallpaperFill fill) {
  switch (fill) {
    case WallpaperFill::center:
      return 1;
    case WallpaperFill::tile:
      return 2;
    case WallpaperFill::stretch:
      return 3;
    case WallpaperFill::fit:
      return 4;
    case WallpaperFill::span:
      return 6;
    case WallpaperFill::fill:
      // As with the GSettings mapping, fill and any unlisted value reach the default 5 after the
      // switch.
      break;
  }
  return 5;
}

int plasma_fill_mode(WallpaperFill fill) {
  switch (fill) {
    case WallpaperFill::stretch:
      return 0;
    case WallpaperFill::fit:
      return 1;
    case WallpaperFill::tile:
      return 3;
    case WallpaperFill::center:
      return 6;
    case WallpaperFill::span:  // Plasma has no picture across screens: each screen is filled
    case WallpaperFill::fill:
      break;
  }
  // Both span and fill, as well as any unlisted value, get 2.
  return 2;
}

std::optional<std::string> xfce_backdrop_of(std::string_view property) {
  std::string_view rest = property;
  if (!rest.starts_with("/backdrop/")) return std::nullopt;
  // 10 is the length of "/backdrop/".
  rest.remove_prefix(10);
  if (!take_segment(rest, "screen", true) || !take_segment(rest, "monitor", false) ||
      !take_segment(rest, "workspace", true) || rest != "last-image") {
    return std::nullopt;
  }
  // 11 is the length of "/last-image". "/backdrop/screen0/monitorHDMI-1/workspace2/last-image"
  // gives "/backdrop/screen0/monitorHDMI-1/workspace2".
  return std::string(property.substr(0, property.size() - 11));
}

// `existing` is taken by value and returned, and the set drops names that the channel already has.
std::set<std::string> xfce_backdrops(std::set<std::string> existing,
                                     const std::vector<std::string>& outputs, int workspaces) {
  for (const std::string& output : outputs) {
    // An output name that would not make one property segment names no backdrop.
    if (output.empty() || output.find('/') != std::string::npos) continue;
    // Outputs {"HDMI-1", "eDP-1"} with 2 workspaces add four backdrops. A count of 0 or less adds
    // none.
    for (int workspace = 0; workspace < workspaces; ++workspace) {
      existing.insert("/backdrop/screen0/monitor" + output + "/workspace" +
                      std::to_string(workspace));
    }
  }
  // Reached only when the channel had no backdrops and no output gave one, for example with no
  // outputs or zero workspaces.
  if (existing.empty()) existing.emplace("/backdrop/screen0/monitor0/workspace0");
  return existing;
}

std::string script_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already written as part of the escape.
      i += 2;
    } else {
      // Every other byte, other UTF-8 sequences included, passes through unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string plasma_script(std::string_view uri, WallpaperFill fill) {
  std::string script;
  script += "var all = desktops();\n";
  script += "for (var i = 0; i < all.length; i++) {\n";
  script += "  var desktop = all[i];\n";
  // The plugin is set before the config group is chosen, and the group names the same plugin, so
  // the writes below land in org.kde.image's General group.
  script += "  desktop.wallpaperPlugin = \"org.kde.image\";\n";
  script += "  desktop.currentConfigGroup = [\"Wallpaper\", \"org.kde.image\", \"General\"];\n";
  // The URI goes through script_string, so quotes or backslashes in the path cannot end the
  // literal.
  script += "  desktop.writeConfig(\"Image\", " + script_string(uri) + ");\n";
  script +=
      "  desktop.writeConfig(\"FillMode\", " + std::to_string(plasma_fill_mode(fill)) + ");\n";
  script += "}\n";
  return script;
}

}  // namespace zarivo::linux_desktop

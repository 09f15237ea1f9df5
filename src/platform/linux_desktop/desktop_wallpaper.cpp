/*
 * Sets the desktop wallpaper by whichever route the session allows, and installs both the
 * wallpaper handler and the autostart mirror. follow_desktop reads the environment once, picks a
 * route, and builds a WallpaperSetter (desktop settings, sway IPC or none) together with a
 * Fallback. It logs the choice and hands a DesktopWallpaper to win32::native. Each call asks the
 * setter whether the picture is already shown, then asks it to show the picture. Only when the
 * setter cannot be reached, or there is none, does the fallback run. The last pair shown is kept
 * in mutex-guarded state.
 */
#include "platform/linux_desktop/desktop_wallpaper.h"

#include <cstdlib>
#include <system_error>

#include "common/output.h"
#include "platform/linux_desktop/sway_ipc.h"
#include "platform/linux_desktop/wayland_session.h"
#include "platform/x11/root_wallpaper.h"

namespace zarivo::linux_desktop {

namespace {

// Unset and empty both give "", so callers test emptiness alone.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Only whether WAYLAND_DISPLAY, SWAYSOCK and DISPLAY are non-empty matters; the desktop list is
// kept whole.
SessionFacts session_facts() {
  return {.current_desktop = variable("XDG_CURRENT_DESKTOP"),
          .wayland = !variable("WAYLAND_DISPLAY").empty(),
          .sway_socket = !variable("SWAYSOCK").empty(),
          .x_display = !variable("DISPLAY").empty()};
}

Fallback fallback_by(WallpaperRoute route, const std::string& session) {
  switch (route) {
    case WallpaperRoute::x_root_window:
      return root_window_fallback();
    case WallpaperRoute::unsupported:
      return unsupported_session_fallback(session);
    // Every other route gets an empty Fallback, whose missing show makes operator() return success
    // once the setter has given up.
    default:
      return {};
  }
}

}  // namespace

win32::DWORD DesktopWallpaper::operator()(const std::filesystem::path& picture,
                                          WallpaperFill fill) const {
  // An empty picture does nothing and reports success.
  if (picture.empty()) return win32::ERROR_SUCCESS;
  // One deadline bounds holds(), show() and the fallback together, not each step.
  const Deadline deadline = std::chrono::steady_clock::now() + kDesktopCallTimeout;
  std::error_code error;
  // Made absolute so comparisons with the last pair, and what the desktop gets, do not depend on
  // the working directory; on error the path is used as given.
  std::filesystem::path absolute = std::filesystem::absolute(picture, error);
  if (error) absolute = picture;
  if (setter_) {
    std::lock_guard lock(last_->mutex);
    const auto asked = std::pair{absolute, fill};
    // The desktop's own word where it can be read; the last answer of one that cannot.
    const std::optional<bool> held = setter_->holds(absolute, fill, deadline);
    // nullopt from holds() means the desktop cannot say, so the last successful pair decides: the
    // same picture and fill as last time skips the call.
    if (held.value_or(last_->shown == asked)) return win32::ERROR_SUCCESS;
    // Cleared before showing, so a failed or refused show cannot make a later identical call be
    // skipped.
    last_->shown.reset();
    const SetOutcome outcome = setter_->show(absolute, fill, deadline);
    if (outcome.kind == SetOutcome::Kind::shown) {
      last_->shown = asked;
      return win32::ERROR_SUCCESS;
    }
    // A refusal ends the call here; only an unreachable desktop goes on to the fallback.
    if (outcome.kind == SetOutcome::Kind::refused) {
      zarivo::output::err("The desktop refused the wallpaper: " + outcome.detail);
      return win32::ERROR_ACCESS_DENIED;
    }
    zarivo::output::err("The desktop's wallpaper cannot be reached (" + outcome.detail + ")" +
                        (fallback_.instead.empty() ? "" : "; " + fallback_.instead));
  }
  if (!fallback_.show) return win32::ERROR_SUCCESS;
  const SetOutcome outcome = fallback_.show(absolute, deadline);
  if (outcome.kind == SetOutcome::Kind::shown) return win32::ERROR_SUCCESS;
  zarivo::output::err("The wallpaper was not set: " + outcome.detail);
  return win32::ERROR_ACCESS_DENIED;
}

// The three gsettings desktops share one setter built for their family; `other` gives nullptr, so
// calls go straight to the fallback.
std::unique_ptr<WallpaperSetter> make_wallpaper_setter(DesktopFamily family) {
  switch (family) {
    case DesktopFamily::gnome:
    case DesktopFamily::cinnamon:
    case DesktopFamily::mate:
      return make_gsettings_setter(family);
    case DesktopFamily::xfce:
      return make_xfconf_setter();
    case DesktopFamily::plasma:
      return make_plasma_setter();
    case DesktopFamily::other:
      break;
  }
  return nullptr;
}

Fallback root_window_fallback() {
  return {"painting the X root window instead",
          [](const std::filesystem::path& picture, Deadline deadline) -> SetOutcome {
            // Rounded up and kept at least 1 ms: a deadline already 3 ms past still gives
            // paint_root_window 1 ms instead of a negative wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto painted = zarivo::x11::paint_root_window(
                picture, {}, std::max(left, std::chrono::milliseconds(1)));
            if (!painted) {
              return {SetOutcome::Kind::refused,
                      "failed to paint the X root window: " + painted.error()};
            }
            return {};
          }};
}

Fallback unsupported_session_fallback(const std::string& session) {
  const std::string why =
      "no way is known to set the wallpaper on the Wayland session (" + session + ")";
  // This fallback always refuses, naming the session, and its empty `instead` adds nothing to the
  // unreachable message.
  return {"", [why](const std::filesystem::path&, Deadline) -> SetOutcome {
            return {SetOutcome::Kind::refused, why};
          }};
}

void follow_desktop(const AutostartIdentity& identity) {
  const SessionFacts session = session_facts();
  // A Wayland session is named by wayland_session_name(), an X11 one by XDG_CURRENT_DESKTOP.
  const std::string name = session.wayland ? wayland_session_name() : session.current_desktop;
  const std::string kind = session.wayland ? "Wayland" : "X11";
  const std::string on = " on the " + kind + " session (" + name + ")";
  std::shared_ptr<WallpaperSetter> setter;
  Fallback fallback;
  switch (choose_wallpaper_route(session)) {
    case WallpaperRoute::desktop_settings:
      setter = make_wallpaper_setter(choose_desktop(session.current_desktop));
      // If the settings cannot be reached, settings_fallback decides what happens next for this
      // session.
      fallback = fallback_by(settings_fallback(session), name);
      zarivo::output::out("The wallpaper goes to the desktop's own settings" + on);
      break;
    case WallpaperRoute::sway_ipc:
      setter = make_sway_setter(variable("SWAYSOCK"));
      fallback = unsupported_session_fallback(name);
      zarivo::output::out("The wallpaper goes to sway's IPC at " + variable("SWAYSOCK") + on);
      break;
    case WallpaperRoute::x_root_window:
      fallback = root_window_fallback();
      zarivo::output::out("The wallpaper goes to the X root window" + on);
      break;
    case WallpaperRoute::unsupported:
      fallback = unsupported_session_fallback(name);
      zarivo::output::out("No way is known to set the wallpaper" + on +
                          ": every switch of the wallpaper fails");
      break;
    // With neither a setter nor a fallback, every call reports success without touching a display.
    case WallpaperRoute::stand_in_only:
      zarivo::output::out("The wallpaper is kept by the program alone: there is no display");
      break;
  }
  win32::native::set_desktop_wallpaper(DesktopWallpaper(std::move(setter), std::move(fallback)));
  // The autostart mirror is installed whatever the wallpaper route.
  win32::native::set_startup_mirror(std::make_shared<AutostartFile>(identity));
}

}  // namespace zarivo::linux_desktop

/*
 * GetCursorPos on the model, answered by a live desktop when one is attached and otherwise by the
 * stored cursor and cursor_error. An error from begin_call takes precedence over every other
 * outcome.
 */
#include "platform/win32/model.h"

namespace zarivo::win32 {

BOOL GetCursorPos(LPPOINT lpPoint) {
  auto& m = detail::model();
  // A live desktop is asked without the model's mutex held.
  std::shared_ptr<LiveDesktop> live;
  {
    std::lock_guard lock(m.mutex);
    live = m.desktop.live;
  }
  std::optional<POINT> live_point;
  if (live) live_point = live->cursor_pos();

  std::unique_lock lock(m.mutex);
  std::optional<DWORD> error =
      detail::begin_call(m, "GetCursorPos", detail::Args()("point", detail::pointer_text(lpPoint)));
  POINT point = m.cursor;
  if (!error && live) {
    if (live_point) {
      point = *live_point;
    } else {
      // A live desktop that cannot give a position fails the call instead of falling back to the
      // stored cursor.
      error = ERROR_ACCESS_DENIED;
    }
  }
  if (!error && !live) error = m.cursor_error;
  // The null check comes after injected errors, so those take precedence over
  // ERROR_INVALID_PARAMETER.
  if (!error && lpPoint == nullptr) error = ERROR_INVALID_PARAMETER;
  lock.unlock();
  if (error) {
    SetLastError(*error);
    return FALSE;
  }
  *lpPoint = point;
  return TRUE;
}

}  // namespace zarivo::win32

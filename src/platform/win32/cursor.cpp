#include "platform/win32/model.h"

namespace zarivo::win32 {

BOOL GetCursorPos(LPPOINT lpPoint) {
  auto& m = detail::model();
  std::unique_lock lock(m.mutex);
  detail::log_call(m, "GetCursorPos", "");
  std::optional<DWORD> error = detail::take_failure(m, "GetCursorPos");
  if (!error) error = m.cursor_error;
  if (!error && lpPoint == nullptr) error = ERROR_INVALID_PARAMETER;
  if (error) {
    lock.unlock();
    SetLastError(*error);
    return FALSE;
  }
  *lpPoint = m.cursor;
  return TRUE;
}

}  // namespace zarivo::win32

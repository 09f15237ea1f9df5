// The descriptions of system error codes, and the last error of the model.

#include <string>

#include "platform/win32/win32.h"

namespace zarivo::win32 {

namespace {

// The descriptions Windows gives for the codes this program meets.
const char* description(DWORD code) {
  // Codes missing from this switch give nullptr, which both callers below turn into "Unknown
  // error".
  switch (code) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION:
      return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA:
      return "The data is invalid.";
    case ERROR_OUTOFMEMORY:
      return "Not enough memory resources are available to complete this operation.";
    case ERROR_GEN_FAILURE:
      return "A device attached to the system is not functioning.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_BAD_PATHNAME:
      return "The specified path is invalid.";
    case ERROR_BAD_FILE_TYPE:
      return "The file type being saved or retrieved has been blocked.";
    case ERROR_MORE_DATA:
      return "More data is available.";
    case ERROR_NO_MORE_ITEMS:
      return "No more data is available.";
    case ERROR_NOACCESS:
      return "Invalid access to memory location.";
    case ERROR_BADDB:
      return "The configuration registry database is corrupt.";
    case ERROR_BADKEY:
      return "The configuration registry key is invalid.";
    case ERROR_CANTOPEN:
      return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD:
      return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE:
      return "The configuration registry key could not be written.";
    case ERROR_KEY_DELETED:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_INVALID_WINDOW_HANDLE:
      return "Invalid window handle.";
    case ERROR_INVALID_HOOK_HANDLE:
      return "Invalid hook handle.";
    case ERROR_INVALID_INDEX:
      return "Invalid index.";
    case ERROR_INVALID_GW_COMMAND:
      return "Invalid GW_* command.";
    case ERROR_INVALID_FILTER_PROC:
      return "Invalid hook procedure.";
    case ERROR_HOOK_NEEDS_HMOD:
      return "Cannot set nonlocal hook without a module handle.";
    case ERROR_INVALID_THREAD_ID:
      return "Invalid thread identifier.";
    case ERROR_TIMEOUT:
      return "This operation returned because the timeout period expired.";
    default:
      return nullptr;
  }
}

}  // namespace

#if !defined(_WIN32)

namespace {
// One value per thread, starting at ERROR_SUCCESS, so one thread's SetLastError never changes what
// another thread reads.
thread_local DWORD last_error = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

#endif

// Returns only the text: an unknown code gives "Unknown error".
std::string system_error_description(DWORD code) {
  const char* text = description(code);
  return text != nullptr ? text : "Unknown error";
}

// Appends the number, so ERROR_ACCESS_DENIED gives "Access is denied. (os error 5)" and 9999 gives
// "Unknown error (os error 9999)".
std::string system_error_message(DWORD code) {
  const char* text = description(code);
  return std::string(text != nullptr ? text : "Unknown error") + " (os error " +
         std::to_string(code) + ")";
}

}  // namespace zarivo::win32

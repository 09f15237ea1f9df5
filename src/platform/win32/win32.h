#pragma once
// The subset of the Win32 API that the program calls, with the names, arguments, results and
// constant values that Windows documents. UTF-16 text is char16_t, since wchar_t is 32 bits wide on
// Linux. On Linux these functions run against the in-process model described in stand_in.h.
//
// Behaviour that callers may rely on, as on Windows:
// - Functions returning BOOL report failure as FALSE and leave the reason for GetLastError (kept
// per
//   thread); on success they leave the last error unchanged.
// - The registry functions return the status code (ERROR_SUCCESS or an error) and do not touch the
//   last error.
// - Buffers that CryptProtectData and CryptUnprotectData hand out are released with LocalFree.

#include <cstdint>
#include <string>

namespace zarivo::win32 {

// ---- Basic types

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using LSTATUS = LONG;
using UINT = unsigned int;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PVOID = void*;
using LPVOID = void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using HLOCAL = void*;
using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HWND__;
using HWND = HWND__*;

// GLib and others define TRUE and FALSE as macros with these same values.
#ifndef FALSE
inline constexpr BOOL FALSE = 0;
#endif
#ifndef TRUE
inline constexpr BOOL TRUE = 1;
#endif

struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Constants

inline constexpr UINT MAX_PATH = 260;

// System error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BAD_FILE_TYPE = 222;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;

// Predefined registry root keys: the 32-bit values sign-extended to pointer width, so that every
// predefined handle compares at or above HKEY_CLASSES_ROOT as an unsigned pointer-sized number.
inline HKEY predefined_key(std::uint32_t value) {
  return reinterpret_cast<HKEY>(
      static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(value))));
}
inline const HKEY HKEY_CLASSES_ROOT = predefined_key(0x80000000u);
inline const HKEY HKEY_CURRENT_USER = predefined_key(0x80000001u);
inline const HKEY HKEY_LOCAL_MACHINE = predefined_key(0x80000002u);
inline const HKEY HKEY_USERS = predefined_key(0x80000003u);
inline const HKEY HKEY_PERFORMANCE_DATA = predefined_key(0x80000004u);
inline const HKEY HKEY_CURRENT_CONFIG = predefined_key(0x80000005u);
inline const HKEY HKEY_DYN_DATA = predefined_key(0x80000006u);
inline const HKEY HKEY_CURRENT_USER_LOCAL_SETTINGS = predefined_key(0x80000007u);
inline const HKEY HKEY_PERFORMANCE_TEXT = predefined_key(0x80000050u);
inline const HKEY HKEY_PERFORMANCE_NLSTEXT = predefined_key(0x80000060u);

// Registry value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Registry access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr REGSAM KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;

// Registry key options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x00000001;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x00000008;
inline constexpr DWORD REG_CREATED_NEW_KEY = 0x00000001;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x00000002;

// SystemParametersInfoW.
inline constexpr UINT SPI_SETDESKWALLPAPER = 0x0014;
inline constexpr UINT SPI_GETDESKWALLPAPER = 0x0073;
inline constexpr UINT SPIF_UPDATEINIFILE = 0x0001;
inline constexpr UINT SPIF_SENDCHANGE = 0x0002;
inline constexpr UINT SPIF_SENDWININICHANGE = SPIF_SENDCHANGE;

// CryptProtectData / CryptUnprotectData flags.
inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// ---- Errors

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// The system's description of a Windows error code followed by the code, as
// "<description> (os error <code>)", e.g. "The system cannot find the file specified. (os error
// 2)". A code without a known description gives "Unknown error (os error <code>)".
std::string system_error_message(DWORD code);

// ---- Cursor

BOOL GetCursorPos(LPPOINT lpPoint);

// ---- Desktop wallpaper

// SPI_SETDESKWALLPAPER: pvParam is the NUL-terminated path (nullptr or "" removes the wallpaper),
// shorter than MAX_PATH units (else ERROR_INVALID_PARAMETER); SPIF_UPDATEINIFILE also stores it as
// "Wallpaper" under HKEY_CURRENT_USER\Control Panel\Desktop (a failed store fails the call).
// SPI_GETDESKWALLPAPER: copies the current path with its NUL into the buffer pvParam of uiParam
// units (ERROR_INSUFFICIENT_BUFFER when it does not fit). Other actions fail with
// ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);

// ---- Registry

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
// With lpData == nullptr only the type and the size are reported. When *lpcbData is smaller than
// the data, nothing is copied, *lpcbData becomes the data's size and the result is ERROR_MORE_DATA.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS RegCloseKey(HKEY hKey);

// ---- Data protection

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut);
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut);

// Frees memory handed out by the functions above; returns nullptr.
HLOCAL LocalFree(HLOCAL hMem);

}  // namespace zarivo::win32

/*
 * Converts the VIP token to and from its stored text with the Windows data-protection API, bound
 * to a fixed entropy value. The protected form is the marker followed by base64. blob_of points a
 * blob at a string's bytes without copying them. take_blob copies the API's output and then frees
 * it with LocalFree.
 */
#include "model/vip_token_protection.h"

#include <string>

#include "common/base64.h"
#include "platform/win32/win32.h"

namespace zarivo {
namespace {

// Binds protected values to this use, so a blob protected for another purpose does not read as
// a token.
constexpr std::string_view kEntropy = "com.zarivo.app/vip_token";

// The blob points into `bytes`, which must outlive every use of the blob.
win32::DATA_BLOB blob_of(std::string_view bytes) {
  return {static_cast<win32::DWORD>(bytes.size()),
          reinterpret_cast<win32::BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string take_blob(win32::DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  win32::LocalFree(blob.pbData);
  return bytes;
}

}  // namespace

Result<std::string> protect_vip_token(std::string_view token) {
  if (token.empty()) return std::string();
  win32::DATA_BLOB in = blob_of(token);
  win32::DATA_BLOB entropy = blob_of(kEntropy);
  win32::DATA_BLOB out{};
  if (!win32::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                               &out)) {
    return fail(win32::system_error_message(win32::GetLastError()));
  }
  return std::string(kProtectedTokenMarker) + base64::encode(take_blob(out));
}

std::string unprotect_vip_token(std::string_view stored) {
  // A value without the marker is returned as the plain token.
  if (!stored.starts_with(kProtectedTokenMarker)) return std::string(stored);
  const auto protected_bytes = base64::decode(stored.substr(kProtectedTokenMarker.size()));
  // Invalid base64 and a failed unprotect both give the empty token rather than an error.
  if (!protected_bytes) return {};
  win32::DATA_BLOB in = blob_of(*protected_bytes);
  win32::DATA_BLOB entropy = blob_of(kEntropy);
  win32::DATA_BLOB out{};
  if (!win32::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return {};
  }
  return take_blob(out);
}

}  // namespace zarivo

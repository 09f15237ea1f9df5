// CryptProtectData / CryptUnprotectData on Linux: AES-256-GCM under a random per-user key kept in
// a file that only its owner can read. The blob format is described in stand_in.h.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/file_descriptor.h"
#include "common/files.h"
#include "platform/win32/model.h"

namespace zarivo::win32 {

namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// A four-letter magic and a version byte. It is also fed to GCM as associated data, so a changed
// header fails authentication.
constexpr unsigned char header[] = {'Z', 'W', 'D', 'P', 0x01};
constexpr std::size_t header_size = sizeof header;
// The plaintext is a 4-byte little-endian description length, the UTF-16LE description, then the
// data. With description "ab" and 3 data bytes, plain is 4+4+3 = 11 and the blob is 5+12+11+16 =
// 44.
constexpr std::size_t length_size = 4;  // the description's byte length, inside the ciphertext

// Bytes wiped from memory when they go out of scope.
struct Secret {
  std::vector<unsigned char> bytes;
  explicit Secret(std::size_t size = 0) : bytes(size) {}
  // Copying is deleted, so Secret itself never duplicates the bytes it wipes.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Loops over short reads and retries on EINTR. End of file before `size` bytes, or any other
// error, gives false.
bool read_exactly(int fd, unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads the key from an existing key file. Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when there
// is no such file, or the reason the file is refused.
DWORD read_key(const std::filesystem::path& file, Secret& key) {
  FileDescriptor handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle) return detail::error_from_errno(errno);
  struct stat info {};
  // fstat runs on the open descriptor, so the checks below describe the very file that is read.
  if (::fstat(handle.get(), &info) != 0) return detail::error_from_errno(errno);
  // Only a regular file owned by the effective user, with no group or other permission bits, is
  // taken; a mode of 0640, for example, gives ERROR_ACCESS_DENIED.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  // The size must be exactly 32 bytes, so 31 or 33 bytes give ERROR_INVALID_DATA.
  if (info.st_size != static_cast<off_t>(key_size)) return ERROR_INVALID_DATA;
  key.bytes.resize(key_size);
  if (!read_exactly(handle.get(), key.bytes.data(), key_size)) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Returned by create_key when another creator made the key file first.
constexpr DWORD key_exists = 0xFFFFFFFF;

// Makes a new key file. The key is written whole to a private temporary file (mode 0600, created
// exclusively) and then linked under the final name, which fails when another creator got there
// first; so readers never see a partly written key.
DWORD create_key(const std::filesystem::path& file) {
  if (const int error = detail::create_private_folders(file.parent_path()); error != 0) {
    return detail::error_from_errno(error);
  }
  // The temporary sits in the key's own folder, as link needs both names on one filesystem.
  std::string temporary = file.string() + ".XXXXXX";
  FileDescriptor handle(::mkstemp(temporary.data()));
  if (!handle) return detail::error_from_errno(errno);
  Secret key(key_size);
  DWORD result = ERROR_SUCCESS;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key_size)) != 1) {
    result = ERROR_GEN_FAILURE;
  } else if (!zarivo::files::write_all(
                 handle.get(), {reinterpret_cast<const char*>(key.bytes.data()), key_size}) ||
             ::fsync(handle.get()) != 0) {
    result = detail::error_from_errno(errno);
  } else if (::link(temporary.c_str(), file.c_str()) != 0) {
    result = errno == EEXIST ? key_exists : detail::error_from_errno(errno);
  }
  ::unlink(temporary.c_str());
  return result;
}

// Up to three rounds. A file that exists returns its read result, success or refusal. A missing
// one is created, and the next round reads whichever key won; three missing rounds give
// ERROR_GEN_FAILURE.
DWORD load_key(const std::filesystem::path& file, bool create, Secret& key) {
  if (file.empty()) return ERROR_PATH_NOT_FOUND;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD read = read_key(file, key);
    if (read != ERROR_FILE_NOT_FOUND) return read;
    if (!create) return ERROR_INVALID_DATA;  // nothing was ever protected under this key
    const DWORD created = create_key(file);
    if (created != ERROR_SUCCESS && created != key_exists) return created;
  }
  return ERROR_GEN_FAILURE;
}

std::string size_text(const DATA_BLOB* blob) {
  return blob == nullptr ? "null" : std::to_string(blob->cbData);
}

bool blob_ok(const DATA_BLOB* blob) {
  // A null or empty blob passes; a non-empty one needs a data pointer.
  return blob == nullptr || blob->cbData == 0 || blob->pbData != nullptr;
}

std::string prompt_text(const CRYPTPROTECT_PROMPTSTRUCT* prompt) {
  if (prompt == nullptr) return "null";
  return "{flags=" + detail::hex(prompt->dwPromptFlags) +
         ", window=" + detail::window_text(prompt->hwndApp) +
         ", text=" + detail::quoted(prompt->szPrompt) + "}";
}

// The logged arguments of both functions; `description` as the log shows it.
detail::Args blob_arguments(const DATA_BLOB* in, std::string description, const DATA_BLOB* entropy,
                            const void* reserved, const CRYPTPROTECT_PROMPTSTRUCT* prompt,
                            DWORD flags, const DATA_BLOB* out) {
  return detail::Args()("size", size_text(in))("description", std::move(description))(
      "entropy", size_text(entropy))("reserved", detail::pointer_text(reserved))(
      "prompt", prompt_text(prompt))("flags", detail::hex(flags))("out", detail::pointer_text(out));
}

// Logs the call and, under the model's lock, takes its injected failure and the key file path;
// then checks the blobs. Returns the error the call fails with, if any.
std::optional<DWORD> begin_call(const char* function, detail::Args arguments, const DATA_BLOB* in,
                                const DATA_BLOB* entropy, const DATA_BLOB* out,
                                std::filesystem::path& key_file) {
  {
    auto& m = detail::model();
    std::lock_guard lock(m.mutex);
    // The key path is resolved on every call under the lock, so a changed setting applies to the
    // next call.
    key_file = detail::setting_path(m.key_file_setting, "ZARIVO_DATA_PROTECTION_KEY_FILE",
                                    "data-protection.key");
    // An injected failure returns before the arguments are checked; the lock is released at the
    // end of this block, before the blob checks.
    if (auto error = detail::begin_call(m, function, std::move(arguments))) return error;
  }
  // Input and output blobs are required, while entropy is optional.
  if (in == nullptr || out == nullptr || !blob_ok(in) || !blob_ok(entropy)) {
    return ERROR_INVALID_PARAMETER;
  }
  return std::nullopt;
}

BOOL failed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool add_aad(EVP_CIPHER_CTX* context, const DATA_BLOB* entropy, bool encrypt) {
  // Both functions share one signature, so one pointer serves both directions.
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int ignored = 0;
  if (update(context, nullptr, &ignored, header, static_cast<int>(header_size)) != 1) return false;
  // Null and empty entropy add nothing, so they are interchangeable. Non-empty entropy must be
  // given again, byte for byte, to unprotect.
  if (entropy != nullptr && entropy->cbData > 0) {
    // EVP lengths are int, so larger entropy is refused rather than truncated.
    if (entropy->cbData > static_cast<DWORD>(std::numeric_limits<int>::max())) return false;
    if (update(context, nullptr, &ignored, entropy->pbData, static_cast<int>(entropy->cbData)) !=
        1) {
      return false;
    }
  }
  return true;
}

BYTE* local_copy(const unsigned char* bytes, std::size_t size) {
  // At least one byte is allocated, so an empty result still has a non-null pointer that LocalFree
  // (std::free) releases.
  auto* copy = static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
  if (copy != nullptr && size > 0) std::memcpy(copy, bytes, size);
  return copy;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut) {
  std::filesystem::path key_file;
  if (auto error = begin_call("CryptProtectData",
                              blob_arguments(pDataIn, detail::quoted(szDataDescr), pOptionalEntropy,
                                             pvReserved, pPromptStruct, dwFlags, pDataOut),
                              pDataIn, pOptionalEntropy, pDataOut, key_file)) {
    return failed(*error);
  }
  // Each wide character takes two bytes in the plaintext.
  const std::size_t description_bytes = 2 * detail::text_length(szDataDescr);
  const std::size_t plain_size = length_size + description_bytes + pDataIn->cbData;
  const std::size_t blob_size = header_size + nonce_size + plain_size + tag_size;
  // The size must fit the DWORD cbData of the output blob.
  if (blob_size > std::numeric_limits<DWORD>::max()) return failed(ERROR_INVALID_PARAMETER);

  Secret key;
  if (const DWORD error = load_key(key_file, true, key); error != ERROR_SUCCESS) {
    return failed(error);
  }

  Secret plain(plain_size);
  for (std::size_t i = 0; i < length_size; ++i) {
    plain.bytes[i] = static_cast<unsigned char>(description_bytes >> (8 * i));
  }
  for (std::size_t i = 0; i < description_bytes / 2; ++i) {
    // The low byte is written first, so the description is UTF-16LE whatever the host order.
    plain.bytes[length_size + 2 * i] = static_cast<unsigned char>(szDataDescr[i] & 0xff);
    plain.bytes[length_size + 2 * i + 1] = static_cast<unsigned char>(szDataDescr[i] >> 8);
  }
  // Skipped for empty input, whose pbData may be null.
  if (pDataIn->cbData > 0) {
    std::memcpy(plain.bytes.data() + length_size + description_bytes, pDataIn->pbData,
                pDataIn->cbData);
  }

  std::vector<unsigned char> blob(blob_size);
  std::memcpy(blob.data(), header, header_size);
  unsigned char* nonce = blob.data() + header_size;
  unsigned char* cipher_text = nonce + nonce_size;
  unsigned char* tag = cipher_text + plain_size;
  // Each call draws a fresh random nonce, so protecting the same data twice gives different blobs.
  if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) return failed(ERROR_GEN_FAILURE);

  Cipher context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The associated data must go in before the plaintext. plain_size is checked against INT_MAX
  // before the cast. The tag can be taken only after Final, and any failing step gives
  // ERROR_GEN_FAILURE.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      !add_aad(context.get(), pOptionalEntropy, true) ||
      plain_size > std::numeric_limits<int>::max() ||
      EVP_EncryptUpdate(context.get(), cipher_text, &written, plain.bytes.data(),
                        static_cast<int>(plain_size)) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher_text + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) !=
          1) {
    return failed(ERROR_GEN_FAILURE);
  }

  // The plaintext copy is wiped when `plain` goes out of scope; only this malloc'd copy of the
  // blob reaches the caller.
  BYTE* out = local_copy(blob.data(), blob.size());
  if (out == nullptr) return failed(ERROR_NOT_ENOUGH_MEMORY);
  pDataOut->pbData = out;
  pDataOut->cbData = static_cast<DWORD>(blob.size());
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut) {
  std::filesystem::path key_file;
  if (auto error =
          begin_call("CryptUnprotectData",
                     blob_arguments(pDataIn, detail::pointer_text(ppszDataDescr), pOptionalEntropy,
                                    pvReserved, pPromptStruct, dwFlags, pDataOut),
                     pDataIn, pOptionalEntropy, pDataOut, key_file)) {
    return failed(*error);
  }
  const std::size_t blob_size = pDataIn->cbData;
  // 37 bytes (5+12+4+16) is the least a blob can be and still hold the length field.
  if (blob_size < header_size + nonce_size + length_size + tag_size ||
      std::memcmp(pDataIn->pbData, header, header_size) != 0) {
    return failed(ERROR_INVALID_DATA);
  }
  const unsigned char* nonce = pDataIn->pbData + header_size;
  const unsigned char* cipher_text = nonce + nonce_size;
  const std::size_t plain_size = blob_size - header_size - nonce_size - tag_size;
  const unsigned char* tag = cipher_text + plain_size;

  Secret key;
  // With create false, a missing key file gives ERROR_INVALID_DATA instead of a new key that could
  // not decrypt anything.
  if (const DWORD error = load_key(key_file, false, key); error != ERROR_SUCCESS) {
    return failed(error);
  }

  Secret plain(plain_size);
  // The tag is copied into a writable array for the ctrl call.
  std::array<unsigned char, tag_size> expected_tag{};
  std::memcpy(expected_tag.data(), tag, tag_size);
  Cipher context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The tag is set before Final, and Final fails when the key, the entropy, the header or any
  // ciphertext byte differs. Bytes decrypted before that check stay in `plain` and are wiped.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      !add_aad(context.get(), pOptionalEntropy, false) ||
      plain_size > std::numeric_limits<int>::max() ||
      EVP_DecryptUpdate(context.get(), plain.bytes.data(), &written, cipher_text,
                        static_cast<int>(plain_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                          expected_tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + written, &final_written) != 1) {
    return failed(ERROR_INVALID_DATA);
  }

  std::size_t description_bytes = 0;
  for (std::size_t i = 0; i < length_size; ++i) {
    // Reads the little-endian length written by CryptProtectData.
    description_bytes |= static_cast<std::size_t>(plain.bytes[i]) << (8 * i);
  }
  // An odd length, or one longer than what follows the length field, is refused. plain_size is at
  // least length_size here because of the minimum size checked above.
  if (description_bytes % 2 != 0 || description_bytes > plain_size - length_size) {
    return failed(ERROR_INVALID_DATA);
  }
  const std::size_t data_size = plain_size - length_size - description_bytes;

  LPWSTR description = nullptr;
  if (ppszDataDescr != nullptr) {
    const std::size_t units = description_bytes / 2;
    // One extra unit holds the terminator.
    description = static_cast<LPWSTR>(std::malloc((units + 1) * sizeof(WCHAR)));
    if (description == nullptr) return failed(ERROR_NOT_ENOUGH_MEMORY);
    for (std::size_t i = 0; i < units; ++i) {
      description[i] = static_cast<WCHAR>(plain.bytes[length_size + 2 * i] |
                                          (plain.bytes[length_size + 2 * i + 1] << 8));
    }
    description[units] = u'\0';
  }
  BYTE* out = local_copy(plain.bytes.data() + length_size + description_bytes, data_size);
  // The description is freed if the data copy fails, so on failure the caller receives nothing.
  if (out == nullptr) {
    std::free(description);
    return failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  // The description is handed out only once both allocations have succeeded.
  if (ppszDataDescr != nullptr) *ppszDataDescr = description;
  pDataOut->pbData = out;
  pDataOut->cbData = static_cast<DWORD>(data_size);
  return TRUE;
}

HLOCAL LocalFree(HLOCAL hMem) {
  // Matches the malloc of local_copy and of the description; returning nullptr signals success.
  std::free(hMem);
  return nullptr;
}

}  // namespace zarivo::win32

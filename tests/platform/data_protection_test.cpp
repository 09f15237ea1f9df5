#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {
namespace {

using DataProtectionTest = testing::StandInTest;

// The blob points into the string's own storage, so the string must outlive the call; protect and
// unprotect take their inputs by value to keep them alive in their own frame.
DATA_BLOB blob_of(std::string& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

std::string take(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  LocalFree(blob.pbData);
  // Cleared after freeing so the blob no longer points at released memory.
  blob = DATA_BLOB{0, nullptr};
  return bytes;
}

// Protects `data`; fails the test when the call fails.
std::string protect(std::string data, std::string* entropy = nullptr) {
  DATA_BLOB in = blob_of(data);
  DATA_BLOB entropy_blob{};
  if (entropy != nullptr) entropy_blob = blob_of(*entropy);
  DATA_BLOB out{0, nullptr};
  const BOOL ok = CryptProtectData(&in, nullptr, entropy != nullptr ? &entropy_blob : nullptr,
                                   nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  EXPECT_EQ(ok, TRUE) << system_error_message(GetLastError());
  return ok ? take(out) : std::string();
}

struct Unprotected {
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
  std::string data;
};

Unprotected unprotect(std::string blob, std::string* entropy = nullptr) {
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB entropy_blob{};
  if (entropy != nullptr) entropy_blob = blob_of(*entropy);
  DATA_BLOB out{0, nullptr};
  // Cleared first so that error reads ERROR_SUCCESS unless this call set one.
  SetLastError(ERROR_SUCCESS);
  Unprotected result;
  result.ok = CryptUnprotectData(&in, nullptr, entropy != nullptr ? &entropy_blob : nullptr,
                                 nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) == TRUE;
  result.error = GetLastError();
  if (result.ok) result.data = take(out);
  return result;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission bits, setuid, setgid and sticky included, and drops the
  // file-type bits.
  return info.st_mode & 07777;
}

TEST_F(DataProtectionTest, RoundTripCreatesAPrivateKeyAndHidesTheData) {
  const std::string secret = "vip-token-一二三-0123456789";
  const std::string blob = protect(secret);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob.substr(0, 5), std::string("ZWDP\x01", 5));
  // The blob is a 5-byte header, 12 and 4 further bytes, as many bytes as the data, and 16 more;
  // for "token" that makes 42 bytes.
  EXPECT_EQ(blob.size(), 5 + 12 + 4 + secret.size() + 16);
  EXPECT_EQ(blob.find("vip-token"), std::string::npos);

  // The first protect creates a 32-byte key that only its owner can read, in a directory only the
  // owner can enter.
  EXPECT_EQ(std::filesystem::file_size(key_path()), 32u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  const Unprotected back = unprotect(blob);
  ASSERT_TRUE(back.ok) << system_error_message(back.error);
  EXPECT_EQ(back.data, secret);

  // A fresh nonce each time: the same data never gives the same blob.
  EXPECT_NE(protect(secret), blob);
  // Empty data round-trips too.
  const Unprotected empty = unprotect(protect(""));
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.data, "");
}

TEST_F(DataProtectionTest, DescriptionComesBack) {
  std::string data = "x";
  DATA_BLOB in = blob_of(data);
  DATA_BLOB out{};
  ASSERT_EQ(CryptProtectData(&in, u"令牌 token", nullptr, nullptr, nullptr, 0, &out), TRUE);
  LPWSTR description = nullptr;
  DATA_BLOB plain{};
  ASSERT_EQ(CryptUnprotectData(&out, &description, nullptr, nullptr, nullptr, 0, &plain), TRUE);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(std::u16string(description), u"令牌 token");
  EXPECT_EQ(take(plain), "x");
  LocalFree(description);
  LocalFree(out.pbData);
}

TEST_F(DataProtectionTest, EveryChangedOrTruncatedBlobFails) {
  const std::string blob = protect("token");
  ASSERT_FALSE(blob.empty());
  // For the 42-byte blob of "token", this flips the low bit of each byte in turn, header included,
  // and every change must be refused as invalid data.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    const Unprotected result = unprotect(changed);
    EXPECT_FALSE(result.ok) << "byte " << i;
    EXPECT_EQ(result.error, ERROR_INVALID_DATA) << "byte " << i;
  }
  // Every shorter prefix, down to the empty blob, is refused too, and one extra trailing byte
  // fails as well.
  for (std::size_t size = 0; size < blob.size(); ++size) {
    const Unprotected result = unprotect(blob.substr(0, size));
    EXPECT_FALSE(result.ok) << "size " << size;
    EXPECT_EQ(result.error, ERROR_INVALID_DATA) << "size " << size;
  }
  std::string longer = blob + '\0';
  EXPECT_FALSE(unprotect(longer).ok);
}

TEST_F(DataProtectionTest, EntropyMustMatch) {
  std::string entropy = "entropy";
  const std::string blob = protect("token", &entropy);
  struct Case {
    const char* name;
    bool given;
    std::string entropy;
  };
  // A blob sealed with "entropy" opens with none of these: no entropy, an empty one, one with a
  // changed byte or one with an extra byte.
  const Case cases[] = {{"none", false, ""},
                        {"empty", true, ""},
                        {"other", true, "entropx"},
                        {"longer", true, "entropy!"}};
  for (const Case& c : cases) {
    std::string other = c.entropy;
    const Unprotected result = unprotect(blob, c.given ? &other : nullptr);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error, ERROR_INVALID_DATA) << c.name;
  }
  const Unprotected result = unprotect(blob, &entropy);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.data, "token");
  // Data protected without entropy does not open with some.
  const std::string plain_blob = protect("token");
  EXPECT_FALSE(unprotect(plain_blob, &entropy).ok);
}

TEST_F(DataProtectionTest, BlobFromAnotherKeyFailsAndUnprotectNeverCreatesAKey) {
  const std::string blob = protect("token");
  // The key file path is switched to one not yet created. Unprotecting under it must fail without
  // creating the key, while the next protect does create it.
  const auto other_key = folder() / "other" / "data-protection.key";
  stand_in::set_data_protection_key_file(other_key);
  const Unprotected without_key = unprotect(blob);
  EXPECT_FALSE(without_key.ok);
  EXPECT_EQ(without_key.error, ERROR_INVALID_DATA);
  EXPECT_FALSE(std::filesystem::exists(other_key));

  ASSERT_FALSE(protect("something else").empty());  // creates the other key
  const Unprotected foreign = unprotect(blob);
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.error, ERROR_INVALID_DATA);

  // Switching back to the first key file opens the blob again, so the key in use follows the
  // configured path.
  stand_in::set_data_protection_key_file(key_path());
  EXPECT_TRUE(unprotect(blob).ok);
}

TEST_F(DataProtectionTest, KeyFileOthersCanReachIsRefused) {
  const std::string blob = protect("token");
  // Each mode adds one read, write or execute bit for group or others to 0600, and every one makes
  // both calls refuse with ERROR_ACCESS_DENIED.
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0601, 0610}) {
    ASSERT_EQ(::chmod(key_path().c_str(), mode), 0);
    const Unprotected result = unprotect(blob);
    EXPECT_FALSE(result.ok) << std::oct << mode;
    EXPECT_EQ(result.error, ERROR_ACCESS_DENIED) << std::oct << mode;
    std::string data = "x";
    DATA_BLOB in = blob_of(data);
    DATA_BLOB out{};
    EXPECT_EQ(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  ASSERT_EQ(::chmod(key_path().c_str(), 0600), 0);
  EXPECT_TRUE(unprotect(blob).ok);
}

TEST_F(DataProtectionTest, KeyFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string blob = protect("token");
  ASSERT_EQ(::chown(key_path().c_str(), 65534, 65534), 0);
  const Unprotected result = unprotect(blob);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, ERROR_ACCESS_DENIED);
}

TEST_F(DataProtectionTest, KeyFileOfTheWrongSizeIsRefused) {
  const std::string blob = protect("token");
  // A key one byte short of 32 and one byte over are both refused as invalid data.
  std::filesystem::resize_file(key_path(), 31);
  EXPECT_EQ(unprotect(blob).error, ERROR_INVALID_DATA);
  std::filesystem::resize_file(key_path(), 33);
  EXPECT_EQ(unprotect(blob).error, ERROR_INVALID_DATA);
}

TEST_F(DataProtectionTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int threads = 8;
  std::vector<std::string> blobs(threads);
  // The barrier releases all eight threads together, so their first protect calls race to make the
  // key. Every blob opening afterwards shows they all sealed with the same key.
  std::barrier start(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      blobs[i] = protect("token " + std::to_string(i));
    });
  }
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < threads; ++i) {
    const Unprotected result = unprotect(blobs[i]);
    ASSERT_TRUE(result.ok) << "thread " << i << ": " << system_error_message(result.error);
    EXPECT_EQ(result.data, "token " + std::to_string(i));
  }
}

TEST_F(DataProtectionTest, MissingArgumentsAreInvalid) {
  std::string data = "x";
  DATA_BLOB in = blob_of(data);
  DATA_BLOB out{};
  EXPECT_EQ(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A nonzero size with a null data pointer is refused as an invalid parameter, just like a null
  // input or output blob.
  DATA_BLOB dangling{4, nullptr};
  EXPECT_EQ(CryptUnprotectData(&dangling, nullptr, nullptr, nullptr, nullptr, 0, &out), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zarivo::win32

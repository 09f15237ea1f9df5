// Encodings and whole-file helpers.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "common/base64.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/text.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

// Writes two lowercase hex digits per byte, high nibble first. For byte 0xA5, 0xA5 >> 4 is 10,
// giving 'a', and 0xA5 & 0xF is 5, giving '5', so the output is "a5".
std::string hex(const digest::Sha256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// The table mixes fixed messages, including a million-byte one and a UTF-8 path, each with its
// expected lowercase hex digest.
TEST(Sha256, DigestsTheStandardMessagesAndEveryLengthAroundItsBlocksAsOpenSslDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"/img/新闻/图片 1.png?size=large",
       "61722a696390a7803bc15474721b848f0e20d6455f1845bc8342296029fb7523"},
  };
  for (const auto& [message, digest] : cases) {
    // Only the first 60 bytes are printed, so a failure on the million-byte case stays readable.
    EXPECT_EQ(hex(digest::sha256(message)), digest) << message.substr(0, 60);
  }
  // Every length over three blocks, where the padding takes one block or two.
  std::string message;
  // Lengths 0 to 200 cover more than three 64-byte blocks. Padding adds at least 9 bytes, so 55
  // bytes still fit in one block and 56 need a second one. OpenSSL's one-shot EVP_Digest gives the
  // expected value for each length.
  for (int length = 0; length <= 200; ++length) {
    digest::Sha256 expected{};
    unsigned int size = 0;
    // EVP_Digest returns 1 on success. Any other value stops the test before the comparison.
    ASSERT_EQ(
        EVP_Digest(message.data(), message.size(), expected.data(), &size, EVP_sha256(), nullptr),
        1);
    EXPECT_EQ(hex(digest::sha256(message)), hex(expected)) << length;
    // The byte is appended after the check, so the first round digests the empty message. Each
    // length adds a different byte, e.g. length 1 appends 1*37+11 = 48.
    message.push_back(static_cast<char>(length * 37 + 11));
  }
}

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  // Each case is checked both ways, so encode and decode must agree on padding and on the bytes
  // 0x00 and 0xFF.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64::encode(plain), encoded);
    EXPECT_EQ(base64::decode(encoded), plain);
  }
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  // All 256 byte values round-trip. 256 bytes make 86 groups of four characters, 344 in all, with
  // no line break inserted.
  EXPECT_EQ(base64::decode(base64::encode(all_bytes)), all_bytes);
  EXPECT_EQ(base64::encode(all_bytes).find('\n'), std::string::npos);  // one line, however long
  // Blanks, line breaks and set bits past the data are not canonical either.
  for (const char* bad :
       {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zm9", "Zh==", " Zg=", "Zm9v\nYg==", "Zm8=Zm8="}) {
    // Each text must decode to a false value rather than to some bytes.
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

TEST(Text, Utf8AndUtf16) {
  EXPECT_TRUE(text::is_valid_utf8("abc 中文 😀"));
  // Each listed byte string must be rejected as UTF-8.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(text::to_utf16("A中😀"), (std::u16string{u'A', u'中', 0xD83D, 0xDE00}));
  // The unpaired 0xDC00 after a valid pair does not fail the conversion; it comes out as the three
  // bytes shown.
  EXPECT_EQ(text::to_utf8(std::u16string{u'A', 0xD83D, 0xDE00, 0xDC00}), "A😀\xEF\xBF\xBD");
}

TEST(Files, WholeWritesAndTheirErrors) {
  testing::TempDir dir;
  ASSERT_TRUE(files::write_file(dir / "a", "one"));
  // The second write is shorter than the first. Reading back "xy" shows the whole file is
  // replaced, not overwritten in place.
  ASSERT_TRUE(files::write_file(dir / "a", "xy"));
  EXPECT_EQ(*files::read_file(dir / "a"), "xy");
  auto missing = files::read_file(dir / "none");
  ASSERT_FALSE(missing);
  // Error texts are the system's message followed by the errno value in parentheses.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(files::replace_file(dir / "b", "whole", nullptr, 0600));
  EXPECT_EQ(*files::read_file(dir / "b"), "whole");
  // The 0600 mode passed to replace_file leaves exactly owner read and write on the file.
  EXPECT_EQ(std::filesystem::status(dir / "b").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Folders are made with their parents; whatever already stands at the path is left as it is.
  ASSERT_TRUE(files::create_folder_if_missing(dir / "数据" / "com.zarivo.app"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "数据" / "com.zarivo.app"));
  // A regular file already at the path counts as success, and its contents stay as they were.
  EXPECT_TRUE(files::create_folder_if_missing(dir / "a"));
  EXPECT_EQ(*files::read_file(dir / "a"), "xy");
  auto under_file = files::create_folder_if_missing(dir / "a" / "sub");
  ASSERT_FALSE(under_file);
  // A path through a regular file fails with ENOTDIR's text instead of replacing that file.
  EXPECT_EQ(under_file.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zarivo

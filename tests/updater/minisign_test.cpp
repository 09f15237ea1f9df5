/*
 * Tests the minisign signature and public-key readers and the verifier, using keys and signatures
 * made by a MinisignKeys helper in a temporary folder. The fixture makes two key pairs and a
 * package-like body. key_of reads a key through the same base64 setting that
 * read_public_key_setting takes. verify_text parses a signature text and then verifies it, so
 * parse errors and check errors come back through one Result. Several tests run the minisign tool
 * on the same text and expect the reader to accept exactly what the tool accepts. Other tests pin
 * each error message word for word.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "support/temp_dir.h"
#include "updater/minisign_tool.h"

namespace zarivo::updater::minisign {
namespace {

using testing::MinisignKeys;
using Form = MinisignKeys::Form;

// Splits on \n without keeping it, and a \r stays inside its line. A final line break adds no
// empty line, so "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Appends end after every line including the last, so joined(lines_of(t)) gives back t when t ends
// in \n.
std::string joined(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + end;
  return text;
}

// The signature text with the decoded bytes of its second line changed by `change`.
template <class Change>
std::string with_signature_bytes(const std::string& text, Change change) {
  // Only the decoded bytes of the signature line change; encoding them again keeps the text
  // readable, so a failure comes from the bytes rather than from the format.
  auto lines = lines_of(text);
  std::string bytes = base64::decode(lines[1]).value();
  change(bytes);
  lines[1] = base64::encode(bytes);
  return joined(lines);
}

class MinisignTest : public ::testing::Test {
 protected:
  // A key that fails to read marks the test failed but returns an empty PublicKey, so the caller
  // can go on.
  PublicKey key_of(const MinisignKeys& keys) {
    auto key = read_public_key_setting(keys.public_key_setting());
    EXPECT_TRUE(key) << key.error();
    return key.value_or(PublicKey{});
  }

  // A signature that does not parse fails with the parser's message, so cases can expect either
  // kind of error.
  Result<> verify_text(const MinisignKeys& keys, const std::string& signature_text,
                       const std::string& bytes) {
    auto signature = read_signature(signature_text);
    if (!signature) return fail(signature.error());
    return verify(key_of(keys), *signature, bytes);
  }

  zarivo::testing::TempDir temp;
  // Each key pair gets its own folder under temp; temp is declared first, so it exists before the
  // helpers are built.
  MinisignKeys keys{temp / "keys"};
  MinisignKeys other_keys{temp / "other-keys"};
  // A package-like body: every byte value, a Chinese file header and some length.
  std::string package = [] {
    // Every byte value from 0 to 255, XORed with the round number, over 300 rounds adds 76800
    // bytes after the text, so the signed body holds NUL and high bytes.
    std::string bytes = "zarivo 更新包 0.4.0 —— 新闻壁纸客户端\n";
    for (int round = 0; round < 300; ++round) {
      for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value ^ round);
    }
    return bytes;
  }();
};

// key_id_text must print the key id exactly as the public key file's first line shows it after the
// fixed prefix.
TEST_F(MinisignTest, TheKeyIdReadsAsMinisignPrintsIt) {
  const auto lines = lines_of(keys.public_key_file());
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(key_id_text(key_of(keys).key_id), lines[0].substr(prefix.size()));
  // minisign drops the key id's leading zeros, so the file (and its setting) vary in length;
  // the setting reads back as the same key.
  const auto from_setting = read_public_key_setting(keys.public_key_setting());
  ASSERT_TRUE(from_setting) << from_setting.error();
  EXPECT_EQ(key_id_text(from_setting->key_id), lines[0].substr(prefix.size()));
}

TEST_F(MinisignTest, BothFormsVerifyAndEveryTamperingIsNamed) {
  // Both signing forms must verify, and must read back their algorithm and trusted comment
  // unchanged.
  for (Form form : {Form::prehashed, Form::legacy}) {
    SCOPED_TRACE(form == Form::prehashed ? "prehashed" : "legacy");
    const std::string signature = keys.sign(package, form, "timestamp:1740816000\tfile:zarivo.exe");
    EXPECT_TRUE(verify_text(keys, signature, package));
    auto parsed = read_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm,
              form == Form::prehashed ? Algorithm::prehashed : Algorithm::legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1740816000\tfile:zarivo.exe");

    std::string tampered = package;
    // Flips the lowest bit of the middle byte, so the length stays the same and only the content
    // differs.
    tampered[tampered.size() / 2] ^= 0x01;
    auto lines = lines_of(signature);
    // Index 2 is the trusted comment. Changing it leaves the global signature covering the old
    // comment, so only that check fails.
    lines[2] = "trusted comment: timestamp:1740816000\tfile:evil.exe";
    const std::string other_comment = joined(lines);

    struct Case {
      const char* what;
      std::string signature;
      std::string bytes;
      std::string error;
    };
    // Each tampering must give its own message. Swapping byte 1 between 'D' and 'd' switches the
    // signature's algorithm tag to the other form, which must fail as a content mismatch rather
    // than be accepted.
    const std::vector<Case> cases = {
        {"a changed byte", signature, tampered, "签名与文件内容不符"},
        {"one byte more", signature, package + '\0', "签名与文件内容不符"},
        {"a changed trusted comment", other_comment, package, "可信注释的签名无效"},
        {"another key", other_keys.sign(package, form), package,
         "签名的密钥 ID " + key_id_text(key_of(other_keys).key_id) + " 与配置的公钥 " +
             key_id_text(key_of(keys).key_id) + " 不符"},
        {"another key under our key id",
         with_signature_bytes(other_keys.sign(package, form),
                              [&](std::string& bytes) {
                                // Bytes 2 to 9 of the decoded signature line hold the key id,
                                // after two algorithm bytes. Writing our id there gets past the id
                                // check, so the signature check itself has to fail.
                                const auto id = key_of(keys).key_id;
                                bytes.replace(2, 8, reinterpret_cast<const char*>(id.data()), 8);
                              }),
         package, "签名与文件内容不符"},
        {"the other form's algorithm",
         with_signature_bytes(signature,
                              [&](std::string& bytes) { bytes[1] = bytes[1] == 'D' ? 'd' : 'D'; }),
         package, "签名与文件内容不符"},
    };
    for (const Case& c : cases) {
      auto verified = verify_text(keys, c.signature, c.bytes);
      // ASSERT_FALSE stops before error() is read from a result that verified.
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error(), c.error) << c.what;
    }
  }
}

TEST_F(MinisignTest, ASignatureFileWithWindowsLineEndsReads) {
  // Every line ending in \r\n must still verify.
  const std::string signature = keys.sign(package);
  EXPECT_TRUE(verify_text(keys, joined(lines_of(signature), "\r\n"), package));
}

// minisign reads four lines and ignores what follows them; it takes Windows line ends, and no white
// space inside a line or before the first one. Each variant is read as minisign reads it.
TEST_F(MinisignTest, SignatureFilesReadAsMinisignReadsThem) {
  // keys.minisign_verifies runs the tool itself, so each case's expected answer comes from the
  // tool rather than being written here.
  const std::string signature = keys.sign(package);
  const auto lines = lines_of(signature);
  // Inserts line before position index, so with_line(2, "") puts an empty line between the
  // signature line and the trusted comment.
  auto with_line = [&](size_t index, const std::string& line) {
    auto copy = lines;
    copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(index), line);
    return joined(copy);
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a trailing empty line", signature + "\n"},
      {"two trailing empty lines", signature + "\n\n"},
      {"a trailing line of blanks", signature + "   \n"},
      {"a trailing Windows line end", signature + "\r\n"},
      {"a trailing line of text", signature + "extra\n"},
      {"no final line break", signature.substr(0, signature.size() - 1)},
      {"Windows line ends and an empty line", joined(lines, "\r\n") + "\r\n"},
      {"an empty line first", "\n" + signature},
      {"an empty line between", with_line(2, "")},
      {"blanks after the signature line", joined({lines[0], lines[1] + "  ", lines[2], lines[3]})},
      {"a blank before the signature line", joined({lines[0], " " + lines[1], lines[2], lines[3]})},
      // What an editor leaves when it saves a CRLF file again as CRLF: "\r\r\n".
      {"the trusted comment ending in two returns",
       joined({lines[0], lines[1], lines[2] + "\r\r", lines[3]})},
      {"the global signature ending in two returns",
       joined({lines[0], lines[1], lines[2], lines[3] + "\r\r"})},
      {"both ending in three returns",
       joined({lines[0], lines[1], lines[2] + "\r\r\r", lines[3] + "\r\r\r"})},
      {"the untrusted comment ending in two returns",
       joined({lines[0] + "\r\r", lines[1], lines[2], lines[3]})},
      {"the signature line ending in two returns",
       joined({lines[0], lines[1] + "\r\r", lines[2], lines[3]})},
      {"every line ending in two returns", joined(lines, "\r\r\n")},
      {"CRLF, the last two lines saved again",
       joined({lines[0] + "\r", lines[1] + "\r", lines[2] + "\r\r", lines[3] + "\r\r"})},
      {"the global signature ending in two returns, no line break",
       joined({lines[0], lines[1], lines[2]}) + lines[3] + "\r\r"},
      {"text after a return in the trusted comment",
       joined({lines[0], lines[1], lines[2] + "\r（已编辑）", lines[3]})},
      {"text after a return in the global signature",
       joined({lines[0], lines[1], lines[2], lines[3] + "\rjunk"})},
      {"text after a return in the signature line",
       joined({lines[0], lines[1] + "\rjunk", lines[2], lines[3]})},
      {"blanks after the trusted comment", joined({lines[0], lines[1], lines[2] + " ", lines[3]})},
      {"text after the global signature", joined({lines[0], lines[1], lines[2], lines[3] + "x"})},
  };
  // Only agreement with the tool is required; whether a given variant is accepted is the tool's
  // choice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool minisign_accepts = keys.minisign_verifies(package, c.text);
    EXPECT_EQ(static_cast<bool>(verify_text(keys, c.text, package)), minisign_accepts);
  }
  // The cases that motivated this: what an editor leaves at the end is accepted.
  EXPECT_TRUE(verify_text(keys, signature + "\n", package));
  EXPECT_TRUE(verify_text(keys, joined(lines, "\r\n") + "\r\n", package));
  EXPECT_TRUE(verify_text(keys, joined({lines[0], lines[1], lines[2] + "\r\r", lines[3] + "\r\r"}),
                          package));
}

// minisign passes the first line of a key file over, reads the key from the second up to a
// carriage return, and ignores what follows. Each variant is read as minisign reads it.
TEST_F(MinisignTest, PublicKeyFilesReadAsMinisignReadsThem) {
  // Only the key file varies here; the signature is the plain one the tool wrote.
  const std::string signature = keys.sign(package);
  const auto lines = lines_of(keys.public_key_file());
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"as minisign writes it", joined(lines)},
      {"a byte-order mark", "\xEF\xBB\xBF" + joined(lines)},
      {"no \"untrusted comment: \" prefix", joined({"minisign public key 更新密钥", lines[1]})},
      {"an empty first line", joined({"", lines[1]})},
      {"an extra blank line", joined(lines) + "\n"},
      {"a trailing line of text", joined(lines) + "zarivo 更新公钥\n"},
      {"two trailing returns", joined({lines[0] + "\r\r", lines[1] + "\r\r"})},
      {"Windows line ends", joined(lines, "\r\n")},
      {"no final line break", lines[0] + "\n" + lines[1]},
      {"text after a return on the key line", joined({lines[0], lines[1] + "\rjunk"})},
      {"the key line only", joined({lines[1]})},
      {"an empty line before the key", joined({lines[0], "", lines[1]})},
      {"blanks after the key", joined({lines[0], lines[1] + "  "})},
      {"a blank before the key", joined({lines[0], " " + lines[1]})},
      {"a tab after the key", joined({lines[0], lines[1] + "\t"})},
  };
  // All 15 variants are checked against the tool, and at least 10 must be accepted, so the test
  // cannot pass with both sides refusing everything.
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool minisign_accepts = keys.minisign_verifies(package, signature, c.text);
    // The setting is the base64 of a whole key file, so each variant is encoded before it is read.
    auto key = read_public_key_setting(base64::encode(c.text));
    EXPECT_EQ(static_cast<bool>(key), minisign_accepts) << (key ? "" : key.error());
    if (!key) continue;
    // Each accepted variant must still verify the real signature, so a mangled file has to read as
    // the same key.
    auto signed_by = read_signature(signature);
    ASSERT_TRUE(signed_by);
    EXPECT_TRUE(verify(*key, *signed_by, package));
    ++accepted;
  }
  // The five that an editor or a hand-made file leaves, and the plain ones, are read.
  EXPECT_GE(accepted, 10);
}

// Each malformed text maps to one message. An empty text and a text of only blanks and line breaks
// both report a missing signature.
TEST_F(MinisignTest, SignatureTextsThatDoNotReadNameWhy) {
  const auto lines = lines_of(keys.sign(package));
  auto replaced = [&](size_t index, const std::string& line) {
    auto copy = lines;
    copy[index] = line;
    return joined(copy);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // Base64 of "ED12345678" decodes to only ten bytes, too few for a signature line. The last case
  // keeps the decoded line but sets the tag to "EX", so it decodes and is then refused as an
  // unsupported algorithm.
  const std::vector<Case> cases = {
      {"", "缺少签名"},
      {" \r\n\n", "缺少签名"},
      {joined({lines[0], lines[1], lines[2]}), "签名文件格式错误：应为四行"},
      {replaced(0, "comment: signature"),
       "签名文件格式错误：第一行应以 \"untrusted comment: \" 开头"},
      {replaced(2, "comment: zarivo"), "签名文件格式错误：第三行应以 \"trusted comment: \" 开头"},
      {replaced(1, "not base64!"), "签名文件格式错误：签名行无法解码"},
      {replaced(1, base64::encode("ED12345678")), "签名文件格式错误：签名行无法解码"},
      {replaced(3, base64::encode("short")), "签名文件格式错误：可信注释的签名无法解码"},
      {replaced(1, base64::encode("EX" + base64::decode(lines[1])->substr(2))), "签名算法不受支持"},
  };
  for (const Case& c : cases) {
    auto signature = read_signature(c.text);
    ASSERT_FALSE(signature) << c.text;
    EXPECT_EQ(signature.error(), c.error) << c.text;
  }
}

// A setting that is not base64 fails first; then the decoded file must have two lines; then the
// key line must decode. It must hold 42 bytes with the right tag: "Ed" plus 31 bytes is too short,
// and "XX" plus 40 bytes has the right length but the wrong tag.
TEST_F(MinisignTest, PublicKeyTextsThatDoNotReadNameWhy) {
  const auto lines = lines_of(keys.public_key_file());
  struct Case {
    std::string setting;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"RWRJ+4YzWCtk22yCv8rMW5ZTSCriUkpnmMYHD3efadgV3ID/rId4j8Z3!", "公钥设置不是 Base64 文本"},
      {base64::encode(lines[1]), "公钥文件应为两行：注释行和密钥行"},
      {base64::encode(joined({lines[0], "RWRJ*"})), "公钥不是 Base64 文本"},
      {base64::encode(joined({lines[0], base64::encode("Ed" + std::string(31, 'k'))})),
       "公钥不是 minisign 的 Ed25519 公钥"},
      {base64::encode(joined({lines[0], base64::encode("XX" + std::string(40, 'k'))})),
       "公钥不是 minisign 的 Ed25519 公钥"},
  };
  for (const Case& c : cases) {
    // ASSERT_FALSE stops before error() is read from a key that read.
    auto key = read_public_key_setting(c.setting);
    ASSERT_FALSE(key) << c.setting;
    EXPECT_EQ(key.error(), c.error) << c.setting;
  }
}

}  // namespace
}  // namespace zarivo::updater::minisign

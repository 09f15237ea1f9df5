#pragma once
// Key pairs and signatures made by Debian's minisign command, in a folder of the test's own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarivo::testing {

class MinisignKeys {
 public:
  // Generates a key pair without a password in `folder` (made when missing); throws when minisign
  // fails or is not installed.
  explicit MinisignKeys(std::filesystem::path folder);

  // The public-key file's text, and its Base64 (the form of the updater's key setting).
  std::string public_key_file() const;
  std::string public_key_setting() const;

  enum class Form { prehashed, legacy };
  // The text of the signature file that minisign writes for `bytes`.
  std::string sign(std::string_view bytes, Form form = Form::prehashed,
                   const std::string& trusted_comment = "zarivo 更新包") const;

  // Whether `minisign -V` accepts `signature_text` for `bytes` with this key pair's public key,
  // read from its own file or, when given, from `public_key_text`.
  bool minisign_verifies(std::string_view bytes, std::string_view signature_text,
                         std::optional<std::string> public_key_text = std::nullopt) const;

 private:
  std::filesystem::path folder_;
};

// Runs `command` through the shell; throws with its output when it does not exit with 0.
void run_or_throw(const std::string& command, const std::filesystem::path& log);

}  // namespace zarivo::testing

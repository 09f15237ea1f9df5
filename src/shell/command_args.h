#pragma once
// The named arguments of one page call, read by key into the command's types before its body
// runs. A key that is absent fails with the framework's missing-argument text; a value of the
// wrong JSON type or out of range fails with its invalid-argument text, which names the key, the
// command and the JSON reader's reason:
//
//   text       a string
//   bool       true or false
//   u64        a non-negative integer (a fraction or a negative number is refused)
//   u32        a non-negative integer up to 4294967295
//   f32        any number, integer or not; the nearest float, so that a magnitude beyond the
//              float range becomes infinity
//   config     an AppConfig object, or an array of its 16 values

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/app_config.h"
#include "model/json_reader.h"

namespace zarivo::shell {

class CommandArgs {
 public:
  // `args_json` is the call's argument object as text; one that does not parse holds no key.
  CommandArgs(std::string command, std::string_view args_json);

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<float> f32(std::string_view key) const;
  Result<AppConfig> config(std::string_view key) const;

 private:
  // The member `key`, or the missing-argument failure.
  Result<const json::Value*> member(std::string_view key) const;
  // The invalid-argument failure for `key` with the reader's `reason`.
  std::unexpected<std::string> invalid(std::string_view key, std::string_view reason) const;
  // A non-negative integer no larger than `max`, named `type` in messages.
  Result<uint64_t> unsigned_integer(std::string_view key, uint64_t max,
                                    std::string_view type) const;

  std::string command_;
  json::Value args_;
};

}  // namespace zarivo::shell

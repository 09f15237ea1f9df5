/*
 * Reads the typed arguments of a named command from its JSON text. The constructor parses once
 * without exceptions and replaces any non-object, unparseable text included, with an empty object,
 * so every lookup then fails as a missing argument. Each reader finds its member through `member`,
 * reads it through `json::ValueSource` and wraps a read error with `invalid`, which names the key
 * and the command. The two integer readers share the range check in `unsigned_integer`.
 */
#include "shell/command_args.h"

#include <cmath>
#include <limits>

#include "platform/host/app_handle.h"

namespace zarivo::shell {
namespace {

// The float nearest to `value`, as IEEE rounding gives it, without a cast of an out-of-range
// value (which C++ leaves undefined): from halfway between the largest float and 2^128 upwards
// the magnitude becomes infinity, below that the largest float. Not-a-number stays so.
float nearest_float(double value) {
  // A value exactly on this halfway point is a tie; round-to-even picks 2^128, because the largest
  // float has an odd last bit, hence `>=`.
  constexpr double kHalfwayToInfinity = 0x1.ffffffp+127;
  constexpr float kLargest = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const double magnitude = std::fabs(value);
  if (magnitude >= kHalfwayToInfinity) return value > 0 ? kInfinity : -kInfinity;
  // Values between the largest float and the halfway point round down to the largest float.
  if (magnitude > kLargest) return value > 0 ? kLargest : -kLargest;
  // NaN fails both comparisons above and reaches this cast unchanged.
  return static_cast<float>(value);
}

}  // namespace

CommandArgs::CommandArgs(std::string command, std::string_view args_json)
    : command_(std::move(command)),
      args_(json::Value::parse(args_json, nullptr, /*allow_exceptions=*/false)) {
  if (!args_.is_object()) args_ = json::Value::object();
}

Result<const json::Value*> CommandArgs::member(std::string_view key) const {
  auto found = args_.find(key);
  // The error names both the command and the key.
  if (found == args_.end()) return fail(host::missing_argument_text(command_, key));
  return &*found;
}

std::unexpected<std::string> CommandArgs::invalid(std::string_view key,
                                                  std::string_view reason) const {
  return fail(host::invalid_args_text(key, command_, reason));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  json::ValueSource source(**value);
  std::string out;
  if (auto read = source.read_string(out); !read) return invalid(key, read.error());
  return out;
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  json::ValueSource source(**value);
  auto read = source.read_bool();
  if (!read) return invalid(key, read.error());
  return *read;
}

Result<uint64_t> CommandArgs::unsigned_integer(std::string_view key, uint64_t max,
                                               std::string_view type) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  json::ValueSource source(**value);
  // Non-numbers are rejected before `read_number`, so a string reports an invalid type that names
  // the expected type.
  if (!(*value)->is_number()) return invalid(key, source.invalid_type(type));
  auto number = source.read_number();
  if (!number) return invalid(key, number.error());
  switch (number->type) {
    case json::Number::Type::unsigned_integer:
      // Too large falls out of the switch: 4294967296 read as u32 gives "invalid value: …,
      // expected u32".
      if (number->u > max) break;
      return number->u;
    case json::Number::Type::negative_integer:
      break;
    case json::Number::Type::real:
      // A real number is the wrong type rather than the wrong value: 1.5 read as u64 reports an
      // invalid type.
      return invalid(key, json::invalid_type_text(number->describe(), type));
  }
  return invalid(key, "invalid value: " + number->describe() + ", expected " + std::string(type));
}

Result<uint64_t> CommandArgs::u64(std::string_view key) const {
  return unsigned_integer(key, UINT64_MAX, "u64");
}

Result<uint32_t> CommandArgs::u32(std::string_view key) const {
  auto value = unsigned_integer(key, UINT32_MAX, "u32");
  if (!value) return fail(value.error());
  // The cast cannot truncate, because `unsigned_integer` already capped the value at UINT32_MAX.
  return static_cast<uint32_t>(*value);
}

Result<float> CommandArgs::f32(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  json::ValueSource source(**value);
  auto number = source.read_number();
  // Every read failure is reported as an invalid type for f32; the reader's own message is
  // dropped.
  if (!number) return invalid(key, source.invalid_type("f32"));
  return nearest_float(number->as_double());
}

Result<AppConfig> CommandArgs::config(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  auto config = read_app_config_value(**value);
  // The config reader's message is wrapped with the key and the command.
  if (!config) return invalid(key, config.error());
  return config;
}

}  // namespace zarivo::shell

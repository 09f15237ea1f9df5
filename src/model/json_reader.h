#pragma once
// Pull readers that the record readers walk: one over JSON text, read in a single pass without
// building a tree, and one over an already parsed value. Both offer the same operations, so each
// record is read by one set of rules whatever its origin.
//
// The text reader is strict JSON: only blank, tab, line feed and carriage return count as white
// space (a byte-order mark is an error), strings must be valid UTF-8 without raw control
// characters, and containers nest at most `kMaxDepth` deep, so a hostile document cannot exhaust
// the stack. Its errors end with " at line L column C". A number too close to zero for a double
// reads as zero (with its sign), one too large for it fails; a skipped number is only checked for
// its form. "-0" is the integer 0, as it is in a parsed value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo::json {

// The parsed value type the program passes around (command arguments); it keeps key order.
using Value = nlohmann::ordered_json;

enum class Kind { null, boolean, number, string, array, object };

// A number as JSON wrote it: a non-negative integer, a negative integer, or anything else.
struct Number {
  enum class Type { unsigned_integer, negative_integer, real } type;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;

  double as_double() const;
  // The number as an error message shows it: "integer `5`" or "floating point `5.0`".
  std::string describe() const;
};

inline constexpr int kMaxDepth = 128;

class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // Kind of the next value (after white space); fails on end of input or a stray character.
  Result<Kind> peek();

  Result<> begin_object();
  // Moves to the next member: false when the object has ended (its "}" is consumed); otherwise
  // `key` holds the member's decoded key and the member's value is next.
  Result<bool> next_key(std::string& key);
  Result<> begin_array();
  // False when the array has ended (its "]" is consumed); otherwise an element is next.
  Result<bool> next_element();

  Result<> read_string(std::string& out);
  Result<bool> read_bool();
  Result<> read_null();
  Result<Number> read_number();
  // Checks the next value for well-formedness and discards it.
  Result<> skip_value();
  // After the document's value: only white space may follow.
  Result<> end_document();

  // `message` with the current position appended.
  std::string error(std::string_view message) const;
  // "invalid type: <what the next value is>, expected <expected>" at the current position.
  std::string invalid_type(std::string_view expected);

 private:
  // Where a well-formed number lies in the text.
  struct NumberToken {
    size_t start = 0, int_start = 0, int_end = 0, end = 0;
    bool negative = false;
    bool is_integer = true;
  };

  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  Result<NumberToken> scan_number();
  Result<> enter();
  Result<> parse_hex4(uint32_t& unit);

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no member or element read yet
};

class ValueSource {
 public:
  explicit ValueSource(const Value& root) : current_(&root) {}

  Result<Kind> peek();
  Result<> begin_object();
  Result<bool> next_key(std::string& key);
  Result<> begin_array();
  Result<bool> next_element();
  Result<> read_string(std::string& out);
  Result<bool> read_bool();
  Result<> read_null();
  Result<Number> read_number();
  Result<> skip_value();
  Result<> end_document() { return {}; }

  std::string error(std::string_view message) const { return std::string(message); }
  std::string invalid_type(std::string_view expected);

 private:
  struct Frame {
    Value::const_iterator next, end;
    bool is_object;
  };
  // Moves past the current value.
  void consume() { current_ = nullptr; }

  const Value* current_;
  std::vector<Frame> frames_;
};

// "invalid type: <unexpected>, expected <expected>".
std::string invalid_type_text(std::string_view unexpected, std::string_view expected);

}  // namespace zarivo::json

#pragma once
// Compact and pretty JSON output for the program's records.
//
// Strings escape only what JSON requires: the quotation mark and the backslash, \b \t \n \f \r,
// and the other characters below U+0020 as \u00XX (lower-case hex); everything else, "/" and
// non-ASCII included, is written as its UTF-8 bytes. Floats are written with the fewest digits
// that read back to the same double, with ".0" added to whole numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarivo::json {

// Appends `s` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);

// Appends a finite double with the fewest digits that read back to it. Values from 1e-5 up to
// below 1e16 are written as decimals, whole ones with ".0" ("0.1", "1.0", "0.00001",
// "1234000000000000.0"); smaller and larger ones with an exponent that has neither a "+" nor
// leading zeros ("1e-7", "1.5e16", "1e100"). A non-finite value, which JSON cannot hold, is
// written as null.
void append_double(std::string& out, double value);

// Appends values into `out`, placing the separators. In pretty mode every member and every
// element stands on a line of its own, indented two spaces per level, with ": " after keys;
// empty containers stay "[]" and "{}"; no line break follows the outermost value.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& str(std::string_view value);
  Writer& optional_str(const std::optional<std::string>& value);
  Writer& boolean(bool value);
  Writer& uint(uint64_t value);
  Writer& sint(int64_t value);
  Writer& real(double value);
  Writer& null();
  // Inserts already formed compact JSON as one value.
  Writer& raw(std::string_view json);

 private:
  void before_value();
  void newline_indent(size_t depth);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_elements_;  // one entry per open container
};

}  // namespace zarivo::json

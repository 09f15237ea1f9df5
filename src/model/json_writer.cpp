/*
 * Formats JSON text into a caller-owned string: string escaping and shortest round-trip doubles as
 * free functions, plus a Writer that places commas, colons and indentation. Writer keeps a stack
 * of flags, one per open container, each recording whether that container already holds an
 * element. Every value method, and key, first calls before_value to write the separator. key sets
 * after_key_ so that the value after it writes no separator. Callers must pair each begin with its
 * end and follow each key with exactly one value.
 */
#include "model/json_writer.h"

#include <charconv>
#include <cmath>

namespace zarivo::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes at or above 0x20, other than the quote and the backslash, stay in the pending run, so
    // unescaped stretches are copied with one append. Non-ASCII UTF-8 bytes are all at least 0x80
    // and pass through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Flushes the run after the last escaped byte, or the whole input when nothing needed escaping.
  out.append(s.data() + run_start, s.size() - run_start);
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    // Zero is handled apart from the general path so that negative zero keeps its sign and both
    // zeros get the ".0" of whole numbers.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back as `value`, as "d.ddde[-]x".
  char buffer[64];
  // With a format but no precision, to_chars gives the shortest digits that round-trip; 1.5 comes
  // out as "1.5e+00".
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  int exponent = 0;
  // The "+" of a positive exponent is skipped before parsing, since from_chars does not accept a
  // leading plus; a "-" is parsed as part of the number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // The value lies in [10^(magnitude - 1), 10^magnitude); `whole` digits stand before the point
  // when the digits alone are read as an integer.
  const int magnitude = exponent + 1;
  // For 1.5, digits is "15" and exponent is 0, so magnitude is 1 and whole is -1, which selects
  // the second branch and gives "1.5".
  const int whole = magnitude - length;
  // The cap of 16 keeps values below 1e16 as decimals; 1e16 has magnitude 17 and is written as
  // "1e16".
  if (whole >= 0 && magnitude <= 16) {  // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<size_t>(whole), '0');
    out += ".0";
  } else if (magnitude > 0 && magnitude <= 16) {  // 1234e-2 -> 12.34
    out.append(digits, 0, static_cast<size_t>(magnitude));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(magnitude));
  } else if (magnitude > -5 && magnitude <= 0) {  // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<size_t>(-magnitude), '0');
    out += digits;
  } else {  // 1e30, 1.234e33, 1e-7
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // std::to_string writes no "+" and no leading zeros, so 1e-7 becomes "1e-7".
    out += std::to_string(exponent);
  }
}

void Writer::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// After a key the value follows its colon directly. A top-level value, with no open container,
// gets no separator. Otherwise a comma precedes every element but the first, and pretty mode
// indents by the stack depth, so members of the outermost container get two spaces.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_.push_back(',');
  has_elements_.back() = true;
  if (pretty_) newline_indent(has_elements_.size());
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_elements_.push_back(false);
  return *this;
}

// The flag is popped before indenting, so the closing brace lines up with its opener's level. A
// container that never held an element gets no line break and stays "{}".
Writer& Writer::end_object() {
  const bool had = has_elements_.back();
  has_elements_.pop_back();
  if (pretty_ && had) newline_indent(has_elements_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_elements_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  const bool had = has_elements_.back();
  has_elements_.pop_back();
  if (pretty_ && had) newline_indent(has_elements_.size());
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::str(std::string_view value) {
  before_value();
  append_string(out_, value);
  return *this;
}

Writer& Writer::optional_str(const std::optional<std::string>& value) {
  return value ? str(*value) : null();
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::uint(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::sint(int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::real(double value) {
  before_value();
  append_double(out_, value);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is copied as given, so in pretty mode it is not re-indented.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace zarivo::json

/*
 * Implements the two pull readers. TextSource walks JSON text with a byte position and a stack of
 * first-member flags, checking strings, numbers and nesting as it goes. ValueSource walks a parsed
 * nlohmann value with a stack of iterator frames, keeping the value to read next in current_.
 * Callers call peek, then begin_object with next_key or begin_array with next_element, then the
 * read calls; each read moves past one value. Both readers share the error wording, and TextSource
 * adds the line and column.
 */
#include "model/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "model/json_writer.h"

namespace zarivo::json {

double Number::as_double() const {
  switch (type) {
    case Type::unsigned_integer:
      return static_cast<double>(u);
    case Type::negative_integer:
      return static_cast<double>(i);
    case Type::real:
      return d;
  }
  return d;
}

// The real case goes through the writer's append_double, so the number appears as the writer
// prints it.
std::string Number::describe() const {
  switch (type) {
    case Type::unsigned_integer:
      return "integer `" + std::to_string(u) + "`";
    case Type::negative_integer:
      return "integer `" + std::to_string(i) + "`";
    case Type::real: {
      std::string text = "floating point `";
      append_double(text, d);
      return text + "`";
    }
  }
  return {};
}

std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  std::string text = "invalid type: ";
  text += unexpected;
  text += ", expected ";
  text += expected;
  return text;
}

namespace {

std::string describe_string(std::string_view s) {
  std::string text = "string ";
  append_string(text, s);
  return text;
}

// Only the four JSON white-space bytes count; a byte-order mark or any other space is not skipped.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence of a non-ASCII lead byte at `s[i]`, or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // The lead byte fixes the length and the range of the second byte. C0, C1 and F5 to FF fail at
  // once, since they would start overlong forms or values above U+10FFFF.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // E0 needs a second byte of at least A0, which rejects overlong three-byte forms such as E0 80
    // 80.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text
  // fails instead of being read past the end.
  if (i + length > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  // Bytes after the second need only the 10xxxxxx form, because the second byte's range has
  // already ruled out overlong and excluded values.
  for (size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether the magnitude of a well-formed JSON number without its sign ("12.5e-3") is below 1.
// Used only for numbers a double cannot hold, whose exponents are far beyond any digit count.
bool below_one(std::string_view number) {
  const size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const size_t point = mantissa.find('.');
  const std::string_view integer = mantissa.substr(0, point);
  // The mantissa lies in [10^(magnitude - 1), 10^magnitude).
  int64_t magnitude;
  // With a nonzero integer part, the magnitude is its digit count after leading zeros: "12.5"
  // gives 2, so the mantissa lies in [10, 100).
  if (integer.find_first_not_of('0') != std::string_view::npos) {
    magnitude = static_cast<int64_t>(integer.size() - integer.find_first_not_of('0'));
  } else {
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return true;  // zero
    // With only a fraction, the magnitude is minus the count of leading fraction zeros: "0.005"
    // gives -2, which places it in [0.001, 0.01).
    magnitude = -static_cast<int64_t>(first);
  }
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    for (const char c : digits) {
      // The cap at 2^40 keeps a long exponent from overflowing int64, and an exponent that large
      // already settles the result.
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  // Example: "12.5e-3" gives 2 + (-3) = -1, below one. "1e400" gives 401, not below one. "9.9e-1"
  // gives 0, and 0.99 is below one.
  return magnitude + exponent <= 0;
}

}  // namespace

// ---------------------------------------------------------------- TextSource

void TextSource::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

std::string TextSource::error(std::string_view message) const {
  size_t line = 1, line_start = 0;
  const size_t end = std::min(pos_, text_.size());
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') ++line, line_start = i + 1;
  }
  const size_t column = end - line_start + (end < text_.size() ? 1 : 0);
  std::string text(message);
  text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return text;
}

// Chooses by the first byte only and consumes nothing; literals and numbers are checked by the
// read that follows.
Result<Kind> TextSource::peek() {
  skip_space();
  if (at_end()) return fail(error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::number;
      return fail(error("expected value"));
  }
}

Result<> TextSource::enter() {
  // Checked before the bracket is consumed. first_ holds one flag per open container, so its size
  // is the current depth.
  if (first_.size() >= static_cast<size_t>(kMaxDepth))
    return fail(error("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

Result<> TextSource::begin_object() {
  skip_space();
  if (at_end() || text_[pos_] != '{') return fail(invalid_type("a map"));
  return enter();
}

Result<> TextSource::begin_array() {
  skip_space();
  if (at_end() || text_[pos_] != '[') return fail(invalid_type("a sequence"));
  return enter();
}

Result<bool> TextSource::next_key(std::string& key) {
  skip_space();
  if (at_end()) return fail(error("EOF while parsing an object"));
  // The flag is cleared on every call, so every call after the first must find a comma before the
  // next key.
  const bool first = first_.back();
  first_.back() = false;
  char c = text_[pos_];
  // The closing brace consumes the object and pops its flag, so an empty "{}" returns false on the
  // first call.
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first) {
    if (c != ',') return fail(error("expected `,` or `}`"));
    ++pos_;
    skip_space();
    if (at_end()) return fail(error("EOF while parsing an object"));
    c = text_[pos_];
    if (c == '}') return fail(error("trailing comma"));
  }
  if (c != '"') return fail(error("key must be a string"));
  // Keys are decoded by the same rules as string values, escapes included.
  if (auto read = read_string(key); !read) return fail(read.error());
  skip_space();
  if (at_end()) return fail(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(error("expected `:`"));
  ++pos_;
  // Only the colon is consumed; the member's value is left for the caller to read or skip.
  return true;
}

Result<bool> TextSource::next_element() {
  skip_space();
  if (at_end()) return fail(error("EOF while parsing a list"));
  const bool first = first_.back();
  first_.back() = false;
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first) {
    if (c != ',') return fail(error("expected `,` or `]`"));
    ++pos_;
    skip_space();
    if (at_end()) return fail(error("EOF while parsing a list"));
    if (text_[pos_] == ']') return fail(error("trailing comma"));
  }
  // The element is not consumed; the caller reads or skips it before the next call.
  return true;
}

Result<> TextSource::parse_hex4(uint32_t& unit) {
  // On short input the position moves to the end, so the error reports where the text ran out.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail(error("EOF while parsing a string"));
  }
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text_[pos_++];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return fail(error("invalid escape"));
    }
  }
  return {};
}

Result<> TextSource::read_string(std::string& out) {
  skip_space();
  if (at_end() || text_[pos_] != '"') return fail(invalid_type("a string"));
  ++pos_;
  out.clear();
  // `run` marks the start of the bytes that are copied unchanged. They are appended in one piece
  // when a quote or an escape ends the run.
  size_t run = pos_;
  for (;;) {
    if (at_end()) return fail(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      return {};
    }
    // Raw bytes below 0x20 must be escaped inside JSON strings.
    if (c < 0x20)
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      // A multibyte sequence is checked and stays in the run; an invalid one fails with the
      // position at its lead byte.
      const size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) return fail(error("invalid unicode code point"));
      pos_ += length;
      continue;
    }
    // An escape.
    out.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (at_end()) return fail(error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t unit;
        if (auto hex = parse_hex4(unit); !hex) return hex;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return fail(error("lone trailing surrogate in hex escape"));
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          uint32_t low;
          if (auto hex = parse_hex4(low); !hex) return hex;
          if (low < 0xDC00 || low > 0xDFFF)
            return fail(error("lone leading surrogate in hex escape"));
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, unit);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
    run = pos_;
  }
}

Result<bool> TextSource::read_bool() {
  skip_space();
  // substr stops at the end of the text, so a short tail such as "tru" fails as "expected ident".
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return fail(error("expected ident"));
}

Result<> TextSource::read_null() {
  skip_space();
  if (text_.substr(pos_, 4) != "null") return fail(error("expected ident"));
  pos_ += 4;
  return {};
}

// Scans the form only and records offsets: start includes the minus sign, int_start does not, and
// int_end ends the integer digits.
Result<TextSource::NumberToken> TextSource::scan_number() {
  skip_space();
  NumberToken token;
  token.start = pos_;
  token.negative = !at_end() && text_[pos_] == '-';
  if (token.negative) ++pos_;
  if (at_end()) return fail(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return fail(error("invalid number"));
  token.int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero may not be followed by a digit, so "01" fails.
    if (!at_end() && is_digit(text_[pos_])) return fail(error("invalid number"));
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  token.int_end = pos_;
  if (!at_end() && text_[pos_] == '.') {
    token.is_integer = false;
    ++pos_;
    if (at_end()) return fail(error("EOF while parsing a value"));
    // A fraction and an exponent each need at least one digit, so "1." and "1e" fail.
    if (!is_digit(text_[pos_])) return fail(error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    token.is_integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  token.end = pos_;
  return token;
}

Result<Number> TextSource::read_number() {
  auto token = scan_number();
  if (!token) return fail(token.error());
  const char* const text = text_.data();
  Number number{};
  if (token->is_integer) {
    // Integers are first parsed as a 64-bit magnitude. If there are more digits than fit,
    // from_chars fails and the number falls through to the double path.
    uint64_t magnitude = 0;
    const auto [ptr, ec] =
        std::from_chars(text + token->int_start, text + token->int_end, magnitude);
    (void)ptr;
    if (ec == std::errc()) {
      // "-0" is the integer 0, as a parsed value holds it.
      if (!token->negative || magnitude == 0) {
        number.type = Number::Type::unsigned_integer;
        number.u = magnitude;
        return number;
      }
      // Negative magnitudes up to 2^63 fit. Exactly 2^63 is set to the int64 minimum directly,
      // since negating it as int64 would overflow; "-9223372036854775808" takes this path.
      if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        number.type = Number::Type::negative_integer;
        number.i = magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                       ? std::numeric_limits<int64_t>::min()
                       : -static_cast<int64_t>(magnitude);
        return number;
      }
    }
    // Too large for a 64-bit integer: it is read as a float, as JSON readers commonly do.
  }
  double value = 0;
  // Parsing from `start` includes the sign, so a negative real keeps it.
  const auto [ptr, ec] = std::from_chars(text + token->start, text + token->end, value);
  (void)ptr;
  // from_chars reports out of range for both underflow and overflow. below_one, given the number
  // without its sign, tells the two apart.
  if (ec == std::errc::result_out_of_range &&
      below_one(text_.substr(token->int_start, token->end - token->int_start))) {
    // Too close to zero for a double: the nearest double is zero, with the number's sign.
    value = token->negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(value)) {
    return fail(error("number out of range"));
  }
  number.type = Number::Type::real;
  number.d = value;
  return number;
}

// Recursion over nested values is bounded, since begin_array and begin_object refuse depths beyond
// kMaxDepth.
Result<> TextSource::skip_value() {
  auto kind = peek();
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case Kind::null:
      return read_null();
    case Kind::boolean: {
      auto b = read_bool();
      if (!b) return fail(b.error());
      return {};
    }
    case Kind::number: {
      // Checked for well-formedness only: a skipped number is never converted.
      auto n = scan_number();
      if (!n) return fail(n.error());
      return {};
    }
    case Kind::string: {
      std::string scratch;
      return read_string(scratch);
    }
    case Kind::array: {
      if (auto begin = begin_array(); !begin) return begin;
      for (;;) {
        auto more = next_element();
        if (!more) return fail(more.error());
        if (!*more) return {};
        if (auto skipped = skip_value(); !skipped) return skipped;
      }
    }
    case Kind::object: {
      if (auto begin = begin_object(); !begin) return begin;
      std::string key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return fail(more.error());
        if (!*more) return {};
        if (auto skipped = skip_value(); !skipped) return skipped;
      }
    }
  }
  return {};
}

Result<> TextSource::end_document() {
  skip_space();
  if (!at_end()) return fail(error("trailing characters"));
  return {};
}

// Reads the offending scalar to describe it, so the reported position is just past it. A container
// is not entered and is only named "sequence" or "map". If the scalar itself is malformed, that
// error is returned instead.
std::string TextSource::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return kind.error();
  std::string unexpected;
  switch (*kind) {
    case Kind::null:
      if (auto n = read_null(); !n) return n.error();
      unexpected = "null";
      break;
    case Kind::boolean: {
      auto b = read_bool();
      if (!b) return b.error();
      unexpected = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::number: {
      auto n = read_number();
      if (!n) return n.error();
      unexpected = n->describe();
      break;
    }
    case Kind::string: {
      std::string s;
      if (auto r = read_string(s); !r) return r.error();
      unexpected = describe_string(s);
      break;
    }
    case Kind::array:
      unexpected = "sequence";
      break;
    case Kind::object:
      unexpected = "map";
      break;
  }
  return error(invalid_type_text(unexpected, expected));
}

// ---------------------------------------------------------------- ValueSource

Result<Kind> ValueSource::peek() {
  // current_ is null once the value has been consumed and no next_key or next_element has set a
  // new one.
  if (current_ == nullptr) return fail("EOF while parsing a value");
  switch (current_->type()) {
    case Value::value_t::null:
      return Kind::null;
    case Value::value_t::boolean:
      return Kind::boolean;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return Kind::number;
    case Value::value_t::string:
      return Kind::string;
    case Value::value_t::array:
      return Kind::array;
    case Value::value_t::object:
      return Kind::object;
    default:
      return fail("expected value");
  }
}

Result<> ValueSource::begin_object() {
  if (current_ == nullptr || !current_->is_object()) return fail(invalid_type("a map"));
  if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return fail("recursion limit exceeded");
  // The frame holds the container's iterator range, and consuming clears current_ until next_key
  // or next_element points it at a member.
  frames_.push_back({current_->cbegin(), current_->cend(), true});
  consume();
  return {};
}

Result<> ValueSource::begin_array() {
  if (current_ == nullptr || !current_->is_array()) return fail(invalid_type("a sequence"));
  if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return fail("recursion limit exceeded");
  frames_.push_back({current_->cbegin(), current_->cend(), false});
  consume();
  return {};
}

Result<bool> ValueSource::next_key(std::string& key) {
  Frame& frame = frames_.back();
  // When the frame is exhausted it is popped and the container counts as consumed, as the text
  // reader consumes its "}".
  if (frame.next == frame.end) {
    frames_.pop_back();
    consume();
    return false;
  }
  // The key is copied from the iterator, and current_ points at the member's value, ready for the
  // next read.
  key = frame.next.key();
  current_ = &frame.next.value();
  ++frame.next;
  return true;
}

Result<bool> ValueSource::next_element() {
  Frame& frame = frames_.back();
  if (frame.next == frame.end) {
    frames_.pop_back();
    consume();
    return false;
  }
  current_ = &*frame.next;
  ++frame.next;
  return true;
}

Result<> ValueSource::read_string(std::string& out) {
  if (current_ == nullptr || !current_->is_string()) return fail(invalid_type("a string"));
  out = current_->get_ref<const std::string&>();
  consume();
  return {};
}

Result<bool> ValueSource::read_bool() {
  if (current_ == nullptr || !current_->is_boolean()) return fail(invalid_type("a boolean"));
  const bool value = current_->get<bool>();
  consume();
  return value;
}

Result<> ValueSource::read_null() {
  if (current_ == nullptr || !current_->is_null()) return fail(invalid_type("null"));
  consume();
  return {};
}

Result<Number> ValueSource::read_number() {
  if (current_ == nullptr || !current_->is_number()) return fail(invalid_type("a number"));
  Number number{};
  // A parsed non-negative integer may be stored as unsigned or as signed. Both become
  // unsigned_integer, so "5" reads the same from text and from a parsed value.
  if (current_->is_number_unsigned()) {
    number.type = Number::Type::unsigned_integer;
    number.u = current_->get<uint64_t>();
  } else if (current_->is_number_integer()) {
    const auto value = current_->get<int64_t>();
    if (value >= 0) {
      number.type = Number::Type::unsigned_integer;
      number.u = static_cast<uint64_t>(value);
    } else {
      number.type = Number::Type::negative_integer;
      number.i = value;
    }
  } else {
    number.type = Number::Type::real;
    number.d = current_->get<double>();
  }
  consume();
  return number;
}

Result<> ValueSource::skip_value() {
  // The parsed value is already well formed, so skipping only clears current_.
  if (current_ == nullptr) return fail("EOF while parsing a value");
  consume();
  return {};
}

// No position is appended, since a parsed value has none.
std::string ValueSource::invalid_type(std::string_view expected) {
  if (current_ == nullptr) return "EOF while parsing a value";
  std::string unexpected;
  switch (current_->type()) {
    case Value::value_t::null:
      unexpected = "null";
      break;
    case Value::value_t::boolean:
      unexpected = current_->get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      auto n = read_number();
      unexpected = n ? n->describe() : "a number";
      break;
    }
    case Value::value_t::string:
      unexpected = describe_string(current_->get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      unexpected = "sequence";
      break;
    case Value::value_t::object:
      unexpected = "map";
      break;
    default:
      unexpected = "an unsupported value";
      break;
  }
  return invalid_type_text(unexpected, expected);
}

}  // namespace zarivo::json

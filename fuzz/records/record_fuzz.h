#pragma once
// The checks every record fuzz target runs on its input, a document as it arrives from outside:
//
// - The text reader and the parsed-value reader follow one set of rules: whenever the text parses
//   as JSON, both read it to the same record or both fail, except where the text fails for what a
//   parsed value cannot show (a byte-order mark, nesting past the text reader's limit in a skipped
//   value, a number beyond a double). A text with a key given twice in one object is left out: a
//   parsed value keeps only one of them.
// - What the text reader accepts, the program's writer writes back as JSON that reads to the same
//   record again (through `Document::round_trip`).
// - Nothing crashes, leaks or trips a sanitizer, whatever the bytes.
//
// A broken check aborts with a line on standard error, which libFuzzer reports as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_reader.h"
#include "model/record_reader.h"

namespace zarivo::fuzz {

[[noreturn]] inline void broken(const char* check) {
  std::fprintf(stderr, "record fuzz: %s\n", check);
  std::abort();
}

// Failures of the text reader that a parsed value of the same text cannot reproduce.
inline bool text_only_failure(std::string_view text, std::string_view error) {
  return text.starts_with("\xEF\xBB\xBF") || error.find("recursion limit exceeded") != error.npos ||
         error.find("number out of range") != error.npos;
}

// The text parsed as a JSON value; discarded when it is no JSON, holds a raw NUL byte (where the
// parser stops as at the end of its input) or gives a key twice in one object.
inline json::Value parse_value(std::string_view text) {
  if (text.find('\0') != text.npos) return json::Value(json::Value::value_t::discarded);
  std::vector<std::set<std::string>> keys;  // per open object
  bool repeated = false;
  auto value = json::Value::parse(
      text,
      [&](int, json::Value::parse_event_t event, json::Value& parsed) {
        if (event == json::Value::parse_event_t::object_start) keys.emplace_back();
        if (event == json::Value::parse_event_t::object_end) keys.pop_back();
        if (event == json::Value::parse_event_t::key &&
            !keys.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (repeated) return json::Value(json::Value::value_t::discarded);
  return value;
}

// A record read from `text` by the reader's own text entry, then written again and read back.
template <class Document>
int check_document(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = Document::read_text(text);

  const json::Value value = parse_value(text);
  if (!value.is_discarded()) {
    auto from_value = Document::read_value(value);
    if (from_text && !from_value) broken("the parsed value fails where the text reads");
    if (!from_text && from_value && !text_only_failure(text, from_text.error())) {
      broken("the text fails where the parsed value reads");
    }
    if (from_text && !(*from_value == *from_text)) broken("the two readers give different records");
  }
  if (!from_text) return 0;

  for (const std::string& written : Document::write(*from_text)) {
    if (json::Value::parse(written, nullptr, false).is_discarded()) {
      broken("the writer's output is not JSON");
    }
    auto again = Document::read_back(written);
    if (!again) broken("the writer's output does not read back");
    if (!(*again == Document::as_written(*from_text)))
      broken("the record changed on the way round");
  }
  return 0;
}

// Reads a whole document of type T from a parsed value.
template <class T>
Result<T> read_parsed(const json::Value& value) {
  json::ValueSource source(value);
  return read_document<T>(source);
}

// Reads a whole document of type T from text, by the shared record rules.
template <class T>
Result<T> read_written(std::string_view text) {
  json::TextSource source(text);
  return read_document<T>(source);
}

}  // namespace zarivo::fuzz

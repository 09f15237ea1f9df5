#pragma once
// Reads a record from text and, where the text parses as JSON, from the parsed value too, so one
// table of cases checks that both entries follow the same rules.

#include <optional>
#include <string_view>

#include "model/json_reader.h"
#include "model/record_reader.h"

namespace zarivo::testing {

template <class T>
Result<T> read_text(std::string_view text) {
  json::TextSource source(text);
  return read_document<T>(source);
}

// The parsed-value entry; nullopt when the text is not a JSON document nlohmann accepts.
template <class T>
std::optional<Result<T>> read_parsed(std::string_view text) {
  auto value = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  json::ValueSource source(value);
  return read_document<T>(source);
}

}  // namespace zarivo::testing

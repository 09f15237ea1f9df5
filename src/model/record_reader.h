#pragma once
// The rules every record is read by, written once for both sources (text and parsed value):
//
// - Object form: keys in any order; a key that names no field is skipped with its value; a field's
//   key given twice fails ("duplicate field `k`"); when the object ends, the first field missing
//   in declaration order that the object form requires fails ("missing field `k`"); every other
//   missing field keeps the value the record's default constructor gave it.
// - Array form: the values in declaration order. When the array ends before a field that the
//   array form requires, the read fails with "invalid length N, expected <record> with M
//   elements" (N the position of that field); fields after the end keep their defaults. An array
//   with more values than the record has fields fails with "trailing characters".
// - Anything but an object or an array fails with "invalid type: ..., expected <record>".
//
// Internal to the model library: the record modules use it to define their readers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/json_reader.h"

namespace zarivo {

enum class Need { optional, object_and_array, array_only };

template <class S, class R>
struct Field {
  std::string_view name;
  Need need;
  Result<> (*read)(S&, R&);
};

template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

// Value readers of the field kinds. Record types add their own overloads (found by lookup in
// namespace zarivo), instantiated for both sources in the record's own source file.
template <class S>
Result<> read_value(S& s, std::string& out) {
  return s.read_string(out);
}

template <class S>
Result<> read_value(S& s, std::optional<std::string>& out) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  if (*kind == json::Kind::null) {
    out.reset();
    return s.read_null();
  }
  if (*kind != json::Kind::string) return fail(s.invalid_type("a string"));
  out.emplace();
  return s.read_string(*out);
}

template <class S>
Result<> read_value(S& s, bool& out) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  if (*kind != json::Kind::boolean) return fail(s.invalid_type("a boolean"));
  auto value = s.read_bool();
  if (!value) return fail(value.error());
  out = *value;
  return {};
}

template <class S>
Result<> read_value(S& s, uint64_t& out) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  if (*kind != json::Kind::number) return fail(s.invalid_type("u64"));
  auto number = s.read_number();
  if (!number) return fail(number.error());
  switch (number->type) {
    case json::Number::Type::unsigned_integer:
      out = number->u;
      return {};
    case json::Number::Type::negative_integer:
      return fail(s.error("invalid value: " + number->describe() + ", expected u64"));
    case json::Number::Type::real:
      return fail(s.error(json::invalid_type_text(number->describe(), "u64")));
  }
  return {};
}

template <class S>
Result<> read_value(S& s, double& out) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  if (*kind != json::Kind::number) return fail(s.invalid_type("f64"));
  auto number = s.read_number();
  if (!number) return fail(number.error());
  out = number->as_double();
  return {};
}

// A pair of floats: null for absent, else an array of exactly two numbers.
template <class S>
Result<> read_value(S& s, std::optional<std::pair<double, double>>& out) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  if (*kind == json::Kind::null) {
    out.reset();
    return s.read_null();
  }
  if (*kind != json::Kind::array) return fail(s.invalid_type("a tuple of size 2"));
  if (auto begin = s.begin_array(); !begin) return begin;
  double values[2];
  for (int k = 0; k < 2; ++k) {
    auto more = s.next_element();
    if (!more) return fail(more.error());
    if (!*more) {
      return fail(s.error("invalid length " + std::to_string(k) + ", expected a tuple of size 2"));
    }
    if (auto read = read_value(s, values[k]); !read) return read;
  }
  auto more = s.next_element();
  if (!more) return fail(more.error());
  if (*more) return fail(s.error("trailing characters"));
  out.emplace(values[0], values[1]);
  return {};
}

template <class S, class T>
Result<> read_value(S& s, std::vector<T>& out) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  if (*kind != json::Kind::array) return fail(s.invalid_type("a sequence"));
  if (auto begin = s.begin_array(); !begin) return begin;
  out.clear();
  for (;;) {
    auto more = s.next_element();
    if (!more) return fail(more.error());
    if (!*more) return {};
    out.emplace_back();
    if (auto read = read_value(s, out.back()); !read) return read;
  }
}

template <class S, auto Member>
Result<> read_member(S& s, typename member_traits<decltype(Member)>::record& record) {
  return read_value(s, record.*Member);
}

// One entry of a record's field table.
template <class S, auto Member>
constexpr Field<S, typename member_traits<decltype(Member)>::record> field(std::string_view name,
                                                                           Need need) {
  return {name, need, &read_member<S, Member>};
}

// A record's reading rules: its name in messages ("struct ChannelItem") and its fields in
// declaration order.
template <class S, class R, size_t N>
struct RecordLayout {
  std::string_view name;
  std::array<Field<S, R>, N> fields;
};

template <class S, class R, size_t N>
Result<> read_record(S& s, const RecordLayout<S, R, N>& layout, R& out) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  out = R{};
  if (*kind == json::Kind::object) {
    if (auto begin = s.begin_object(); !begin) return begin;
    std::array<bool, N> seen{};
    std::string key;
    for (;;) {
      auto more = s.next_key(key);
      if (!more) return fail(more.error());
      if (!*more) break;
      size_t index = N;
      for (size_t i = 0; i < N; ++i) {
        if (layout.fields[i].name == key) {
          index = i;
          break;
        }
      }
      if (index == N) {
        if (auto skipped = s.skip_value(); !skipped) return skipped;
        continue;
      }
      if (seen[index]) return fail(s.error("duplicate field `" + key + "`"));
      seen[index] = true;
      if (auto read = layout.fields[index].read(s, out); !read) return read;
    }
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i] && layout.fields[i].need == Need::object_and_array) {
        return fail(s.error("missing field `" + std::string(layout.fields[i].name) + "`"));
      }
    }
    return {};
  }
  if (*kind == json::Kind::array) {
    if (auto begin = s.begin_array(); !begin) return begin;
    bool ended = false;
    for (size_t i = 0; i < N; ++i) {
      if (!ended) {
        auto more = s.next_element();
        if (!more) return fail(more.error());
        ended = !*more;
      }
      if (ended) {
        if (layout.fields[i].need != Need::optional) {
          return fail(s.error("invalid length " + std::to_string(i) + ", expected " +
                              std::string(layout.name) + " with " + std::to_string(N) +
                              " elements"));
        }
        continue;
      }
      if (auto read = layout.fields[i].read(s, out); !read) return read;
    }
    if (!ended) {
      auto more = s.next_element();
      if (!more) return fail(more.error());
      if (*more) return fail(s.error("trailing characters"));
    }
    return {};
  }
  return fail(s.invalid_type(layout.name));
}

// Defines `read_value` of a record from its field table (a variable template over the source) and
// instantiates it for both sources. Used at namespace scope in the record's own source file.
#define ZARIVO_RECORD_READER(Record, layout)                \
  template <class S>                                        \
  Result<> read_value(S& s, Record& out) {                  \
    return read_record(s, layout<S>, out);                  \
  }                                                         \
  template Result<> read_value(json::TextSource&, Record&); \
  template Result<> read_value(json::ValueSource&, Record&);

// Reads one whole document: a value of type T and nothing but white space after it.
template <class T, class S>
Result<T> read_document(S& s) {
  T value{};
  if (auto read = read_value(s, value); !read) return fail(read.error());
  if (auto end = s.end_document(); !end) return fail(end.error());
  return value;
}

}  // namespace zarivo

// The JSON text layer below the records: number forms, string escapes, float output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/json_reader.h"
#include "model/json_writer.h"

namespace zarivo::json {
namespace {

// Each pair is a double and the exact text append_double must produce. The table shows plain
// decimal text for magnitudes from 1e-5 up to below 1e16 and exponent form outside that range:
// 1e-5 prints as 0.00001 but 9.99e-6 as 9.99e-6, and 1.5e15 as 1500000000000000.0 but 1e16 as
// 1e16. Whole values in decimal form keep a trailing ".0".
TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-2.0, "-2.0"},
      {0.15, "0.15"},
      {-0.0, "-0.0"},
      {123456789.0, "123456789.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.234e-5, "0.00001234"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e100, "1e100"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_double(out, value);
    EXPECT_EQ(out, text);
    TextSource source(out);
    auto back = source.read_number();
    ASSERT_TRUE(back);
    // Reading the text back must give the same double. == cannot tell -0.0 from 0.0, so the sign
    // of minus zero rests on the text comparison above.
    EXPECT_EQ(back->as_double(), value);
  }
}

TEST(JsonWriter, PrettyEmptyContainersAndNesting) {
  std::string out;
  // true selects pretty output. The expected text shows two spaces of indent per level, ": " after
  // each key, and empty containers written as [] and {} with no line break inside.
  Writer w(out, true);
  w.begin_object().key("a").begin_array().end_array().key("b").begin_object().end_object();
  w.key("c").begin_array().uint(1).begin_array().sint(-2).end_array().end_array().end_object();
  EXPECT_EQ(out,
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    [\n      -2\n    ]\n  ]\n}");
}

TEST(JsonReader, NumberForms) {
  struct Case {
    const char* text;
    Number::Type type;
    const char* described;  // nullptr: a syntax error
  };
  // Integers without a fraction or exponent keep an integer type while they fit: up to 2^64-1
  // unsigned and down to -2^63 negative, and one below that becomes real. Any fraction or exponent
  // makes a real, so 1E2 reads as 100.0. Numbers that would overflow are errors, while numbers
  // below the smallest double round to zero and keep their sign. The type in failing rows is never
  // checked.
  const Case cases[] = {
      {"0", Number::Type::unsigned_integer, "integer `0`"},
      {"18446744073709551615", Number::Type::unsigned_integer, "integer `18446744073709551615`"},
      {"-9223372036854775808", Number::Type::negative_integer, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Number::Type::real, "floating point `-9.223372036854776e18`"},
      {"5.0", Number::Type::real, "floating point `5.0`"},
      {"1E2", Number::Type::real, "floating point `100.0`"},
      {"01", Number::Type::real, nullptr},
      {"-", Number::Type::real, nullptr},
      {"1.", Number::Type::real, nullptr},
      {".5", Number::Type::real, nullptr},
      {"1e", Number::Type::real, nullptr},
      {"1e999", Number::Type::real, nullptr},
      {"-1e999", Number::Type::real, nullptr},
      {"0.1e310", Number::Type::real, nullptr},
      {"-0", Number::Type::unsigned_integer, "integer `0`"},
      {"-0.0", Number::Type::real, "floating point `-0.0`"},
      // Below the smallest double: the nearest double, zero.
      {"1e-400", Number::Type::real, "floating point `0.0`"},
      {"-1e-400", Number::Type::real, "floating point `-0.0`"},
      {"2e-324", Number::Type::real, "floating point `0.0`"},
      {"3e-324", Number::Type::real, "floating point `5e-324`"},
      {"0.000001e-320", Number::Type::real, "floating point `0.0`"},
      {"12345e-99999999999999999999999", Number::Type::real, "floating point `0.0`"},
      {"0e99999999999999999999999", Number::Type::real, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextSource source(c.text);
    auto number = source.read_number();
    if (c.described == nullptr) {
      EXPECT_FALSE(number.has_value());
      continue;
    }
    ASSERT_TRUE(number.has_value()) << number.error();
    EXPECT_EQ(number->type, c.type);
    EXPECT_EQ(number->describe(), c.described);
  }
}

TEST(JsonReader, SkippedNumbersAreOnlyCheckedForTheirForm) {
  // skip_value checks only the form of each number, so values that read_number would refuse for
  // range pass here, while the leading zero in 01 is still a form error.
  TextSource source("[1e999,-1e-999,18446744073709551616e400]");
  EXPECT_TRUE(source.skip_value());
  EXPECT_TRUE(source.end_document());
  TextSource malformed("[1e999,01]");
  auto skipped = malformed.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_THAT(skipped.error(), ::testing::HasSubstr("invalid number"));
}

TEST(JsonReader, StringEscapesDecode) {
  TextSource source(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\ud83d\ude00")");
  std::string out;
  ASSERT_TRUE(source.read_string(out));
  EXPECT_EQ(out, "\"\\/\b\f\n\r\tAé中😀");
  TextSource bad(R"("\x")");
  auto read = bad.read_string(out);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), ::testing::HasSubstr("invalid escape"));
}

TEST(JsonReader, PositionsCountLinesAndColumns) {
  TextSource source("[\n 1,\n x]");
  ASSERT_TRUE(source.begin_array());
  ASSERT_TRUE(source.next_element());
  ASSERT_TRUE(source.skip_value());
  ASSERT_TRUE(source.next_element());
  auto kind = source.peek();
  ASSERT_FALSE(kind);
  // Lines and columns count from 1, so x, the second character of the third line, is at column 2.
  // An empty text reports column 0 because no character has been read.
  EXPECT_EQ(kind.error(), "expected value at line 3 column 2");
  TextSource empty("");
  EXPECT_EQ(empty.peek().error(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace zarivo::json

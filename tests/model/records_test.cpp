// Reading and writing the program's records: one table of cases per record kind, each case run
// through the text entry and (where JSON allows it) through the parsed-value entry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/app_config.h"
#include "model/catalogue.h"
#include "model/channel_item.h"
#include "model/channel_response.h"
#include "model/read_both.h"

namespace zarivo {
namespace {

using ::testing::HasSubstr;
using testing::read_parsed;
using testing::read_text;
using ::testing::StartsWith;

// One row of a table run by run_cases; the same text is given unchanged to both read entries.
struct ReadCase {
  const char* name;
  std::string text;
  // Empty: the read succeeds. Otherwise a text the error must contain.
  std::string error;
  // Cases a parsed value cannot hold (a key twice, text around the value).
  bool text_only = false;
};

// Runs every case through both entries; returns the successful text results for further checks.
template <class T>
void run_cases(const std::vector<ReadCase>& cases) {
  // SCOPED_TRACE names the row in any failure. A failed ASSERT returns from run_cases, so the rows
  // after it are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = read_text<T>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(from_text.has_value()) << from_text.error();
    } else {
      ASSERT_FALSE(from_text.has_value());
      EXPECT_THAT(from_text.error(), HasSubstr(c.error));
    }
    if (c.text_only) continue;
    auto from_value = read_parsed<T>(c.text);
    // Every row not marked text_only must be a document the JSON parser accepts; otherwise the
    // test fails here with "not a JSON document" and the row is not skipped.
    ASSERT_TRUE(from_value.has_value()) << "not a JSON document";
    if (c.error.empty()) {
      ASSERT_TRUE(from_value->has_value()) << from_value->error();
      // Both entries must succeed and must also produce equal records, which holds the
      // parsed-value reader to the text reader field by field.
      EXPECT_TRUE(**from_value == *from_text);
    } else {
      ASSERT_FALSE(from_value->has_value());
      EXPECT_THAT(from_value->error(), HasSubstr(c.error));
    }
  }
}

// Builds the smallest object AppConfig accepts, the two intervals, and appends any extra members
// before the closing brace. For example, with_intervals(R"("a":1)") gives
// {"update_interval_minutes":5,"wallpaper_switch_interval_minutes":3,"a":1}, and an empty argument
// adds no comma.
std::string with_intervals(const std::string& members) {
  return R"({"update_interval_minutes":5,"wallpaper_switch_interval_minutes":3)" +
         (members.empty() ? "" : "," + members) + "}";
}

TEST(AppConfigRead, CasesThroughBothEntries) {
  // Seventeen elements, one more than the sixteen the array form allows, so reading stops with
  // trailing characters after the sixteenth.
  const std::string seventeen =
      R"([[],5,3,"right","system",null,null,"","","","",false,0.1,"least_shown",false,false,1])";
  // In the array form only the sources and the two intervals are needed and the rest default, yet
  // a short array is reported against all sixteen elements. Intervals must be unsigned integers:
  // 5.0 and -0.0 are floating point and are refused, while -0 reads as integer 0. Null is accepted
  // for the optional position and monitor but not for strings, booleans, sequences or f64 fields.
  // Unknown keys are skipped along with their nested values. A byte-order mark before the document
  // is refused. Rows ending in true never reach the parsed-value entry.
  run_cases<AppConfig>({
      {"only the intervals", with_intervals(""), ""},
      {"empty object", "{}", "missing field `update_interval_minutes`"},
      {"second interval missing", R"({"update_interval_minutes":5})",
       "missing field `wallpaper_switch_interval_minutes`"},
      {"first interval named first", R"({"theme_mode":"dark"})",
       "missing field `update_interval_minutes`"},
      {"short array form", "[[],5,3]", ""},
      {"array too short", "[[],5]", "invalid length 2, expected struct AppConfig with 16 elements"},
      {"empty array", "[]", "invalid length 0, expected struct AppConfig with 16 elements"},
      {"array of 17", seventeen, "trailing characters"},
      {"fractional interval",
       R"({"update_interval_minutes":5.0,"wallpaper_switch_interval_minutes":3})",
       "invalid type: floating point `5.0`, expected u64"},
      {"negative interval",
       R"({"update_interval_minutes":-1,"wallpaper_switch_interval_minutes":3})",
       "invalid value: integer `-1`, expected u64"},
      {"largest interval",
       R"({"update_interval_minutes":18446744073709551615,"wallpaper_switch_interval_minutes":0})",
       ""},
      {"interval beyond 64 bits",
       R"({"update_interval_minutes":18446744073709551616,"wallpaper_switch_interval_minutes":3})",
       "expected u64"},
      {"interval as text",
       R"({"update_interval_minutes":"5","wallpaper_switch_interval_minutes":3})",
       "invalid type: string \"5\", expected u64"},
      {"minus zero interval",
       R"({"update_interval_minutes":-0,"wallpaper_switch_interval_minutes":3})", ""},
      {"minus zero with a fraction",
       R"({"update_interval_minutes":-0.0,"wallpaper_switch_interval_minutes":3})",
       "invalid type: floating point `-0.0`, expected u64"},
      {"sensitivity below the smallest double", with_intervals(R"("depth_sensitivity":1e-400)"),
       ""},
      {"sensitivity beyond the largest double", with_intervals(R"("depth_sensitivity":1e400)"),
       "number out of range", true},
      {"skipped numbers below the smallest double", with_intervals(R"("extra":[1e-400,-2e-999])"),
       ""},
      {"integer sensitivity", with_intervals(R"("depth_sensitivity":1)"), ""},
      {"null sensitivity", with_intervals(R"("depth_sensitivity":null)"),
       "invalid type: null, expected f64"},
      {"position of integers", with_intervals(R"("news_widget_position":[1,0])"), ""},
      {"position of one", with_intervals(R"("news_widget_position":[0.5])"), "invalid length 1"},
      {"position of three", with_intervals(R"("news_widget_position":[0.1,0.2,0.3])"),
       "trailing characters"},
      {"null position", with_intervals(R"("news_widget_position":null)"), ""},
      {"null edge", with_intervals(R"("controller_position":null)"),
       "invalid type: null, expected a string"},
      {"null monitor", with_intervals(R"("news_widget_monitor":null)"), ""},
      {"bool as text", with_intervals(R"("depth_enabled":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {"unknown key with a nested value",
       with_intervals(R"("extra":{"a":[1,{"b":null}],"c":true})"), ""},
      {"unread fields",
       with_intervals(R"("vip_username":"u","vip_password":"p","main_site_url":"m")"), ""},
      {"sources null", with_intervals(R"("sources":null)"),
       "invalid type: null, expected a sequence"},
      {"bad source", with_intervals(R"("sources":[{"uuid":"a","url":"u","name":"n"}])"),
       "missing field `is_enabled`"},
      {"source in array form", with_intervals(R"("sources":[["a","u","n",true]])"), ""},
      {"source array too short", with_intervals(R"("sources":[["a","u","n"]])"),
       "invalid length 3, expected struct SourceConfig with 4 elements"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct AppConfig"},
      {"a number", "5", "invalid type: integer `5`, expected struct AppConfig"},
      // Text only: the parsed form cannot hold these.
      {"key twice", with_intervals(R"("theme_mode":"dark","theme_mode":"dark")"),
       "duplicate field `theme_mode`", true},
      {"blank lines after", with_intervals("") + "\n\n  \r\n", "", true},
      {"text after", with_intervals("") + "x", "trailing characters", true},
      {"byte-order mark", "\xEF\xBB\xBF" + with_intervals(""), "expected value", true},
      {"skipped numbers beyond the largest double",
       with_intervals(R"("extra":[1e400,-1e999,123456789012345678901234567890e99999])"), "", true},
  });
}

TEST(AppConfigRead, ValuesAndDefaults) {
  auto only_intervals = read_app_config(with_intervals(""));
  ASSERT_TRUE(only_intervals);
  // Reading only the two intervals gives a record equal to default_app_config, which ties the
  // defaults to the 5 and 3 checked below.
  EXPECT_EQ(*only_intervals, default_app_config());
  const AppConfig d = default_app_config();
  EXPECT_EQ(d.update_interval_minutes, 5u);
  EXPECT_EQ(d.wallpaper_switch_interval_minutes, 3u);
  EXPECT_EQ(d.controller_position, "right");
  EXPECT_EQ(d.theme_mode, "system");
  EXPECT_EQ(d.switch_strategy, "least_shown");
  EXPECT_EQ(d.depth_sensitivity, 0.1);
  EXPECT_FALSE(d.news_widget_position || d.news_widget_monitor);
  EXPECT_TRUE(d.sources.empty() && d.vip_token.empty() && d.vip_username.empty());
  EXPECT_FALSE(d.depth_enabled || d.auto_clean_cache || d.use_vip_route);

  auto read = read_app_config(with_intervals(
      R"("news_widget_position":[1,0],"depth_sensitivity":1,"vip_username":"u","main_site_url":"m")"));
  ASSERT_TRUE(read);
  // The integers 1 and 0 are accepted for the position and stored as the doubles 1.0 and 0.0.
  EXPECT_EQ(read->news_widget_position, std::make_pair(1.0, 0.0));
  EXPECT_EQ(read->depth_sensitivity, 1.0);
  EXPECT_EQ(read->vip_username, "u");
  EXPECT_EQ(read->main_site_url, "m");

  auto largest = read_app_config(
      R"({"update_interval_minutes":18446744073709551615,"wallpaper_switch_interval_minutes":0})");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->update_interval_minutes, 18446744073709551615u);

  // "-0" is 0 and a number below the smallest double is the nearest one, zero with its sign,
  // from text and from a parsed value alike.
  const std::string edges =
      R"({"update_interval_minutes":-0,"wallpaper_switch_interval_minutes":3,)"
      R"("depth_sensitivity":-1e-400})";
  // The same text goes through both entries. Dereferencing read_parsed assumes the JSON parser
  // accepted it.
  for (const auto& edge : {read_text<AppConfig>(edges), *read_parsed<AppConfig>(edges)}) {
    ASSERT_TRUE(edge) << edge.error();
    EXPECT_EQ(edge->update_interval_minutes, 0u);
    EXPECT_EQ(edge->depth_sensitivity, 0.0);
    // EXPECT_EQ with 0.0 would also pass for +0.0, so signbit is what shows that -1e-400 became
    // negative zero.
    EXPECT_TRUE(std::signbit(edge->depth_sensitivity));
  }
}

TEST(AppConfigRead, ErrorsCarryTheirPosition) {
  auto read = read_app_config("{\n  \"update_interval_minutes\": 5,\n  \"theme_mode\": null\n}");
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), HasSubstr("at line 3 column"));
}

TEST(AppConfigWrite, PrettyGolden) {
  AppConfig config;
  config.sources = {{"id-1", "/channel/abc", "新闻 \"频道\"", true},
                    {"id-2", "https://x/f.json", "B", false}};
  config.news_widget_position = std::make_pair(0.25, 1.0);
  config.news_widget_monitor = "\\\\.\\DISPLAY1";
  config.vip_username = "never written";
  config.depth_sensitivity = 0.15;
  // Keys come out in a fixed order with two spaces of indent per level. vip_username is set on
  // config but never written. Quotes and backslashes inside strings are escaped, Chinese text is
  // written as raw UTF-8, and 0.15 keeps its shortest form.
  const std::string expected =
      "{\n"
      "  \"sources\": [\n"
      "    {\n"
      "      \"uuid\": \"id-1\",\n"
      "      \"url\": \"/channel/abc\",\n"
      "      \"name\": \"新闻 \\\"频道\\\"\",\n"
      "      \"is_enabled\": true\n"
      "    },\n"
      "    {\n"
      "      \"uuid\": \"id-2\",\n"
      "      \"url\": \"https://x/f.json\",\n"
      "      \"name\": \"B\",\n"
      "      \"is_enabled\": false\n"
      "    }\n"
      "  ],\n"
      "  \"update_interval_minutes\": 5,\n"
      "  \"wallpaper_switch_interval_minutes\": 3,\n"
      "  \"controller_position\": \"right\",\n"
      "  \"theme_mode\": \"system\",\n"
      "  \"news_widget_position\": [\n"
      "    0.25,\n"
      "    1.0\n"
      "  ],\n"
      "  \"news_widget_monitor\": \"\\\\\\\\.\\\\DISPLAY1\",\n"
      "  \"vip_token\": \"\",\n"
      "  \"depth_enabled\": false,\n"
      "  \"depth_sensitivity\": 0.15,\n"
      "  \"switch_strategy\": \"least_shown\",\n"
      "  \"auto_clean_cache\": false,\n"
      "  \"use_vip_route\": false\n"
      "}";
  EXPECT_EQ(write_app_config(config, JsonStyle::pretty), expected);
}

TEST(AppConfigWrite, CompactGoldenAndRoundTrip) {
  AppConfig config;
  config.vip_token = "tok";
  config.depth_sensitivity = 1.0;
  const std::string compact = write_app_config(config, JsonStyle::compact);
  // In compact form the unset position and monitor are written as null, and 1.0 keeps its
  // fraction.
  EXPECT_EQ(compact,
            R"({"sources":[],"update_interval_minutes":5,"wallpaper_switch_interval_minutes":3,)"
            R"("controller_position":"right","theme_mode":"system","news_widget_position":null,)"
            R"("news_widget_monitor":null,"vip_token":"tok","depth_enabled":false,)"
            R"("depth_sensitivity":1.0,"switch_strategy":"least_shown","auto_clean_cache":false,)"
            R"("use_vip_route":false})");
  auto back = read_app_config(compact);
  ASSERT_TRUE(back);
  // Reading the compact text back gives a record equal to the one written, because every field of
  // config is either written or left at its default.
  EXPECT_EQ(*back, config);
  // Pretty output starts with "{\n  ", which is four characters. Finding "sources": [] at index 4
  // therefore shows that sources is the first key and that an empty list is written on one line.
  EXPECT_EQ(write_app_config(default_app_config(), JsonStyle::pretty).find("\"sources\": []"), 4u);
}

// ---------------------------------------------------------------- ChannelItem

const char* const kItem =
    R"({"news_title":"t","news_content":"c","news_url":"u","image_url":"i","image_title":"it","image_content":"ic"})";

// Drops the closing brace of kItem and appends the members before a new one. For example,
// item_with(R"("uuid":"a")") ends in "image_content":"ic","uuid":"a"}.
std::string item_with(const std::string& members) {
  std::string text = kItem;
  text.pop_back();
  return text + "," + members + "}";
}

TEST(ChannelItemRead, CasesThroughBothEntries) {
  // The array form holds sixteen values in the order they are written, and the six required
  // strings sit at positions 3, 4, 6, 8, 10 and 11 counting from 1. Eleven values therefore reach
  // image_content, the last required field, while ten stop before it. Optional fields take only
  // null or a string. For duplicates a null counts as a value, so a later uuid is still reported.
  // The rows after "Text only" are kept to the text entry: bad UTF-8, raw control characters, a
  // lone surrogate escape, empty input.
  run_cases<ItemList>({
      {"empty list", "[]", ""},
      {"required only", std::string("[") + kItem + "]", ""},
      {"optional null and missing", "[" + item_with(R"("uuid":null,"designer":"")") + "]", ""},
      {"required null", R"([{"news_title":null}])", "invalid type: null, expected a string"},
      {"required empty",
       R"([{"news_title":"","news_content":"","news_url":"","image_url":"","image_title":"","image_content":""}])",
       ""},
      {"number value", "[" + item_with(R"("designer":5)") + "]",
       "invalid type: integer `5`, expected a string"},
      {"bool value", "[" + item_with(R"("favicon":true)") + "]", "expected a string"},
      {"object value", "[" + item_with(R"("news_codes":{})") + "]",
       "invalid type: map, expected a string"},
      {"array value", "[" + item_with(R"("depth_url":[])") + "]",
       "invalid type: sequence, expected a string"},
      {"unknown key with nested object", "[" + item_with(R"("extra":{"x":[{"y":1}]})") + "]", ""},
      {"capital UUID is unknown", "[" + item_with(R"("UUID":"x")") + "]", ""},
      {"two missing, first named",
       R"([{"news_title":"t","news_url":"u","image_title":"a","image_content":"b"}])",
       "missing field `news_content`"},
      {"not an object", R"(["x"])", "invalid type: string \"x\", expected struct ChannelItem"},
      {"eleven values", R"([[null,null,"t","c",null,"u",null,"i",null,"it","ic"]])", ""},
      {"ten values", R"([[null,null,"t","c",null,"u",null,"i",null,"it"]])",
       "invalid length 10, expected struct ChannelItem with 16 elements"},
      {"six values", R"([[null,null,"t","c",null,"u"]])",
       "invalid length 6, expected struct ChannelItem with 16 elements"},
      {"seven values", R"([[null,null,"t","c",null,"u",null]])",
       "invalid length 7, expected struct ChannelItem with 16 elements"},
      {"eight values", R"([[null,null,"t","c",null,"u",null,"i"]])",
       "invalid length 9, expected struct ChannelItem with 16 elements"},
      {"four values", R"([[null,null,"t","c"]])", "invalid length 5, expected struct ChannelItem"},
      {"empty item array", R"([[]])", "invalid length 2, expected struct ChannelItem"},
      {"seventeen values",
       R"([["a","b","t","c","d","u","p","i","e","it","ic","r","f","l1","l2","l3","x"]])",
       "trailing characters"},
      {"top level object", "{}", "invalid type: map, expected a sequence"},
      {"second item bad", std::string("[") + kItem + R"(,{"news_title":"x"}])", "missing field"},
      // Text only.
      {"uuid twice", "[" + item_with(R"("uuid":"a","uuid":"a")") + "]", "duplicate field `uuid`",
       true},
      {"null then value", "[" + item_with(R"("uuid":null,"uuid":"a")") + "]",
       "duplicate field `uuid`", true},
      {"empty file", "", "EOF while parsing a value", true},
      {"white space only", " \n", "EOF while parsing a value", true},
      {"byte-order mark", "\xEF\xBB\xBF[]", "expected value", true},
      {"trailing comma", std::string("[") + kItem + ",]", "trailing comma", true},
      {"raw control character", "[\"a\x01\"]", "control character", true},
      {"invalid UTF-8", "[\"\xC3\x28\"]", "invalid unicode code point", true},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", "invalid unicode code point", true},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", "invalid unicode code point", true},
      {"lone surrogate escape", R"(["\ud800"])", "lone leading surrogate", true},
  });
}

TEST(ChannelItemRead, AbsentAndEmptyAreKept) {
  // A null uuid and a missing aspect_ratio both read as absent, while an empty designer stays
  // present and empty, so absent and "" remain distinct.
  auto items = read_item_list(
      "[" + item_with(R"("uuid":null,"designer":"","news_codes":"\u00e9\ud83d\ude00")") + "]");
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  const ChannelItem& item = (*items)[0];
  EXPECT_FALSE(item.uuid);
  EXPECT_EQ(item.designer, std::optional<std::string>(""));
  EXPECT_FALSE(item.aspect_ratio);
  EXPECT_EQ(item.news_codes, std::optional<std::string>("é😀"));
}

TEST(ChannelItemRead, NestingIsBounded) {
  // Deep nesting inside a skipped value fails cleanly instead of exhausting the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto items = read_item_list("[" + item_with("\"x\":" + deep) + "]");
  ASSERT_FALSE(items);
  EXPECT_THAT(items.error(), HasSubstr("recursion limit exceeded"));
  const std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(read_item_list("[" + item_with("\"x\":" + ok_depth) + "]"));
}

TEST(ChannelItemWrite, GoldenEscapesAndOrder) {
  ChannelItem item;
  item.uuid = "u-1";
  item.news_title = "line\nfeed\ttab\x1f";
  item.news_content = "quote\" slash/ 中文 back\\ \b\f\r";
  item.designer = "";
  item.local_image_path = "C:\\cache\\a.jpg";
  std::string out;
  write_channel_item(item, out);
  EXPECT_EQ(out, R"({"uuid":"u-1","designer":"","news_title":"line\nfeed\ttab\u001f",)"
                 R"("news_content":"quote\" slash/ 中文 back\\ \b\f\r","news_codes":null,)"
                 R"("news_url":"","publish_time":null,"image_url":"","depth_url":null,)"
                 R"("image_title":"","image_content":"","aspect_ratio":null,"favicon":null,)"
                 R"("local_image_path":"C:\\cache\\a.jpg","local_depth_path":null,)"
                 R"("local_favicon_path":null})");
  EXPECT_EQ(write_item_list({}), "[]");
  // An empty list writes as [], and two identical items come back from a write and read with the
  // same count and content.
  auto back = read_item_list(write_item_list({item, item}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ItemList({item, item}));
}

TEST(ChannelItemWrite, ReorderedKeysComeBackInDeclarationOrder) {
  auto items = read_item_list(
      R"([{"image_content":"ic","extra":1,"image_title":"it","image_url":"i","news_url":"u","news_content":"c","news_title":"t","uuid":"z"}])");
  ASSERT_TRUE(items);
  std::string out;
  write_channel_item((*items)[0], out);
  // Writing uses declaration order whatever the order of the input keys, and the unknown extra
  // member is not kept.
  EXPECT_THAT(out,
              StartsWith(R"({"uuid":"z","designer":null,"news_title":"t","news_content":"c",)"));
  EXPECT_EQ(out.find("extra"), std::string::npos);
}

TEST(DedupeItems, FirstOfEachUuidAndEveryItemWithoutOne) {
  auto make = [](const char* name, std::optional<std::string> uuid) {
    ChannelItem item;
    item.news_title = name;
    item.uuid = std::move(uuid);
    return item;
  };
  ItemList items = {
      make("A", "a"),          make("B", std::nullopt), make("C", "a"), make("D", "b"),
      make("E", std::nullopt), make("F", "b"),          make("G", ""),  make("H", "")};
  // Working through the list: A keeps uuid a, B has none and stays, C repeats a and goes, D keeps
  // b, E stays, F repeats b and goes, G keeps the empty uuid, and H repeats it and goes. That
  // leaves ABDEG, so an empty string counts as a uuid, unlike nullopt.
  dedupe_items_by_uuid(items);
  std::string names;
  for (const auto& item : items) names += item.news_title;
  EXPECT_EQ(names, "ABDEG");
}

// ---------------------------------------------------------------- feed documents

TEST(ChannelResponseRead, CasesThroughBothEntries) {
  // The smallest ChannelInfo the reader accepts: uuid and name only.
  const std::string channel = R"("channel":{"uuid":"c","name":"n"})";
  // Keys are case-sensitive, so Items leaves items missing. In array form a document is [channel,
  // items]; a channel of four values is enough, while two is not. Duplicates are reported only for
  // known keys, so z twice passes, yet the skipped value must still be well-formed. A document may
  // be followed by white space but not by another value.
  run_cases<ChannelResponse>({
      {"minimal", "{" + channel + R"(,"items":[]})", ""},
      {"other order", R"({"items":[],"channel":{"name":"n","uuid":"c"}})", ""},
      {"no items", "{" + channel + "}", "missing field `items`"},
      {"empty object", "{}", "missing field `channel`"},
      {"items null", "{" + channel + R"(,"items":null})",
       "invalid type: null, expected a sequence"},
      {"channel null", R"({"channel":null,"items":[]})",
       "invalid type: null, expected struct ChannelInfo"},
      {"uuid number", R"({"channel":{"uuid":1,"name":"n"},"items":[]})", "expected a string"},
      {"description true", R"({"channel":{"uuid":"c","name":"n","description":true},"items":[]})",
       "invalid type: boolean `true`, expected a string"},
      {"unknown keys",
       R"({"x":{"a":[[1],{"b":2}]},"channel":{"uuid":"c","name":"n","y":[{}]},"items":[]})", ""},
      {"capitalised items", "{" + channel + R"(,"Items":[]})", "missing field `items`"},
      {"one bad item",
       "{" + channel + ",\"items\":[" + kItem +
           R"(,{"news_title":"t","news_content":"c","news_url":"u","image_title":"a","image_content":"b"}]})",
       "missing field `image_url`"},
      {"array form", R"([{"uuid":"c","name":"n"},[]])", ""},
      {"channel of four", R"([["c","n",null,null],[]])", ""},
      {"channel of two", R"([["c","n"],[]])",
       "invalid length 2, expected struct ChannelInfo with 5 elements"},
      {"document of one", R"([{"uuid":"c","name":"n"}])",
       "invalid length 1, expected struct ChannelResponse with 2 elements"},
      {"document of three", R"([{"uuid":"c","name":"n"},[],1])", "trailing characters"},
      {"a string", R"("feed")", "expected struct ChannelResponse"},
      // Text only.
      {"items twice", "{" + channel + R"(,"items":[],"items":[]})", "duplicate field `items`",
       true},
      {"title null then text",
       R"({"channel":{"uuid":"c","name":"n","title":null,"title":"t"},"items":[]})",
       "duplicate field `title`", true},
      {"unknown key twice", "{" + channel + R"(,"z":1,"z":2,"items":[]})", "", true},
      {"malformed unknown value", "{" + channel + R"(,"z":[1,,2],"items":[]})", "expected value",
       true},
      {"second value after", "{" + channel + R"(,"items":[]} {})", "trailing characters", true},
      {"line feeds after", "{" + channel + ",\"items\":[]}\n \n", "", true},
      {"byte-order mark", "\xEF\xBB\xBF{" + channel + R"(,"items":[]})", "expected value", true},
      {"no value", "", "EOF while parsing a value", true},
      {"cut off", "{" + channel + R"(,"items":[)", "EOF while parsing a list", true},
  });
}

TEST(ChannelResponseRead, BytesEntryAndChannelValues) {
  const std::string text =
      R"({"channel":{"uuid":"c","name":"n","title":null,"favicon":""},"items":[]})";
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  // The byte entry reads the same text from unsigned bytes. A null title and a missing description
  // both read as absent, while the empty favicon stays present.
  auto read = read_channel_response(std::span<const unsigned char>(bytes));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->channel.title);
  EXPECT_FALSE(read->channel.description);
  EXPECT_EQ(read->channel.favicon, std::optional<std::string>(""));

  const std::string bad = "{\"channel\":{\"uuid\":\"\xFF\",\"name\":\"n\"},\"items\":[]}";
  const std::vector<unsigned char> bad_bytes(bad.begin(), bad.end());
  // 0xFF never occurs in UTF-8, so a string holding that byte makes the read fail.
  EXPECT_FALSE(read_channel_response(std::span<const unsigned char>(bad_bytes)));
}

TEST(ChannelInfoWrite, AllFiveKeys) {
  // All five keys are written even when the three optionals are absent, each as null.
  EXPECT_EQ(write_channel_info({"c", "名", std::nullopt, std::nullopt, std::nullopt}),
            R"({"uuid":"c","name":"名","title":null,"description":null,"favicon":null})");
}

// ---------------------------------------------------------------- catalogue and about tabs

TEST(CatalogueRead, CasesThroughBothEntries) {
  // groups may be missing, which gives an empty catalogue, but it may not be null. Each level of
  // the nesting requires its name, and a channel also requires its uuid. is_vip must be a boolean
  // and aspect_ratios must hold strings. A channel in array form is accepted with four values but
  // not with three.
  run_cases<ThumbFeedResponse>({
      {"empty object", "{}", ""},
      {"groups null", R"({"groups":null})", "invalid type: null, expected a sequence"},
      {"group without name", R"({"groups":[{}]})", "missing field `name`"},
      {"source without name", R"({"groups":[{"name":"g","sources":[{}]}]})",
       "missing field `name`"},
      {"designer without name",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{}]}]}]})",
       "missing field `name`"},
      {"channel without uuid",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{"name":"d","channels":[{"name":"c"}]}]}]}]})",
       "missing field `uuid`"},
      {"minimal channel",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{"name":"d","channels":[{"uuid":"u","name":"c"}]}]}]}]})",
       ""},
      {"is_vip null",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{"name":"d","channels":[{"uuid":"u","name":"c","is_vip":null}]}]}]}]})",
       "invalid type: null, expected a boolean"},
      {"aspect ratio number",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{"name":"d","channels":[{"uuid":"u","name":"c","aspect_ratios":[1]}]}]}]}]})",
       "expected a string"},
      {"aspect ratio null element",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{"name":"d","channels":[{"uuid":"u","name":"c","aspect_ratios":[null]}]}]}]}]})",
       "expected a string"},
      {"Name is extra", R"({"groups":[{"Name":"g"}]})", "missing field `name`"},
      {"channel of three",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{"name":"d","channels":[["u","c",null]]}]}]}]})",
       "invalid length 3, expected struct ThumbChannel with 9 elements"},
      {"channel of four",
       R"({"groups":[{"name":"g","sources":[{"name":"s","designers":[{"name":"d","channels":[["u","c",null,null]]}]}]}]})",
       ""},
      // Text only.
      {"name twice", R"({"groups":[{"name":"g","name":"g"}]})", "duplicate field `name`", true},
      {"extra twice", R"({"groups":[{"name":"g","x":1,"x":1}]})", "", true},
      {"white space after", "{} \n", "", true},
      {"text after", "{} x", "trailing characters", true},
  });
}

TEST(CatalogueWrite, EveryFieldWrittenAndEmptyStaysEmpty) {
  auto read = read_thumb_feed_response(
      R"({"groups":[{"name":"g","description":null,"x":{"y":1},"sources":[{"name":"s","favicon":"","designers":[{"name":"d","channels":[["u","c",null,null]]}]}]}]})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->groups.size(), 1u);
  // Adds a default-constructed thumb item so the output shows how one is written, with empty
  // strings.
  read->groups[0].sources[0].designers[0].channels[0].items.push_back({});
  // Writing fills in every field: missing or null optionals as null, the empty favicon as "",
  // is_vip as false, feed_url as "" and aspect_ratios as []. The unknown x is dropped. An empty
  // group list writes as [].
  EXPECT_EQ(
      write_thumb_groups(read->groups),
      R"([{"name":"g","description":null,"link":null,"sources":[{"name":"s","description":null,)"
      R"("link":null,"favicon":"","designers":[{"name":"d","channels":[{"uuid":"u","name":"c",)"
      R"("title":null,"description":null,"favicon":null,"is_vip":false,"feed_url":"",)"
      R"("aspect_ratios":[],"items":[{"thumb_url":"","title":""}]}]}]}]}])");
  EXPECT_EQ(write_thumb_groups({}), "[]");
}

TEST(AboutManifest, ReadAndWrite) {
  // A tab may be an object or a two-value array. The unknown icon is read past and is not written
  // back.
  auto tabs =
      read_about_manifest(R"([{"title":"关于","file":"about.md","icon":"x"},["T","t.md"]])");
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(write_about_manifest(*tabs),
            R"([{"title":"关于","file":"about.md"},{"title":"T","file":"t.md"}])");
  auto empty = read_about_manifest(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One tab without a file fails the whole read.
  auto missing = read_about_manifest(R"([{"title":"a","file":"a.md"},{"title":"b"}])");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("missing field `file`"));
  // The manifest must be an array; a single tab object is refused.
  EXPECT_FALSE(read_about_manifest(R"({"title":"a","file":"a.md"})"));
}

}  // namespace
}  // namespace zarivo

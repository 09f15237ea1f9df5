/*
 * Reads an update manifest from JSON text in three passes. The strict json::TextSource reader
 * checks the text; nlohmann then parses it while noting the first repeated key; and read_manifest
 * walks the document, failing on the first field that is missing or of the wrong kind. Every error
 * gets the prefix from unreadable, and fields are named by dotted paths such as
 * platforms.<name>.size.
 */
#include "updater/manifest.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "model/json_reader.h"
#include "updater/https_get.h"

namespace zarivo::updater {
namespace {

using Json = nlohmann::json;

std::unexpected<std::string> unreadable(std::string why) {
  return fail("更新清单格式错误: " + std::move(why));
}

// The member `key` of `object` as text; `path` names it in errors.
Result<std::string> required_text(const Json& object, const std::string& key,
                                  const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end()) return unreadable("缺少字段 " + path);
  if (!found->is_string()) return unreadable("字段 " + path + " 应为文本");
  return found->get<std::string>();
}

Result<PlatformPackage> read_package(const Json& entry, const std::string& path) {
  if (!entry.is_object()) return unreadable("字段 " + path + " 应为对象");
  PlatformPackage package;
  auto url = required_text(entry, "url", path + ".url");
  if (!url) return fail(url.error());
  // This check rejects a package address whose scheme is not https as soon as the manifest is
  // read.
  if (!is_https_url(*url)) return unreadable("字段 " + path + ".url 应为 https:// 地址");
  package.url = std::move(*url);
  const auto size = entry.find("size");
  if (size == entry.end()) return unreadable("缺少字段 " + path + ".size");
  // is_number_unsigned is false for negative and fractional numbers, so -5 and 1.5 fail just like
  // 0 or a size written as text.
  if (!size->is_number_unsigned() || size->get<uint64_t>() == 0) {
    return unreadable("字段 " + path + ".size 应为正整数");
  }
  package.size = size->get<uint64_t>();
  auto signature = required_text(entry, "signature", path + ".signature");
  if (!signature) return fail(signature.error());
  package.signature = std::move(*signature);
  return package;
}

bool digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t k = at; k < at + count; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  return true;
}

bool char_at(std::string_view text, size_t at, std::string_view allowed) {
  return at < text.size() && allowed.find(text[at]) != std::string_view::npos;
}

// The number of the `count` digits at `at` (checked by `digits`).
int number_at(std::string_view text, size_t at, size_t count) {
  int value = 0;
  // There is no bounds or digit check here; the callers use it only on positions that digits has
  // already accepted.
  for (size_t k = at; k < at + count; ++k) value = value * 10 + (text[k] - '0');
  return value;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 100 is a leap year only when it is also divisible by 400.
  // So 1900 gives February 28 days and 2000 gives 29.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Parses `text` (discarded when it does not parse) and notes in `repeated` the first key that an
// object holds twice, as a path ("platforms.linux-x86_64.url").
Json parse_noting_repeated_keys(std::string_view text, std::optional<std::string>& repeated) {
  struct Object {
    std::string path;
    std::set<std::string> keys;
  };
  std::vector<Object> open;  // the objects being read, innermost last
  std::string pending;       // the path of the value the last key names
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start:
        // Each object records the path of the key that introduced it; pending carries that path
        // from the key event to the object_start that follows.
        open.push_back({pending, {}});
        pending.clear();
        break;
      case Event::object_end:
        open.pop_back();
        pending.clear();
        break;
      case Event::array_start:
      case Event::array_end:
        // An object inside an array starts with an empty path, so its keys are reported without a
        // prefix.
        pending.clear();
        break;
      case Event::key: {
        const std::string key = parsed.get<std::string>();
        Object& object = open.back();
        pending = object.path.empty() ? key : object.path + "." + key;
        // Only the first repeat is kept. Example: in
        // {"platforms":{"linux-x86_64":{"url":"a","url":"b"}}} the open paths are empty, platforms
        // and platforms.linux-x86_64, so the second url records platforms.linux-x86_64.url.
        if (!object.keys.insert(key).second && !repeated) repeated = pending;
        break;
      }
      case Event::value:
        pending.clear();
        break;
    }
    return true;
  };
  return Json::parse(text, callback, false);
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (!(digits(text, 0, 4) && char_at(text, 4, "-") && digits(text, 5, 2) &&
        char_at(text, 7, "-") && digits(text, 8, 2) && char_at(text, 10, "Tt") &&
        digits(text, 11, 2) && char_at(text, 13, ":") && digits(text, 14, 2) &&
        char_at(text, 16, ":") && digits(text, 17, 2))) {
    return false;
  }
  // A real day and time of day; RFC 3339 allows a leap second (60).
  const int month = number_at(text, 5, 2);
  if (month < 1 || month > 12) return false;
  const int day = number_at(text, 8, 2);
  if (day < 1 || day > days_in_month(number_at(text, 0, 4), month)) return false;
  // A seconds value of 60 is accepted at any minute, not only at a real leap second.
  if (number_at(text, 11, 2) > 23 || number_at(text, 14, 2) > 59 || number_at(text, 17, 2) > 60) {
    return false;
  }
  size_t at = 19;
  if (char_at(text, at, ".")) {
    ++at;
    // A dot must be followed by at least one digit; the fraction may be of any length.
    if (!digits(text, at, 1)) return false;
    while (digits(text, at, 1)) ++at;
  }
  // These end checks reject trailing text: a Z must be the last character, and an offset must end
  // exactly six characters after its sign.
  if (char_at(text, at, "Zz")) return at + 1 == text.size();
  return char_at(text, at, "+-") && digits(text, at + 1, 2) && char_at(text, at + 3, ":") &&
         digits(text, at + 4, 2) && at + 6 == text.size() && number_at(text, at + 1, 2) <= 23 &&
         number_at(text, at + 4, 2) <= 59;
}

Result<Manifest> read_manifest(std::string_view text) {
  // The strict reader checks the text first (UTF-8, nesting depth) and says where it fails.
  json::TextSource source(text);
  // skip_value checks that the text holds one well-formed value, and end_document checks that
  // nothing follows it, before nlohmann parses the text again.
  if (auto checked = source.skip_value(); !checked) return unreadable(checked.error());
  if (auto ended = source.end_document(); !ended) return unreadable(ended.error());
  std::optional<std::string> repeated;
  const Json document = parse_noting_repeated_keys(text, repeated);
  if (document.is_discarded()) return unreadable("不是有效的 JSON");
  if (!document.is_object()) return unreadable("应为 JSON 对象");
  // The parsed document keeps the last of repeated keys: a manifest that says two things is not
  // read at all.
  if (repeated) return unreadable("字段 " + *repeated + " 重复");

  Manifest manifest;
  auto version = required_text(document, "version", "version");
  if (!version) return fail(version.error());
  auto semver = parse_semver(*version);
  if (!semver) return unreadable("version 不是语义化版本: \"" + *version + "\"");
  manifest.version = std::move(*version);
  manifest.semver = std::move(*semver);

  if (const auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
    if (!notes->is_string()) return unreadable("字段 notes 应为文本或 null");
    manifest.notes = notes->get<std::string>();
  }
  // pub_date is optional, but when it is present it must be RFC 3339 text; null is refused.
  if (const auto date = document.find("pub_date"); date != document.end()) {
    if (!date->is_string() || !is_rfc3339_date_time(date->get<std::string>())) {
      return unreadable("字段 pub_date 应为 RFC 3339 时间");
    }
    manifest.pub_date = date->get<std::string>();
  }

  const auto platforms = document.find("platforms");
  if (platforms == document.end()) return unreadable("缺少字段 platforms");
  if (!platforms->is_object()) return unreadable("字段 platforms 应为对象");
  // Any bad entry fails the whole manifest, not just that platform. Since repeated keys were
  // already refused, each name is emplaced once.
  for (const auto& [name, entry] : platforms->items()) {
    auto package = read_package(entry, "platforms." + name);
    if (!package) return fail(package.error());
    manifest.platforms.emplace(name, std::move(*package));
  }
  return manifest;
}

}  // namespace zarivo::updater

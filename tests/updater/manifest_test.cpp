/*
 * Tests read_manifest, which turns an update manifest's JSON text into a version, its parsed
 * semantic version, optional notes and publication date, and a map of packages keyed by platform.
 * The tests also check is_rfc3339_date_time, the form expected of pub_date. Valid input is checked
 * field by field: unknown keys must be ignored and a signature's text kept exactly. For malformed
 * input the whole error message is pinned, so any change to a message or to which check fires
 * shows up here.
 */
#include "updater/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zarivo::updater {
namespace {

using ::testing::HasSubstr;

// A four-line signature text that is only carried through the manifest, never verified here; its
// embedded line breaks test that read_manifest keeps such text exactly.
constexpr const char* kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURJ+4YzWCtk20/Hs0a5fIo+WSrlNCRM0RtGhYhSoSL6UprKkOP5fHTcBJ/y76nKhm/"
    "XGkEMsZabtuD5pvNGQGggpz6qTPgL1Ag=\n"
    "trusted comment: zarivo 0.4.0\n"
    "gz9pwtVACEI/pC7V92732t0KRc5n39tR6WUVtJ31eHbnn7JTB4FFGGjg8aEnxTYzYxkcVk5s1sEEUGIgz8ktDw==\n";

// Unknown keys, such as channel and a package's sha256, must not fail the read; both platforms
// come back keyed by their names.
TEST(Manifest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  const std::string text = R"({
    "version": "0.4.0",
    "notes": "新增深度浮雕图层的视差灵敏度设置；修复多显示器下新闻小组件位置错乱的问题",
    "pub_date": "2025-03-01T08:00:00+08:00",
    "channel": "stable",
    "platforms": {
      "windows-x86_64": {"url": "https://zarivo.app/dl/zarivo-0.4.0-setup.exe", "size": 18874368,
                          "signature": "untrusted comment: x\nA\ntrusted comment: y\nB\n",
                          "sha256": "ignored"},
      "linux-x86_64": {"url": "https://zarivo.app/dl/zarivo-0.4.0.tar.gz", "size": 1,
                        "signature": ""}
    }
  })";
  auto manifest = read_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "0.4.0");
  // The parsed version's parts are compared as text: minor is "4" for 0.4.0.
  EXPECT_EQ(manifest->semver.minor, "4");
  EXPECT_EQ(manifest->notes,
            "新增深度浮雕图层的视差灵敏度设置；修复多显示器下新闻小组件位置错乱的问题");
  EXPECT_EQ(manifest->pub_date, "2025-03-01T08:00:00+08:00");
  ASSERT_EQ(manifest->platforms.size(), 2u);
  const PlatformPackage& windows = manifest->platforms.at("windows-x86_64");
  EXPECT_EQ(windows.url, "https://zarivo.app/dl/zarivo-0.4.0-setup.exe");
  EXPECT_EQ(windows.size, 18874368u);
  EXPECT_EQ(windows.signature, "untrusted comment: x\nA\ntrusted comment: y\nB\n");
  // An empty signature reads; the download refuses it.
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").signature, "");
}

TEST(Manifest, NotesAndDateAreOptional) {
  // notes given as null and pub_date left out both read as empty optionals, and an empty platforms
  // object is allowed.
  auto manifest = read_manifest(R"({"version": "1.0.0-beta", "notes": null, "platforms": {}})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_FALSE(manifest->notes);
  EXPECT_FALSE(manifest->pub_date);
  EXPECT_TRUE(manifest->platforms.empty());
}

// Each document breaks one rule, and its message names the field by its dotted path, as in
// platforms.linux-x86_64.size. The first four messages carry the JSON parser's own text with line
// and column; for example, the trailing comma in the third case is reported at column 21.
TEST(Manifest, ADocumentThatDoesNotReadNamesWhy) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Supplies a package's url and signature, so a case can vary size alone.
  const std::string package = R"("url": "https://zarivo.app/a.exe", "signature": "s")";
  // The four size cases (zero, negative, fractional and quoted) share one message, so size must be
  // a JSON integer above zero. A repeated key at any depth is refused by name rather than letting
  // the later value win.
  const std::vector<Case> cases = {
      {"", "更新清单格式错误: EOF while parsing a value at line 1 column 0"},
      {"<html>404</html>", "更新清单格式错误: expected value at line 1 column 1"},
      {R"({"version": "0.4.0",})", "更新清单格式错误: trailing comma at line 1 column 21"},
      {R"({"version": "0.4.0"} x)", "更新清单格式错误: trailing characters at line 1 column 22"},
      {"[]", "更新清单格式错误: 应为 JSON 对象"},
      {R"({"platforms": {}})", "更新清单格式错误: 缺少字段 version"},
      {R"({"version": 4, "platforms": {}})", "更新清单格式错误: 字段 version 应为文本"},
      {R"({"version": "v0.4.0", "platforms": {}})",
       "更新清单格式错误: version 不是语义化版本: \"v0.4.0\""},
      {R"({"version": "0.4.0", "notes": ["a"], "platforms": {}})",
       "更新清单格式错误: 字段 notes 应为文本或 null"},
      {R"({"version": "0.4.0", "pub_date": "2025-03-01", "platforms": {}})",
       "更新清单格式错误: 字段 pub_date 应为 RFC 3339 时间"},
      {R"({"version": "0.4.0"})", "更新清单格式错误: 缺少字段 platforms"},
      {R"({"version": "0.4.0", "platforms": []})", "更新清单格式错误: 字段 platforms 应为对象"},
      {R"({"version": "0.4.0", "platforms": {"windows-x86_64": "https://zarivo.app/a.exe"}})",
       "更新清单格式错误: 字段 platforms.windows-x86_64 应为对象"},
      {R"({"version": "0.4.0", "platforms": {"windows-x86_64": {"size": 5, "signature": "s"}}})",
       "更新清单格式错误: 缺少字段 platforms.windows-x86_64.url"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {)" + package + "}}}",
       "更新清单格式错误: 缺少字段 platforms.linux-x86_64.size"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"size": 0, )" + package + "}}}",
       "更新清单格式错误: 字段 platforms.linux-x86_64.size 应为正整数"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"size": -5, )" + package + "}}}",
       "更新清单格式错误: 字段 platforms.linux-x86_64.size 应为正整数"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"size": 5.5, )" + package + "}}}",
       "更新清单格式错误: 字段 platforms.linux-x86_64.size 应为正整数"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"size": "5", )" + package + "}}}",
       "更新清单格式错误: 字段 platforms.linux-x86_64.size 应为正整数"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"size": 5, "url": "https://u"}}})",
       "更新清单格式错误: 缺少字段 platforms.linux-x86_64.signature"},
      // The package is fetched over https only: a manifest that offers it otherwise is refused
      // at the check, before the dialog offers it.
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": "http://zarivo.app/a.tar.gz",)"
       R"( "size": 5, "signature": "s"}}})",
       "更新清单格式错误: 字段 platforms.linux-x86_64.url 应为 https:// 地址"},
      {R"({"version": "0.4.0", "platforms": {"windows-x86_64": {"url": "ftp://zarivo.app/a.exe",)"
       R"( "size": 5, "signature": "s"}}})",
       "更新清单格式错误: 字段 platforms.windows-x86_64.url 应为 https:// 地址"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": "/downloads/a.tar.gz",)"
       R"( "size": 5, "signature": "s"}}})",
       "更新清单格式错误: 字段 platforms.linux-x86_64.url 应为 https:// 地址"},
      // A repeated key would silently take its last value.
      {R"({"version": "0.4.0", "version": "9.9.9", "platforms": {}})",
       "更新清单格式错误: 字段 version 重复"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": "https://zarivo.app/a",)"
       R"( "size": 5, "signature": "s", "url": "https://elsewhere.example/a"}}})",
       "更新清单格式错误: 字段 platforms.linux-x86_64.url 重复"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": "https://zarivo.app/a",)"
       R"( "size": 5, "signature": "s"}, "linux-x86_64": {}}})",
       "更新清单格式错误: 字段 platforms.linux-x86_64 重复"},
      {R"({"version": "0.4.0", "pub_date": "2025-13-01T08:00:00Z", "platforms": {}})",
       "更新清单格式错误: 字段 pub_date 应为 RFC 3339 时间"},
  };
  // ASSERT_FALSE stops at the first document that reads, since error() would then have nothing to
  // show; the text is printed to say which one.
  for (const Case& c : cases) {
    auto manifest = read_manifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_EQ(manifest.error(), c.error) << c.text;
  }
}

TEST(Manifest, RefusesTextThatIsNotUtf8) {
  // The byte \xC3 starts a two-byte UTF-8 sequence but \x28 cannot continue it, so the notes are
  // not UTF-8; only the message prefix is checked, since the rest comes from the parser.
  auto manifest =
      read_manifest("{\"version\": \"0.4.0\", \"notes\": \"\xC3\x28\", \"platforms\": {}}");
  ASSERT_FALSE(manifest);
  EXPECT_THAT(manifest.error(), HasSubstr("更新清单格式错误: "));
}

TEST(Manifest, PublicationDatesInRfc3339Form) {
  // A lowercase t or z, fractional seconds, a leap second of 60, an offset of +23:59 and an offset
  // of -00:00 all pass.
  for (const char* good :
       {"2025-03-01T08:00:00Z", "2025-03-01t08:00:00z", "2025-03-01T16:00:00.125+08:00",
        "2025-03-01T03:00:00-05:00", "2024-02-29T00:00:00Z", "2000-02-29T23:59:59Z",
        "2016-12-31T23:59:60Z", "2025-12-31T23:59:59+23:59", "2025-01-31T00:00:00-00:00"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  // These fail on form alone: a date only, a space instead of T, no zone, no seconds, a dot with
  // no digits, an offset without a colon, a trailing space, and full-width digits.
  for (const char* bad : {"", "2025-03-01", "2025-03-01 08:00:00Z", "2025-03-01T08:00:00",
                          "2025-03-01T08:00Z", "2025-03-01T08:00:00.Z", "2025-03-01T08:00:00+0800",
                          "2025-03-01T08:00:00Z ", "２０２５-03-01T08:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
  // The form is right, the date or time is not one.
  for (const char* unreal : {"2025-13-01T08:00:00Z", "2025-00-10T08:00:00Z", "2025-02-30T08:00:00Z",
                             "2025-02-29T08:00:00Z", "1900-02-29T08:00:00Z", "2025-04-31T08:00:00Z",
                             "2025-03-00T08:00:00Z", "2025-03-32T08:00:00Z", "2025-03-01T24:00:00Z",
                             "2025-03-01T08:60:00Z", "2025-03-01T08:00:61Z",
                             "2025-03-01T08:00:00+24:00", "2025-03-01T08:00:00+08:60"}) {
    EXPECT_FALSE(is_rfc3339_date_time(unreal)) << unreal;
  }
}

TEST(Manifest, KeepsTheSignatureTextAsWritten) {
  // The signature goes in through a JSON dump, so its line breaks become escapes that
  // read_manifest must turn back into the exact text.
  const std::string text = std::string(R"({"version": "0.4.0", "platforms": {"linux-x86_64": {)") +
                           R"("url": "https://zarivo.app/a.tar.gz", "size": 10, "signature": )" +
                           nlohmann::json(kSignature).dump() + "}}}";
  auto manifest = read_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").signature, kSignature);
}

}  // namespace
}  // namespace zarivo::updater

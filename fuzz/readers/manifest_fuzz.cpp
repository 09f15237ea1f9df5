// libFuzzer target: the update manifest as it arrives from the network, before any signature is
// checked.
//
// - A manifest read names a semantic version (the one its text names), a publication date only
//   when it is a real RFC 3339 date-time, and per platform an https address, a size above 0 and a
//   signature text, which the signature reader then takes without crashing.
// - Written again as a document of the same form, a manifest read reads back the same.

#include <nlohmann/json.hpp>

#include "reader_fuzz.h"
#include "updater/https_get.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace zarivo::fuzz {
namespace {

using Json = nlohmann::json;
using updater::Manifest;

bool same_version(const updater::SemVer& a, const updater::SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
         a.prerelease == b.prerelease && a.build == b.build;
}

bool same(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || !same_version(a.semver, b.semver) || a.notes != b.notes ||
      a.pub_date != b.pub_date || a.platforms.size() != b.platforms.size()) {
    return false;
  }
  for (const auto& [name, package] : a.platforms) {
    const auto other = b.platforms.find(name);
    if (other == b.platforms.end() || other->second.url != package.url ||
        other->second.size != package.size || other->second.signature != package.signature) {
      return false;
    }
  }
  return true;
}

std::string written(const Manifest& manifest) {
  Json document{{"version", manifest.version}, {"platforms", Json::object()}};
  document["notes"] = manifest.notes ? Json(*manifest.notes) : Json(nullptr);
  if (manifest.pub_date) document["pub_date"] = *manifest.pub_date;
  for (const auto& [name, package] : manifest.platforms) {
    document["platforms"][name] = {
        {"url", package.url}, {"size", package.size}, {"signature", package.signature}};
  }
  return document.dump(2);
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarivo::fuzz;
  using namespace zarivo::updater;
  const auto text = as_text(data, size);
  (void)is_rfc3339_date_time(text);
  const auto manifest = read_manifest(text);
  if (!manifest) {
    require(manifest.error().starts_with("更新清单格式错误: "), "a refusal does not say why");
    return 0;
  }
  const auto version = parse_semver(manifest->version);
  require(version && same_version(*version, manifest->semver),
          "the version read is not the one the text names");
  if (manifest->pub_date)
    require(is_rfc3339_date_time(*manifest->pub_date), "a publication date is no date-time");
  for (const auto& [name, package] : manifest->platforms) {
    require(is_https_url(package.url), "a package address is not https");
    require(package.size > 0, "a package has no size");
    (void)minisign::read_signature(package.signature);
  }
  const auto again = read_manifest(written(*manifest));
  require(again.has_value(), "a manifest read does not read back once written");
  require(same(*again, *manifest), "a manifest changed on the way round");
  return 0;
}

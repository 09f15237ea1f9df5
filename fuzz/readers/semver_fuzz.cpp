// libFuzzer target: semantic versions, as the update manifest names them (from the network, before
// any signature is checked). The input holds up to three versions, one a line.
//
// - A version read is written back to exactly its text (the reader allows one spelling only).
// - Precedence is an order: each version ranks equal to itself and to itself with other build
//   metadata, a < b exactly when b > a, and it is transitive over the three; a release ranks
//   above its pre-releases.

#include <array>
#include <compare>

#include "reader_fuzz.h"
#include "updater/semver.h"

namespace zarivo::fuzz {
namespace {

using updater::compare_precedence;
using updater::SemVer;

std::string written(const SemVer& version) {
  std::string text = version.major + "." + version.minor + "." + version.patch;
  for (size_t k = 0; k < version.prerelease.size(); ++k)
    text += (k == 0 ? "-" : ".") + version.prerelease[k];
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

void check_one(const SemVer& version) {
  require(compare_precedence(version, version) == 0, "a version does not rank equal to itself");
  SemVer other_build = version;
  other_build.build = version.build.empty() ? "build.7" : "";
  require(compare_precedence(version, other_build) == 0, "build metadata changed the precedence");
  if (!version.prerelease.empty()) {
    SemVer release = version;
    release.prerelease.clear();
    require(compare_precedence(release, version) > 0, "a pre-release ranks above its release");
  }
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarivo::fuzz;
  std::string_view text = as_text(data, size);
  std::vector<SemVer> versions;
  for (int line = 0; line < 3; ++line) {
    const size_t end = text.find('\n');
    const std::string_view piece = text.substr(0, end);
    if (auto version = zarivo::updater::parse_semver(piece)) {
      require(written(*version) == piece, "a version read is not written back to its text");
      check_one(*version);
      versions.push_back(std::move(*version));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      require(compare_precedence(a, b) == reversed(compare_precedence(b, a)),
              "precedence is not antisymmetric");
      for (const auto& c : versions) {
        if (compare_precedence(a, b) <= 0 && compare_precedence(b, c) <= 0)
          require(compare_precedence(a, c) <= 0, "precedence is not transitive");
      }
    }
  }
  return 0;
}

#pragma once
// Semantic versions (semver 2.0): reading "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" strictly and
// ordering versions by precedence.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarivo::updater {

struct SemVer {
  // Numeric parts are kept as their digits (no leading zeros), so no size limits them.
  std::string major, minor, patch;
  std::vector<std::string> prerelease;  // the dot-separated identifiers, empty for a release
  std::string build;                    // ignored by precedence
};

// The version `text` names, or nullopt when it is not a semantic version. No "v" prefix, no
// white space, no leading zeros in numeric parts or numeric pre-release identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor and patch numerically; a pre-release ranks below its release; the
// pre-release identifiers left to right, numeric ones numerically and below alphanumeric ones,
// which compare in ASCII order; a shorter list of equal identifiers ranks lower. Build metadata
// does not count.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace zarivo::updater

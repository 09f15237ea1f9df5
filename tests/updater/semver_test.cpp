/*
 * Tests parse_semver and compare_precedence. Parsing must split a version into its core parts,
 * dotted pre-release identifiers and build text, and must reject malformed text. Ordering must
 * rank numerically, ignore build metadata and put a pre-release below its release.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarivo::updater {
namespace {

// On a parse failure this records a failed expectation but still returns a default SemVer, so the
// remaining checks run instead of the test aborting.
SemVer version(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ReadsTheThreePartsPreReleaseAndBuild) {
  // Pre-release identifiers are split on dots and may contain hyphens, while the build metadata
  // stays one string.
  const SemVer v = version("10.20.30-rc.1.x-y+build.0042");
  EXPECT_EQ(v.major, "10");
  EXPECT_EQ(v.minor, "20");
  EXPECT_EQ(v.patch, "30");
  EXPECT_EQ(v.prerelease, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v.build, "build.0042");  // leading zeros are fine in build metadata
}

TEST(SemVer, RefusesWhatIsNoSemanticVersion) {
  // The rejected cases cover leading zeros in numeric parts and numeric pre-release identifiers,
  // empty identifiers, an empty tail after - or +, surrounding spaces, a v prefix, a sign, and
  // characters outside [0-9A-Za-z-].
  for (const char* text : {"", "0.3", "0.3.7.1", "v0.3.7", " 0.3.7", "0.3.7 ", "01.3.7", "0.03.7",
                           "0.3.07", "0.3.x", "0.3.7-", "0.3.7-rc..1", "0.3.7-rc.01", "0.3.7-rc_1",
                           "0.3.7+", "0.3.7+a..b", "0.3.7-+b", "-1.0.0", "0.3.7-é"}) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
}

TEST(SemVer, PrecedenceOfTheRunningVersionAgainstOffers) {
  struct Case {
    const char* offered;
    int against_running;  // sign of offered <=> 0.3.7
  };
  const SemVer running = version("0.3.7");
  // "0.3.10" and "0.3.9" both above 0.3.7 require numeric rather than textual comparison. The
  // major part 18446744073709551616 is one past the largest uint64, so it must still parse and
  // rank above.
  for (const Case& c :
       {Case{"0.3.10", 1}, Case{"0.4.0", 1}, Case{"1.0.0-beta", 1}, Case{"0.3.8-alpha.1", 1},
        Case{"0.3.7", 0}, Case{"0.3.7+build.9", 0}, Case{"0.3.7-rc.1", -1}, Case{"0.3.6", -1},
        Case{"0.2.99", -1}, Case{"0.3.9", 1}, Case{"18446744073709551616.0.0", 1}}) {
    const auto order = compare_precedence(version(c.offered), running);
    // The ordering is reduced to -1, 0 or 1 to match the table's sign.
    const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.against_running) << c.offered;
  }
}

TEST(SemVer, PreReleasesRankInTheStandardsOrder) {
  const std::vector<const char*> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1-0",
                                              "1.0.1-1",     "1.0.1-A",       "1.0.1-a"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const auto order = compare_precedence(version(ascending[i]), version(ascending[j]));
      // The list is strictly ascending, so each pair must order like its indexes, and i == j must
      // compare equal. "1.0.1-A" before "1.0.1-a" means alphanumeric identifiers compare by ASCII
      // value.
      EXPECT_EQ(order, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

}  // namespace
}  // namespace zarivo::updater

/*
 * Parses a version in three cuts: build metadata after the first '+', then a pre-release after the
 * first '-' of what remains, then the dot-separated core, with each piece checked by its own
 * predicate. Numbers stay as digit strings, and compare_numbers orders them by length and then by
 * character. That ordering is correct only because parsing rejects leading zeros in the core and
 * in numeric pre-release identifiers. compare_precedence applies it to the core parts and to
 * numeric pre-release identifiers.
 */
#include "updater/semver.h"

#include <algorithm>

namespace zarivo::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits without a leading zero (a single "0" is fine).
bool is_number(std::string_view text) {
  // "0" and "10" pass; "01" fails.
  return all_digits(text) && (text.size() == 1 || text.front() != '0');
}

// Splits `text` at every '.'; each piece must pass `valid`.
template <class Valid>
std::optional<std::vector<std::string>> split_identifiers(std::string_view text, Valid valid) {
  std::vector<std::string> pieces;
  while (true) {
    // An empty piece fails because every predicate passed here rejects empty text. That covers
    // empty text, a leading or trailing dot, and "..".
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (!valid(piece)) return std::nullopt;
    pieces.emplace_back(piece);
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_identifier_char);
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // Length decides first, so "9" < "10". Equal lengths compare character by character, so "12" <
  // "21". This holds only for digits without leading zeros.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_numbers(a, b);
  // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view build;
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    // Build identifiers are only checked as identifiers, so "+001" is accepted.
    if (!split_identifiers(build, is_identifier)) return std::nullopt;
  }
  // Starts as an empty list, so a version without '-' is a release. nullopt marks only a rejected
  // pre-release.
  std::optional<std::vector<std::string>> prerelease = std::vector<std::string>{};
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    prerelease = split_identifiers(text.substr(dash + 1), [](std::string_view piece) {
      // A purely numeric identifier may not have a leading zero ("alpha.01" fails). Mixed ones
      // like "0a" are alphanumeric and pass.
      return is_identifier(piece) && (!all_digits(piece) || is_number(piece));
    });
    if (!prerelease) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split_identifiers(text, is_number);
  if (!core || core->size() != 3) return std::nullopt;
  return SemVer{(*core)[0], (*core)[1], (*core)[2], std::move(*prerelease), std::string(build)};
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor},
                      std::pair{&a.patch, &b.patch}}) {
    if (auto order = compare_numbers(*x, *y); order != 0) return order;
  }
  if (a.prerelease.empty() != b.prerelease.empty()) {
    // A release outranks its pre-releases.
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t k = 0; k < common; ++k) {
    if (auto order = compare_identifiers(a.prerelease[k], b.prerelease[k]); order != 0) {
      return order;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace zarivo::updater

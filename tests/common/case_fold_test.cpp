// The caseless folding of UTF-16 units, against ICU's (the library the registry used before).

#include "common/case_fold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <utility>

namespace zarivo {
namespace {

// Each pair is a UTF-16 unit and the unit fold is expected to return for it. Letters with a
// caseless partner map to it, and the rest map to themselves, including U+0130, lone surrogates
// and U+FFFF.
TEST(CaseFold, FoldsLettersOfThePlaneAndLeavesTheRest) {
  const std::pair<char16_t, char16_t> cases[] = {
      {u'A', u'a'},
      {u'Z', u'z'},
      {u'a', u'a'},
      {u'0', u'0'},
      {u'_', u'_'},
      {u'\u00B5', u'\u03BC'},
      {u'\u00C0', u'\u00E0'},
      {u'\u00D7', u'\u00D7'},
      {u'\u0100', u'\u0101'},
      {u'\u0101', u'\u0101'},
      {u'\u03A3', u'\u03C3'},
      {u'\u03C2', u'\u03C3'},
      {u'\u1E9E', u'\u00DF'},
      {u'\u212A', u'k'},
      {u'\u0130', u'\u0130'},
      {u'\uFF21', u'\uFF41'},
      {u'\u4E2D', u'\u4E2D'},
      {char16_t{0xD801}, char16_t{0xD801}},
      {char16_t{0xDC00}, char16_t{0xDC00}},
      {u'\uFFFF', u'\uFFFF'},
  };
  // On a failure the streamed value is the input unit in hex, so the failing row can be found in
  // the table.
  for (const auto& [unit, folded] : cases) {
    EXPECT_EQ(case_fold::fold(unit), folded) << std::hex << static_cast<int>(unit);
  }
}

TEST(CaseFold, AgreesWithIcuOnEveryUnitOfThePlane) {
  int differing = 0;
  // The counter is an int rather than a char16_t: a char16_t counter would wrap from 0xFFFF to 0
  // and the loop would never end.
  for (int unit = 0; unit <= 0xFFFF; ++unit) {
    // Surrogates are expected to come back unchanged, without asking ICU about them.
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    const auto expected =
        static_cast<char16_t>(surrogate ? unit : u_foldCase(unit, U_FOLD_CASE_DEFAULT));
    const char16_t folded = case_fold::fold(static_cast<char16_t>(unit));
    // ++differing only runs when the units differ, because && short-circuits. Every difference is
    // counted, but only the first ten get a message.
    if (folded != expected && ++differing <= 10) {
      ADD_FAILURE() << std::hex << "U+" << unit << " folds to " << static_cast<int>(folded)
                    << ", ICU's to " << static_cast<int>(expected);
    }
  }
  // The count covers the differences past the tenth that were not reported.
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace zarivo

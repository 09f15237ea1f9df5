#pragma once
// Unicode's simple case folding of the Basic Multilingual Plane, by UTF-16 unit, from a table of
// runs kept here, so that a caseless comparison of names needs no Unicode library.

namespace zarivo::case_fold {

// The simple case folding of `unit` (statuses C and S of Unicode 15.0's case folding), for a code
// point of the plane; the unit itself where it has none. A surrogate half comes back as it is.
char16_t fold(char16_t unit);

}  // namespace zarivo::case_fold

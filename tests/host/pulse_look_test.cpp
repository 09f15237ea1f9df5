// The marked dot's pulse as the window draws it: sizes and strengths over its 2 s, and the squares
// it redraws.

#include "platform/host/pulse_look.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zarivo::host {
namespace {

using std::chrono::milliseconds;

TEST(PulseLook, GrowsAndFadesOnTheEaseCurveAndStartsAgainEachTwoSeconds) {
  struct Case {
    milliseconds at;
    double scale;
    double opacity;
  };
  // CSS's ease, cubic-bezier(0.25, 0.1, 0.25, 1), has come 0.0948 of its way at a tenth of the
  // time and 0.8024 at half of it.
  const Case cases[] = {
      {milliseconds(0), 1.0, 0.8},          {milliseconds(200), 1.1422, 0.7242},
      {milliseconds(1000), 2.2036, 0.1581}, {milliseconds(1999), 2.5, 0.0},
      {milliseconds(2000), 1.0, 0.8},       {milliseconds(4200), 1.1422, 0.7242},
  };
  for (const auto& c : cases) {
    const PulseLook look = pulse_look(c.at);
    EXPECT_NEAR(look.scale, c.scale, 0.001) << c.at.count() << " ms";
    EXPECT_NEAR(look.opacity, c.opacity, 0.001) << c.at.count() << " ms";
  }
  EXPECT_NEAR(ease(0.5), 0.8024, 0.0005);
}

TEST(PulseLook, TheRedrawnSquareHoldsTheLargestDiscAndMirrorsInTheView) {
  // A 10 px dot at (200.5, 400.5): its largest disc is 25 px wide, plus a pixel all round for
  // the edge, so from 187 to 214 and 387 to 414.
  const PixelArea area = pulse_area({.x = 200.5, .y = 400.5, .size = 10});
  EXPECT_EQ(area, (PixelArea{187, 387, 27, 27}));
  EXPECT_EQ(mirrored(area, 1040), (PixelArea{187, 626, 27, 27}));
  EXPECT_EQ(mirrored(mirrored(area, 1040), 1040), area);
}

}  // namespace
}  // namespace zarivo::host

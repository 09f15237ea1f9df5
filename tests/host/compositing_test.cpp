// Which views composite with GL, by engine version and the way transparent views are asked to
// paint.

#include "platform/host/compositing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zarivo::host {
namespace {

using P = TransparentPainting;

// Every version below 2.52, including 1.99.99, reports the fault; 2.52.0 and above, including 3.x,
// do not.
TEST(Compositing, SoftwarePaintingKeepsRemovedPixelsBefore2_52) {
  for (const auto& [engine, faulty] :
       std::vector<std::pair<EngineVersion, bool>>{{{2, 50, 6}, true},
                                                   {{2, 51, 92}, true},
                                                   {{2, 52, 0}, false},
                                                   {{2, 52, 3}, false},
                                                   {{2, 54, 0}, false},
                                                   {{3, 0, 0}, false},
                                                   {{1, 99, 99}, true}})
    EXPECT_EQ(software_painting_keeps_removed_pixels(engine), faulty)
        << engine.major << "." << engine.minor << "." << engine.micro;
}

TEST(Compositing, GlForWebGlAlwaysAndForTransparentViewsWhereTheEngineNeedsIt) {
  const EngineVersion faulty{2, 50, 6}, mended{2, 52, 0};
  struct Case {
    bool webgl, transparent;
    P painting;
    EngineVersion engine;
    bool gl;
  };
  for (const auto& c : std::vector<Case>{
           {true, false, P::by_engine, mended, true},
           {true, false, P::software, faulty, true},
           {false, false, P::by_engine, faulty, false},
           {false, false, P::gl, faulty, false},
           {false, true, P::by_engine, faulty, true},
           {false, true, P::by_engine, mended, false},
           {false, true, P::gl, mended, true},
           {false, true, P::software, faulty, false},
       })
    EXPECT_EQ(composites_with_gl(c.webgl, c.transparent, c.painting, c.engine), c.gl)
        << c.webgl << c.transparent << int(c.painting) << c.engine.minor;
}

// The variable is set to "1" only when it is unset, so a value the user already chose, here "0",
// is kept.
TEST(Compositing, CpuRasterisingKeepsTheUsersChoice) {
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  prefer_cpu_rasterising();
  EXPECT_EQ(std::string(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")), "0");
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  prefer_cpu_rasterising();
  EXPECT_EQ(std::string(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")), "1");
}

}  // namespace
}  // namespace zarivo::host

// The web views' painting: the engine version gate and the web process's rasteriser.

#include "platform/host/compositing.h"

#include <webkit2/webkit2.h>

#include <cstdlib>

namespace zarivo::host {

EngineVersion running_engine() {
  return {webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()};
}

bool software_painting_keeps_removed_pixels(EngineVersion engine) {
  // Versions compare member by member through the defaulted <=>, so 2.51.9 is older than 2.52.0.
  return engine < EngineVersion{2, 52, 0};
}

bool composites_with_gl(bool webgl_page, bool transparent, TransparentPainting painting,
                        EngineVersion engine) {
  // WebGL always forces GL. An opaque view never uses GL, and only a transparent view looks at
  // `painting`.
  if (webgl_page) return true;
  if (!transparent) return false;
  switch (painting) {
    case TransparentPainting::gl:
      return true;
    case TransparentPainting::software:
      return false;
    case TransparentPainting::by_engine:
      break;
  }
  // by_engine chooses GL only for engines before 2.52.
  return software_painting_keeps_removed_pixels(engine);
}

// The last argument, 0, keeps a value that is already set.
void prefer_cpu_rasterising() { ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0); }

}  // namespace zarivo::host

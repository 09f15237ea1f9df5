#pragma once
// How the web views paint: which of them composite with GL, and what the web process's
// rasteriser is told. The running engine's version decides where GL is a mend.

#include <compare>

namespace zarivo::host {

struct EngineVersion {
  unsigned major = 0, minor = 0, micro = 0;
  auto operator<=>(const EngineVersion&) const = default;
};

// The WebKitGTK this process runs with.
EngineVersion running_engine();

// Before 2.52 WebKitGTK's software painting blends each partial update of a transparent view over
// the pixels the view showed before instead of replacing them: whatever a page removes or fades
// out stays on screen. GL compositing replaces them.
bool software_painting_keeps_removed_pixels(EngineVersion engine);

// How a transparent view paints: as the running engine needs (GL only where software painting
// keeps removed pixels), or one way for every engine (tests and benchmarks compare the two).
enum class TransparentPainting { by_engine, gl, software };

// Whether a view composites with GL: a page that draws with WebGL always; a transparent view
// where `painting` asks for GL or leaves it to an engine whose software painting is faulty.
// A GL view composites whole frames. The engine's damage information (its
// UseDamagingInformationForCompositing feature) would redraw only what changed, but WebKitGTK 2.50
// then shows only those parts, on X11 as on a Wayland surface: everything of the page that did not
// change since the frame before is blank.
bool composites_with_gl(bool webgl_page, bool transparent, TransparentPainting painting,
                        EngineVersion engine);

// Tells the web process (which inherits this process's environment) to rasterise its layers on
// the CPU and only composite them with GL: the views stay correct and GL keeps no textures of its
// own for the rasteriser. A value the user has set is kept. Called before the web context exists.
void prefer_cpu_rasterising();

}  // namespace zarivo::host

#pragma once
// A plain, step-by-step implementation of the depth mesh, kept to check the fast one against.
// It works on the whole RGBA working image, one pixel and one operation at a time.

#include <cstdint>
#include <vector>

#include "depth/image_decode.h"

namespace zarivo::test {

struct ReferenceMesh {
  std::vector<float> positions;  // x, y, z per vertex
  std::vector<float> depths;
};

// Nearest-neighbour size cap: each side larger than `max_side` becomes `max_side`, sampling the
// source pixel under each target pixel's centre.
image::RgbaImage reference_cap(const image::RgbaImage& picture, uint32_t max_side);

// Dilation, vertex grid, gradient and smoothing on the working image (taken by value: the
// dilation changes it). `aspect` is the decoded picture's width / height.
ReferenceMesh reference_mesh(image::RgbaImage working, float aspect, float mesh_depth,
                             uint32_t expand_radius, uint32_t smooth_iterations);

}  // namespace zarivo::test

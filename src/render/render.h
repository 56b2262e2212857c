// render: one primary ray per pixel through the scene's camera, on every core.
#pragma once
#include <cstdint>
#include <functional>

#include "render/image.h"

struct Camera;
struct RayIndex;
struct Scene;

// Reported while an image is rendered: rows finished so far and rays cast so far.
struct RenderProgress {
    int rows_done = 0;
    int rows_total = 0;
    std::uint64_t rays = 0;
};

struct RenderOptions {
    int threads = 0;           // 0: every hardware thread
    bool keep_linear = false;  // the image keeps its unclamped colours too (for float files)
    // Called on the calling thread a few times a second while rows are traced, and once when
    // the image is done (then with the total of rays), before any warning is printed. May be
    // empty.
    std::function<void(const RenderProgress &)> on_progress;
};

// Renders the scene from the (orthonormal) camera, asking the index, built over the scene's
// primitives, for every hit. Rows go to threads one at a time, but every pixel's direction
// comes from the same repeated additions as in a serial walk, and the zero-direction warnings
// (all one line) are printed afterwards: any thread count gives the same bytes on the image
// and on the standard error stream.
Image render(const Scene &scene, const Camera &camera, const RayIndex &index, const RenderOptions &options = {});

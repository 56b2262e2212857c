// render: one primary ray per pixel through the scene's camera, on every core.
#pragma once
#include <cstdint>
#include <functional>

#include "render/image.h"

class RenderWorkers;
struct Camera;
struct RayIndex;
struct Scene;

// Reported while an image is rendered: rows finished so far (whole rows' worth of the pixels
// finished, which may lie in several rows) and rays cast so far.
struct RenderProgress {
    int rows_done = 0;
    int rows_total = 0;
    std::uint64_t rays = 0;
};

// The rays cast for images, by kind. Every pixel casts one primary ray; a hit below the depth
// limit casts a mirror ray when its surface reflects and a transmitted ray when it transmits
// (none on total internal reflection); each hit casts a shadow ray for each light that faces
// it and holds it in its cone.
struct RayCounts {
    std::uint64_t primary = 0;
    std::uint64_t reflected = 0;
    std::uint64_t refracted = 0;
    std::uint64_t shadow = 0;

    std::uint64_t total() const { return ((primary + reflected) + refracted) + shadow; }
};

inline RayCounts &operator+=(RayCounts &sum, const RayCounts &more) {
    sum.primary += more.primary;
    sum.reflected += more.reflected;
    sum.refracted += more.refracted;
    sum.shadow += more.shadow;
    return sum;
}

struct RenderOptions {
    int threads = 0;           // 0: every hardware thread
    bool keep_linear = false;  // the image keeps its unclamped colours too (for float files)
    // Called on the calling thread a few times a second while rows are traced, and once when
    // the image is done (then with the total of rays), before any warning is printed. May be
    // empty.
    std::function<void(const RenderProgress &)> on_progress;
    // Rendering threads kept between renders (a fly-through's views), or none: each render then
    // starts its own. Kept threads give the same bytes; they only save starting and stopping.
    RenderWorkers *workers = nullptr;
    // Called whenever more rows from the top are final, with the image and how many, so that
    // they may be written out while the rest renders: the rows below that count may still
    // change, those above it never again. The counts grow, and the last is the image's height
    // once the render succeeds. It is called on a rendering thread between the pieces it
    // traces, never on two threads at once. May be empty. What it throws stops the render
    // early and is thrown by render, unless a rendering thread failed too: that comes first.
    // Thrown so, it still follows the last progress report and the zero-direction warnings of
    // the whole image, as a write after the render would.
    std::function<void(const Image &image, int rows)> on_rows;
};

// Renders the scene from the (orthonormal) camera, asking the index, built over the scene's
// primitives, for every hit. Rows, or pieces of them, go to threads in turn, but every pixel's
// direction comes from the same repeated additions as in a serial walk, and the zero-direction
// warnings (all one line) are printed afterwards: any thread count gives the same bytes on the
// image and on the standard error stream. The image's rays are added to counts when it is given.
Image render(const Scene &scene, const Camera &camera, const RayIndex &index, const RenderOptions &options = {},
             RayCounts *counts = nullptr);

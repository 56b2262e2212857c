// Any bytes as a scene file, rendered at a tiny resolution: reading and rendering either
// throw a Failure or give every pixel, and the plain octree walks give the same bytes as the
// fast ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "accel/ray_index.h"
#include "fuzz/memory_file.h"
#include "geometry/diagnostics.h"
#include "render/image.h"
#include "render/render.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
// Small enough that no input runs for long: a few pixels, a few bounces.
constexpr int max_side = 6;
constexpr int max_bounces = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const MemoryFile file = open_memory(data, size);
    FUZZ_CHECK(file != nullptr);
    Scene scene;
    try {
        read_scene(scene, file.get());
    } catch (const Failure &) {
        return 0;
    }
    scene.width = std::min(scene.width, max_side);
    scene.height = std::min(scene.height, max_side);
    scene.max_bounces = std::min(scene.max_bounces, max_bounces);

    RenderOptions options;
    options.threads = 1;
    try {
        const Camera camera = default_camera();
        const Image fast =
            render(scene, camera, *build_index(scene.spheres, scene.cylinders, IndexChoice::fast), options);
        const Image literal =
            render(scene, camera, *build_index(scene.spheres, scene.cylinders, IndexChoice::literal), options);
        FUZZ_CHECK(fast.width == scene.width && fast.height == scene.height);
        FUZZ_CHECK(literal.byte_count() == fast.byte_count());
        FUZZ_CHECK(fast.byte_count() == 0 ||
                   std::memcmp(fast.pixels.get(), literal.pixels.get(), fast.byte_count()) == 0);
    } catch (const Failure &) {
    }
    return 0;
}

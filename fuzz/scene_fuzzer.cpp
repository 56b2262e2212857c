// Any bytes as a scene file: the reader throws a Failure or returns a complete scene.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/memory_file.h"
#include "geometry/diagnostics.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
std::size_t held(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const MemoryFile file = open_memory(data, size);
    FUZZ_CHECK(file != nullptr);
    Scene scene;
    try {
        read_scene(scene, file.get());
    } catch (const Failure &failure) {
        FUZZ_CHECK(!failure.message.empty() && failure.message.back() == '\n');
        return 0;
    }
    // What rendering relies on once the reader has returned.
    FUZZ_CHECK(scene.width >= 0 && scene.height >= 0);
    FUZZ_CHECK(scene.lights.size() == held(scene.light_count));
    FUZZ_CHECK(scene.spheres.size() == held(scene.sphere_count));
    FUZZ_CHECK(scene.cylinders.size() == held(scene.cylinder_count));
    FUZZ_CHECK(scene.has_unbounded == std::any_of(scene.cylinders.begin(), scene.cylinders.end(), is_unbounded));
    for (const Cylinder &cylinder : scene.cylinders) {
        FUZZ_CHECK(cylinder.axis >= 0 && cylinder.axis <= 2);
        FUZZ_CHECK(cylinder.caps == 0 || cylinder.caps == 1);
        if (cylinder.length < 0.0) FUZZ_CHECK(cylinder.caps == 0 && scene.has_unbounded);
    }
    return 0;
}

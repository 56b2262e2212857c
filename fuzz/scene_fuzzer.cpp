// Any bytes as a scene file: the reader throws a Failure or returns a complete scene,
// and the same bytes as a regular file, their sphere blocks shared out to threads in small
// pieces, give the same scene to the bit and the same message.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/memory_file.h"
#include "geometry/diagnostics.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
std::size_t held(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(Vec3 a, Vec3 b) { return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z); }
bool same(const Primitive &a, const Primitive &b) {
    return same(a.diffuse_color, b.diffuse_color) && same(a.diffuse_coefficient, b.diffuse_coefficient) &&
           same(a.specular_color, b.specular_color) && same(a.specular_coefficient, b.specular_coefficient) &&
           same(a.specular_exponent, b.specular_exponent) && same(a.transmission_color, b.transmission_color) &&
           same(a.transmission_coefficient, b.transmission_coefficient) && same(a.refraction_index, b.refraction_index);
}

// Every value the reader sets, compared bit for bit.
bool same_scene(const Scene &a, const Scene &b) {
    if (a.width != b.width || a.height != b.height || !same(a.field_of_view, b.field_of_view) ||
        !same(a.background, b.background) || a.max_bounces != b.max_bounces || a.light_count != b.light_count ||
        a.sphere_count != b.sphere_count || a.cylinder_count != b.cylinder_count ||
        a.lights.size() != b.lights.size() || a.spheres.size() != b.spheres.size() ||
        a.cylinders.size() != b.cylinders.size() || a.has_unbounded != b.has_unbounded)
        return false;
    for (std::size_t i = 0; i < a.lights.size(); ++i) {
        const Light &l = a.lights[i];
        const Light &m = b.lights[i];
        if (!same(l.position, m.position) || !same(l.direction, m.direction) || !same(l.intensity, m.intensity) ||
            !same(l.cutoff, m.cutoff) || !same(l.cos_half_cutoff, m.cos_half_cutoff) || !same(l.exponent, m.exponent))
            return false;
    }
    for (std::size_t i = 0; i < a.spheres.size(); ++i) {
        const Sphere &s = a.spheres[i];
        const Sphere &t = b.spheres[i];
        if (!same(s, t) || !same(s.center, t.center) || !same(s.radius, t.radius)) return false;
    }
    for (std::size_t i = 0; i < a.cylinders.size(); ++i) {
        const Cylinder &c = a.cylinders[i];
        const Cylinder &d = b.cylinders[i];
        if (!same(c, d) || !same(c.base_center, d.base_center) || !same(c.radius, d.radius) ||
            !same(c.length, d.length) || c.axis != d.axis || c.caps != d.caps)
            return false;
    }
    return true;
}

// Reads the bytes as a regular file (in memory) with threads; returns the failure with its
// detail, or "".
std::string read_shared(const std::uint8_t *data, std::size_t size, Scene &scene) {
    const int descriptor = memfd_create("scene", 0);
    FUZZ_CHECK(descriptor >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(descriptor, data + done, size - done);
        FUZZ_CHECK(wrote > 0);
        done += static_cast<std::size_t>(wrote);
    }
    FUZZ_CHECK(lseek(descriptor, 0, SEEK_SET) == 0);
    const MemoryFile file(fdopen(descriptor, "r"));
    FUZZ_CHECK(file != nullptr);
    ReadOptions options;
    options.threads = 3;
    options.piece_bytes = 1 + size % 61;  // small pieces, so that blocks and lines straddle them
    try {
        read_scene(scene, file.get(), options);
    } catch (const Failure &failure) {
        return failure.message + failure.detail;
    }
    return "";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const MemoryFile file = open_memory(data, size);
    FUZZ_CHECK(file != nullptr);
    Scene scene;
    std::string message;
    std::string detail;
    try {
        read_scene(scene, file.get());
    } catch (const Failure &failure) {
        FUZZ_CHECK(!failure.message.empty() && failure.message.back() == '\n');
        message = failure.message;
        detail = failure.detail;
    }
    // Where it stopped is one line that a terminal shows as it is: nothing but printable text.
    if (!message.empty()) {
        FUZZ_CHECK(detail.size() > 1 && detail.back() == '\n');
        for (std::size_t i = 0; i + 1 < detail.size(); ++i) FUZZ_CHECK(detail[i] >= 0x20 && detail[i] <= 0x7e);
    }
    // Memory is read in one pass with its lines counted as they go; the file's lines are
    // counted after the failure, from its offset: both must name the same line.
    Scene shared;
    FUZZ_CHECK(read_shared(data, size, shared) == message + detail);
    FUZZ_CHECK(same_scene(scene, shared));
    // Every number read by sscanf itself instead: the same values to the bit, the same message.
    {
        const MemoryFile again = open_memory(data, size);
        FUZZ_CHECK(again != nullptr);
        ReadOptions options;
        options.fast_scanning = false;
        Scene plain;
        std::string plain_failure;
        try {
            read_scene(plain, again.get(), options);
        } catch (const Failure &failure) {
            plain_failure = failure.message + failure.detail;
        }
        FUZZ_CHECK(plain_failure == message + detail);
        FUZZ_CHECK(same_scene(scene, plain));
    }
    if (!message.empty()) return 0;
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

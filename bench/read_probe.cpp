// raytrace_read_probe: times reading one scene file, alone or with the index the program
// builds, and prints a hash of every value read, so runs with different thread counts can be
// compared on files too large for the tests.
//
// usage: raytrace_read_probe [--index] [--threads N] <scene.rt3>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "accel/ray_index.h"
#include "geometry/diagnostics.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
// Folds bytes into one running 64-bit FNV-1a value, so the result depends on the order of the add
// calls as well as on their data. hash_scene feeds it the scene in a fixed order, and main prints
// the result beside the time taken to read.
struct Hash {
    std::uint64_t value = 14695981039346656037ull;
    void add(const void *bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            value ^= static_cast<const unsigned char *>(bytes)[i];
            // Unsigned overflow is intended here: the product wraps modulo 2^64.
            value *= 1099511628211ull;
        }
    }
    // Hashes the bit pattern, not the numeric value, so 0.0 and -0.0 give different hashes
    // although they compare equal.
    void add(double d) { add(&d, sizeof d); }
    // Goes component by component, so any padding in the struct stays out of the hash.
    void add(Vec3 v) { add(v.x), add(v.y), add(v.z); }
    void add(const Primitive &p) {
        add(p.diffuse_color), add(p.diffuse_coefficient), add(p.specular_color);
        add(p.specular_coefficient), add(p.specular_exponent), add(p.transmission_color);
        add(p.transmission_coefficient), add(p.refraction_index);
    }
};

std::uint64_t hash_scene(const Scene &scene) {
    Hash hash;
    const int counts[] = {scene.width, scene.height, scene.max_bounces, scene.light_count, scene.sphere_count,
                          scene.cylinder_count};
    hash.add(counts, sizeof counts);
    hash.add(scene.field_of_view), hash.add(scene.background);
    for (const Light &light : scene.lights) {
        hash.add(light.position), hash.add(light.direction), hash.add(light.intensity);
        hash.add(light.cutoff), hash.add(light.cos_half_cutoff), hash.add(light.exponent);
    }
    // The one-argument add of a whole sphere picks the Primitive overload, which covers the
    // surface values; the geometry follows separately.
    for (const Sphere &sphere : scene.spheres) hash.add(sphere), hash.add(sphere.center), hash.add(sphere.radius);
    for (const Cylinder &cylinder : scene.cylinders) {
        hash.add(cylinder), hash.add(cylinder.base_center), hash.add(cylinder.radius), hash.add(cylinder.length);
        // Widened to int so that both go in as a plain array without padding.
        const int letters[] = {cylinder.axis, cylinder.caps};
        hash.add(letters, sizeof letters);
    }
    return hash.value;
}
}  // namespace

int main(int argc, char **argv) {
    bool index = false;
    ReadOptions options;
    const char *file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--index") == 0) index = true;
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) options.threads = std::atoi(argv[++i]);
        else file = argv[i];
    }
    if (file == nullptr) {
        std::fputs("usage: raytrace_read_probe [--index] [--threads N] <scene.rt3>\n", stderr);
        return 1;
    }
    const auto scene = std::make_unique<Scene>();
    const auto start = std::chrono::steady_clock::now();
    try {
        read_scene(*scene, file, options);
        // Releasing the pointer skips the index's destructor, so the measured time holds the build
        // but no teardown.
        if (index) build_index(scene->spheres, scene->cylinders, IndexChoice::fast).release();  // kept, as in the program
    } catch (const Failure &failure) {
        std::fputs(failure.message.c_str(), stderr);
        return 1;
    }
    // Taken before the printf, whose arguments run hash_scene, so hashing is not timed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %.3f s, %zu spheres, hash %016llx\n", index ? "read+index" : "read", seconds,
                scene->spheres.size(), static_cast<unsigned long long>(hash_scene(*scene)));
    // Needed because _Exit does not flush stdio buffers, and the line could be lost when output is
    // piped.
    std::fflush(stdout);
    std::_Exit(0);  // the scene is never released, as in the program
}

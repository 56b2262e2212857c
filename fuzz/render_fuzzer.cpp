// Any bytes as a scene file, rendered at a tiny resolution: reading and rendering either
// throw a Failure or give every pixel, and the plain octree walks give the same bytes as the
// fast ones, and the same hit for each ray of a tile of primary rays the fast index answers
// together, and the same shadow answer for each shadow ray of that tile's hits towards a light,
// asked together, and the same hit for each of the mirror rays and other rays those hits cast, each
// from its own point, answered together; and that tile traced level by level (its levels given
// little room or much) gives each ray the colour bits and ray counts of tracing it alone through
// the plain walks. Small scenes are also grown into a crowd of copies (exact duplicates, or copies
// shifted by a fraction of their size), so the fast walks' culling is exercised as well.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "accel/ray_index.h"
#include "fuzz/memory_file.h"
#include "geometry/ray.h"
#include "geometry/diagnostics.h"
#include "render/image.h"
#include "render/direct_illumination.h"
#include "render/render.h"
#include "render/tile_levels.h"
#include "render/trace.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
// Small enough that no input runs for long: a few pixels, a few bounces.
constexpr int max_side = 6;
constexpr int max_bounces = 4;
constexpr std::size_t crowd_size = 80;  // more than the fast index needs before it prunes
constexpr int tile_rays = 64;            // 8 x 8, the pixel loop's tiles in whole bands

// Replaces the scene's primitives by copies of them, at least crowd_size in all. Copy k is
// shifted by k * shift times its own radius along a direction from the input.
void grow_crowd(Scene &scene, std::uint8_t pattern) {
    const std::size_t original = scene.spheres.size() + scene.cylinders.size();
    if (original == 0 || original >= crowd_size) return;
    const double shift = (pattern & 7) * 0.25;  // 0: exact duplicates, equal parameters
    const Vec3 along{((pattern >> 3) & 1) ? 1.0 : -0.5, ((pattern >> 4) & 1) ? 0.75 : 0.0, ((pattern >> 5) & 1) ? -1.0 : 0.3};
    const std::size_t copies = (crowd_size + original - 1) / original;
    std::vector<Sphere> spheres;
    std::vector<Cylinder> cylinders;
    spheres.reserve(scene.spheres.size() * copies);
    cylinders.reserve(scene.cylinders.size() * copies);
    for (std::size_t k = 0; k < copies; ++k) {
        const double step = shift * static_cast<double>(k);
        for (Sphere sphere : scene.spheres) {
            sphere.center = sphere.center + along * (step * sphere.radius);
            spheres.push_back(sphere);
        }
        for (Cylinder cylinder : scene.cylinders) {
            cylinder.base_center = cylinder.base_center + along * (step * cylinder.radius);
            cylinders.push_back(cylinder);
        }
    }
    scene.spheres = std::move(spheres);
    scene.cylinders = std::move(cylinders);
    scene.sphere_count = static_cast<int>(scene.spheres.size());
    scene.cylinder_count = static_cast<int>(scene.cylinders.size());
}

// The same bits in each channel, or a NaN in both: which NaN a sum of two NaNs gives depends on
// the order the compiler puts their operands in, and every NaN is stored alike in every image.
bool same_channel(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }
bool same_colour(Vec3 a, Vec3 b) { return same_channel(a.x, b.x) && same_channel(a.y, b.y) && same_channel(a.z, b.z); }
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
    // The last byte picks whether and how the scene is grown.
    if (size > 0 && (data[size - 1] & 0x80) != 0) grow_crowd(scene, data[size - 1]);

    RenderOptions options;
    options.threads = 1;
    try {
        const Camera camera = default_camera();
        const auto fast_index = build_index(scene.spheres, scene.cylinders, IndexChoice::fast);
        const auto literal_index = build_index(scene.spheres, scene.cylinders, IndexChoice::literal);
        fast_index->prepare_lights(light_positions(scene));
        // A whole tile of primary rays answered together, as taller images get them, against
        // each ray answered alone by the plain walks.
        const double pitch = 0.01 * (1 + (size > 1 ? data[size - 2] % 64 : 0));
        Ray tile[tile_rays];
        for (int i = 0; i < tile_rays; ++i) {
            tile[i].origin = camera.eye;
            tile[i].direction = (camera.forward + camera.right * (pitch * (i % 8 - 3.5))) +
                                camera.up * (pitch * (3.5 - i / 8));
        }
        Ray alone[tile_rays];
        std::copy(tile, tile + tile_rays, alone);
        Ray untraced[tile_rays];
        std::copy(tile, tile + tile_rays, untraced);
        fast_index->closest_hits(tile, tile_rays);
        for (int i = 0; i < tile_rays; ++i) {
            literal_index->closest_hit(alone[i]);
            FUZZ_CHECK(tile[i].hit == alone[i].hit);
            FUZZ_CHECK(std::memcmp(&tile[i].distance, &alone[i].distance, sizeof(double)) == 0);
        }
        // Rays from the tile's hits, each from its own point: its mirror ray, as the renderer
        // makes it, and a ray from the surface itself along a direction from the input (into
        // the primitive or out of it), answered together against each ray answered alone by the
        // plain walks.
        {
            Ray deeper[tile_rays];
            int m = 0;
            const std::uint8_t turn = size > 2 ? data[size - 3] : 0;
            for (int i = 0; i < tile_rays && m < tile_rays; ++i) {
                if (tile[i].hit == nullptr) continue;
                const SurfacePoint at = surface_point(tile[i]);
                const Vec3 n = at.normal;
                const Vec3 v = at.towards_origin;
                Ray &ray = deeper[m++];
                if ((i + turn) % 3 != 0) {
                    const Vec3 r = (n * 2.0) * dot(n, v) - v;
                    ray.direction = r;
                    ray.origin = at.point + r * 0.0001;
                } else {
                    ray.direction = Vec3{(turn & 1) ? 1.0 : -0.5, (turn & 2) ? 0.25 : -1.0, (turn & 4) ? 0.5 : 0.0} +
                                    n * (((turn >> 3) % 5) - 2.0);
                    ray.origin = at.point;
                }
                ray.depth = 1;
            }
            Ray plain[tile_rays];
            std::copy(deeper, deeper + m, plain);
            fast_index->closest_hits(deeper, m);
            for (int k = 0; k < m; ++k) {
                literal_index->closest_hit(plain[k]);
                FUZZ_CHECK(deeper[k].hit == plain[k].hit);
                FUZZ_CHECK(std::memcmp(&deeper[k].distance, &plain[k].distance, sizeof(double)) == 0);
            }
        }
        // The shadow rays of that tile's hits towards each light (the first few), from just off
        // each surface, asked together as the pixel loop asks them, against each ray's plain
        // answer (the signs of a product of zeros aside, as for the renderer).
        for (std::size_t which = 0; which < std::min<std::size_t>(scene.lights.size(), 4); ++which) {
            Ray shadow_rays[tile_rays];
            double distances[tile_rays];
            int m = 0;
            for (int i = 0; i < tile_rays; ++i) {
                if (tile[i].hit == nullptr) continue;
                const Vec3 point = tile[i].at(tile[i].distance);
                Vec3 l = scene.lights[which].position - point;
                const double d = std::sqrt(dot(l, l));
                l = l * (1.0 / d);
                shadow_rays[m].origin = point + l * 0.001;
                shadow_rays[m].direction = l;
                distances[m] = d;
                ++m;
            }
            // Asked without the light's number (the box walks) and with it (its light buffer).
            ShadowHint hint, light_hint;
            ShadowResult together[tile_rays], towards[tile_rays];
            fast_index->shadow_lights(shadow_rays, distances, m, hint, together);
            fast_index->light_shadows(which, shadow_rays, distances, m, light_hint, towards);
            for (int k = 0; k < m; ++k) {
                ShadowHint none;
                const ShadowResult plain = literal_index->shadow_light(shadow_rays[k], distances[k], none);
                const bool dark = !plain.blocked && plain.transmission.x == 0.0 && plain.transmission.y == 0.0 &&
                                  plain.transmission.z == 0.0;
                for (const ShadowResult &got : {together[k], towards[k]}) {
                    FUZZ_CHECK(got.blocked == plain.blocked);
                    if (dark) {
                        FUZZ_CHECK(got.transmission.x == 0.0 && got.transmission.y == 0.0 && got.transmission.z == 0.0);
                    } else {
                        FUZZ_CHECK(std::memcmp(&got.transmission, &plain.transmission, sizeof(Vec3)) == 0);
                    }
                }
            }
        }
        if (scene.lights.size() <= LitTile::max_lights) {
            TileLevels levels;
            make_tile_levels(levels, 1 + (size > 3 ? data[size - 4] % 128 : 0), scene.max_bounces);
            LitTile lit;
            lit.lights.resize(scene.lights.size());
            // The top bit of that byte picks the plain lighting code over AVX2; the byte before
            // it leaves 0 to 3 rays out of the tile, for points left over from groups of four.
            const bool plain_lighting = size > 3 && (data[size - 4] & 0x80) != 0;
            const int traced = tile_rays - (size > 4 ? data[size - 5] % 4 : 0);
            std::copy(untraced, untraced + traced, levels.levels[0].rays.data());
            levels.levels[0].count = traced;
            TraceContext by_levels{scene, *fast_index};
            const bool avx2_before = lighting_use_avx2(!plain_lighting);
            trace_tile(by_levels, levels, lit);
            lighting_use_avx2(avx2_before);
            TraceContext by_ray{scene, *literal_index};
            for (int i = 0; i < traced; ++i) {
                Ray ray = untraced[i];
                const Vec3 colour = trace(by_ray, ray);
                FUZZ_CHECK(same_colour(colour, levels.levels[0].colours[static_cast<std::size_t>(i)]));
            }
            FUZZ_CHECK(by_levels.rays == by_ray.rays && by_levels.shadow == by_ray.shadow);
            FUZZ_CHECK(by_levels.reflected == by_ray.reflected && by_levels.refracted == by_ray.refracted);
        }
        // The fast render hands on its final rows as a file's writer takes them: each prefix
        // handed on must already hold the literal render's bytes.
        std::vector<std::pair<int, std::string>> handed_on;
        RenderOptions writing = options;
        writing.on_rows = [&handed_on](const Image &image, int rows) {
            const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(image.width) * 3;
            handed_on.emplace_back(rows, std::string(reinterpret_cast<const char *>(image.pixels.get()), bytes));
        };
        const Image fast = render(scene, camera, *fast_index, writing);
        const Image literal = render(scene, camera, *literal_index, options);
        FUZZ_CHECK(fast.width == scene.width && fast.height == scene.height);
        FUZZ_CHECK(literal.byte_count() == fast.byte_count());
        FUZZ_CHECK(fast.byte_count() == 0 ||
                   std::memcmp(fast.pixels.get(), literal.pixels.get(), fast.byte_count()) == 0);
        if (fast.byte_count() > 0) {
            FUZZ_CHECK(!handed_on.empty() && handed_on.back().first == fast.height);
        }
        for (std::size_t k = 0; k < handed_on.size(); ++k) {
            FUZZ_CHECK(k == 0 || handed_on[k].first > handed_on[k - 1].first);
            const std::string &prefix = handed_on[k].second;
            FUZZ_CHECK(prefix.empty() || std::memcmp(prefix.data(), literal.pixels.get(), prefix.size()) == 0);
        }
    } catch (const Failure &) {
    }
    return 0;
}

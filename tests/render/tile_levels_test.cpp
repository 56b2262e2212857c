// A tile's rays traced level by level against each ray traced alone, recursively, through the
// plain walks: the same colour bits and the same rays counted, whatever room the levels have;
// and whole renders through the fast index against the plain walks' renders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "accel/fast_index.h"
#include "render/direct_illumination.h"
#include "render/tile_levels.h"
#include "render/trace_fixture.h"

using namespace trace_fixture;

namespace {
const double inf = std::numeric_limits<double>::infinity();

Material mirror(Vec3 colour, double coefficient) {
    Material m;
    m.diffuse = {0.3, 0.35, 0.4};
    m.diffuse_coefficient = 0.6;
    m.specular = colour;
    m.specular_coefficient = coefficient;
    m.specular_exponent = 12.0;
    return m;
}

Material glass(double index, Vec3 tint, double coefficient, double specular = 0.15) {
    Material m = mirror({0.9, 0.95, 1.0}, specular);
    m.diffuse = {0.1, 0.2, 0.15};
    m.diffuse_coefficient = 0.2;
    m.transmission = tint;
    m.transmission_coefficient = coefficient;
    m.refraction_index = index;
    return m;
}

// A sparse wall of 72 small spheres at depth z, diffuse, mirror and glass in turn (enough
// primitives for the fast index to build its box hierarchy).
void add_crowd(SceneText &s, double z) {
    for (int i = 0; i < 72; ++i) {
        const double x = (i % 12) * 0.8 - 4.4, y = (i / 12) * 0.9 - 2.2;
        const Material m = i % 3 == 0   ? Material{}
                           : i % 3 == 1 ? mirror({0.8, 0.7, 0.9}, 0.5)
                                        : glass(1.4, {0.7, 0.8, 0.9}, 0.6);
        s.add_sphere(sphere({x, y, z - (i % 5) * 0.3}, 0.22 + (i % 4) * 0.03, m));
    }
}

struct LevelScene {
    const char *name;
    SceneText text;
};

// The camera inside a shell that mirrors and lets light out (so transmitted rays leave it and
// miss), around glass that holds glass (total internal reflection inside both), a mirror and a
// glass cylinder.
SceneText glass_hall() {
    SceneText s;
    s.background = {0.2, 0.3, 0.4};
    s.add_light(light({0.5, 4.0, -3.0}, {0.0, -1.0, -0.5}, {0.9, 0.8, 0.7}, 1.0, 170.0));
    s.add_light(light({-4.0, 2.0, -12.0}, {1.0, -0.3, 1.0}, {0.5, 0.6, 0.7}));
    s.add_sphere(sphere({0.0, 0.0, -6.0}, 12.0, glass(1.0, {0.6, 0.7, 0.8}, 0.35, 0.55)));
    s.add_sphere(sphere({0.8, -0.3, -8.0}, 3.0, glass(1.5, {0.9, 0.8, 0.95}, 0.7, 0.2)));
    s.add_sphere(sphere({1.3, 0.2, -8.3}, 1.3, glass(1.33, {0.7, 0.9, 0.8}, 0.6, 0.3)));
    s.add_sphere(sphere({-3.2, 1.1, -7.0}, 1.4, mirror({0.9, 0.8, 0.7}, 0.8)));
    s.add_sphere(sphere({-1.0, -4.0, -9.0}, 2.0, mirror({0.5, 0.5, 0.5}, 0.3)));
    s.add_cylinder(cylinder('Y', "Y", {3.5, -3.0, -6.0}, 0.7, 5.0, glass(1.2, {0.8, 0.8, 0.6}, 0.5)));
    add_crowd(s, -14.0);
    return s;
}

// Mirrors and glass under an open sky: primary and deeper rays miss.
SceneText open_sky() {
    SceneText s;
    s.background = {0.6, 0.5, 0.25};
    s.add_light(light({2.0, 6.0, 0.0}, {0.0, -1.0, -0.8}, {1.0, 1.0, 1.0}, 2.0, 120.0));
    s.add_sphere(sphere({-1.5, 0.0, -6.0}, 1.0, mirror({0.7, 0.9, 0.8}, 0.7)));
    s.add_sphere(sphere({1.2, 0.3, -5.0}, 0.9, glass(1.5, {0.9, 0.9, 0.9}, 0.8)));
    s.add_sphere(sphere({0.3, -1.2, -7.0}, 1.1, glass(1.1, {0.8, 0.6, 0.9}, 0.5, 0.6)));
    s.add_sphere(sphere({0.0, -101.5, -6.0}, 100.0, mirror({0.4, 0.4, 0.4}, 0.1)));
    add_crowd(s, -11.0);
    return s;
}

// A mirror whose specular colour is infinite and a mirror lit by an infinite light: colours of
// infinities and NaNs (infinity times a zero), reflected in glass.
SceneText non_finite() {
    SceneText s = open_sky();
    s.add_sphere(sphere({-0.2, 1.3, -6.5}, 0.6, mirror({inf, 1.0, 0.5}, 0.5)));
    s.add_light(light({-3.0, 3.0, -4.0}, {0.5, -1.0, -0.5}, {inf, 0.5, 0.0}));
    return s;
}

// More lights than a tile's lighting record holds: each pixel is traced alone, recursively.
SceneText many_lights() {
    SceneText s = glass_hall();
    while (s.light_count <= LitTile::max_lights) {
        const double a = s.light_count * 0.7;
        s.add_light(light({4.0 * std::cos(a), 3.0, -6.0 + 4.0 * std::sin(a)}, {0.0, -1.0, 0.0}, {0.05, 0.06, 0.04}));
    }
    return s;
}

// Narrow cones whose edges cross the crowd and the mirrors, one of exponent 1 and one of 0, and
// a light among the spheres, which most points face away from: neighbouring points mix lights
// behind the surface, outside the cone and lit.
SceneText cone_edges() {
    SceneText s = open_sky();
    s.add_light(light({0.0, 0.0, 2.0}, {0.05, -0.1, -1.0}, {0.7, 0.6, 0.5}, 1.0, 22.0));
    s.add_light(light({-6.0, 1.0, -9.0}, {1.0, -0.2, -0.3}, {0.4, 0.5, 0.6}, 0.0, 35.0));
    s.add_light(light({0.4, 0.1, -10.6}, {0.0, 0.0, -1.0}, {0.5, 0.5, 0.5}, 3.0, 200.0));
    return s;
}

std::vector<LevelScene> level_scenes() {
    return {{"glass hall", glass_hall()},
            {"open sky", open_sky()},
            {"non-finite", non_finite()},
            {"cone edges", cone_edges()}};
}

// The same bits in each channel, or a NaN in both: which NaN a sum of two NaNs gives depends on
// the order the compiler puts their operands in, and every NaN is stored alike in every image.
bool same_channel(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }
bool same_colour(Vec3 a, Vec3 b) { return same_channel(a.x, b.x) && same_channel(a.y, b.y) && same_channel(a.z, b.z); }

struct Counts {
    std::uint64_t rays = 0, reflected = 0, refracted = 0, shadow = 0;
    bool operator==(const Counts &o) const {
        return rays == o.rays && reflected == o.reflected && refracted == o.refracted && shadow == o.shadow;
    }
};
Counts counts_of(const TraceContext &c) { return {c.rays, c.reflected, c.refracted, c.shadow}; }

// A grid of unit directions from the origin across the view, tile by tile.
std::vector<Ray> view_rays(int width, int height) {
    std::vector<Ray> rays;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Ray ray;
            ray.direction = {(x + 0.5) / width * 1.4 - 0.7, 0.55 - (y + 0.5) / height * 1.1, -1.0};
            scale_to_unit(ray.direction);
            rays.push_back(ray);
        }
    }
    return rays;
}

TEST(TileLevels, EveryRayGetsTheColourAndCountsOfTracingItAlone) {
    const int capacities[] = {1, 7, 300};  // deeper levels that overflow at once, soon, or never
    const std::vector<Ray> rays = view_rays(24, 16);
    int recursed = 0;  // cases where a level overflowed or a ray lay below the deepest level
    for (const LevelScene &level_scene : level_scenes()) {
        for (long long bounces : {0, 1, 2, 5, 12}) {
            SceneText text = level_scene.text;
            text.max_bounces = bounces;
            const auto scene = read(text.text());
            ASSERT_LE(scene->lights.size(), std::size_t{LitTile::max_lights});
            const auto literal = index_for(*scene, IndexChoice::literal);
            const std::unique_ptr<RayIndex> indexes[] = {build_fast_index(scene->spheres, scene->cylinders),
                                                         index_for(*scene, IndexChoice::literal)};
            // Each ray alone, the plain walks answering.
            std::vector<Vec3> expected;
            TraceContext alone{*scene, *literal};
            for (Ray ray : rays) expected.push_back(trace(alone, ray));
            for (const auto &index : indexes) {
                for (int capacity : capacities) {
                    // Shadow rays found four points at a time with AVX2 where the processor has it,
                    // and by the plain code.
                    for (const bool avx2 : {true, false}) {
                        const bool before = lighting_use_avx2(avx2);
                        SCOPED_TRACE(std::string(level_scene.name) + ", bounces " + std::to_string(bounces) +
                                     (index == indexes[0] ? ", fast" : ", literal") + ", capacity " +
                                     std::to_string(capacity) + (avx2 ? ", avx2" : ", plain"));
                        TileLevels levels;
                        make_tile_levels(levels, capacity, static_cast<int>(bounces));
                        LitTile lit;
                        lit.lights.resize(scene->lights.size());
                        TraceContext context{*scene, *index};
                        // Tiles of 64 rays, then of 37, 1, 23 and 3: every count of points left over
                        // from groups of four.
                        const int sizes[] = {64, 64, 64, 64, 64, 37, 1, 23, 3};
                        std::size_t start = 0;
                        int deepest_count = 0;
                        for (int size : sizes) {
                            TileLevels::Level &top = levels.levels[0];
                            for (int j = 0; j < size; ++j) top.rays[static_cast<std::size_t>(j)] = rays[start + j];
                            top.count = size;
                            trace_tile(context, levels, lit);
                            for (int j = 0; j < size; ++j) {
                                const Vec3 got = top.colours[static_cast<std::size_t>(j)];
                                const Vec3 want = expected[start + static_cast<std::size_t>(j)];
                                EXPECT_TRUE(same_colour(got, want))
                                    << "ray " << start + j << ": " << vec(got) << " against " << vec(want);
                            }
                            start += static_cast<std::size_t>(size);
                            deepest_count += levels.levels[TileLevels::deepest].count;
                            for (int k = 1; k <= TileLevels::deepest; ++k) {
                                recursed += levels.levels[k].count == levels.levels[k].capacity;
                            }
                        }
                        ASSERT_EQ(start, rays.size());
                        EXPECT_TRUE(counts_of(context) == counts_of(alone));
                        if (bounces >= TileLevels::deepest && capacity > 256) {
                            EXPECT_GT(deepest_count, 0);
                        }
                        lighting_use_avx2(before);
                    }
                }
            }
        }
    }
    EXPECT_GT(recursed, 50);
}

// The pixel loop traces tiles level by level where the index answers shadow rays together: the
// plain walks' bytes and ray counts on one thread and more, with partial tiles at the edges (an
// image shorter than a band has shorter bands, whose deeper rays are traced recursively).
TEST(TileLevels, RendersGiveThePlainWalksBytesAndCounts) {
    struct Size {
        int width, height;
    };
    std::vector<LevelScene> scenes = level_scenes();
    scenes.push_back({"many lights", many_lights()});
    for (const LevelScene &level_scene : scenes) {
        for (long long bounces : {0, 1, 2, 5}) {
            // 37 x 6: bands of 4 rows, whose tiles trace their deeper rays recursively.
            for (const Size size : {Size{64, 64}, Size{37, 70}, Size{37, 6}}) {
                SCOPED_TRACE(std::string(level_scene.name) + ", bounces " + std::to_string(bounces) + ", " +
                             std::to_string(size.width) + "x" + std::to_string(size.height));
                SceneText text = level_scene.text;
                text.max_bounces = bounces;
                text.width = size.width;
                text.height = size.height;
                const auto scene = read(text.text());
                const auto fast = build_fast_index(scene->spheres, scene->cylinders);
                ASSERT_TRUE(fast->shadow_lights_together());  // so tiles are traced level by level
                RenderOptions options;
                options.threads = 1;
                RayCounts want;
                const Image plain = render(*scene, default_camera(), *index_for(*scene, IndexChoice::literal), options,
                                           &want);
                const std::string plain_bytes(reinterpret_cast<const char *>(plain.pixels.get()), plain.byte_count());
                for (int threads : {1, 2, 0}) {  // 0: as many as the machine has
                    SCOPED_TRACE("threads " + std::to_string(threads));
                    options.threads = threads;
                    RayCounts got;
                    const Image image = render(*scene, default_camera(), *fast, options, &got);
                    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count()) ==
                                plain_bytes);
                    EXPECT_EQ(got.primary, want.primary);
                    EXPECT_EQ(got.reflected, want.reflected);
                    EXPECT_EQ(got.refracted, want.refracted);
                    EXPECT_EQ(got.shadow, want.shadow);
                }
            }
        }
    }
}
}  // namespace

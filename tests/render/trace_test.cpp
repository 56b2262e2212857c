// The recursive tracer: nearest hits, misses, mirror and transmitted rays, depth limits, and
// whole small images of spheres and cylinders.
#include "render/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accel/full_scan.h"
#include "accel/octree.h"
#include "cli/program.h"
#include "geometry/vec3_print.h"
#include "render/trace_fixture.h"

using namespace trace_fixture;

namespace {
Material mirror() {
    Material m;
    m.diffuse_coefficient = 0.0;
    m.specular = {1, 1, 1};
    m.specular_coefficient = 1.0;
    return m;
}

Material glass() {
    Material m;
    m.diffuse_coefficient = 0.0;
    m.transmission = {1, 1, 1};
    m.transmission_coefficient = 1.0;
    m.refraction_index = 1.5;
    return m;
}

std::string ppm(int width, int height, const std::string &pixels) {
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + pixels;
}

// Joined to a scene's full scan, it sees every ray the tracer casts and is never hit.
struct RayRecorder final : Primitive {
    mutable std::vector<Ray> rays;
    Vec3 normal_at(Vec3) const override { return {0, 0, 1}; }
    double intersect(const Ray &ray) const override {
        rays.push_back(ray);
        return 0.0;
    }
    Box bounding_box() const override { return {}; }
};

// The ray record as trace leaves it after a hit: hit and distance set.
Ray hitting(const Scene &scene, Vec3 origin, Vec3 direction, int depth = 0) {
    Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.depth = depth;
    ray.hit = &scene.spheres[0];
    ray.distance = ray.hit->intersect(ray);
    return ray;
}

double length(Vec3 v) { return std::sqrt(dot(v, v)); }
Vec3 unit(Vec3 v) { return v * (1.0 / length(v)); }
double sine_to(Vec3 direction, Vec3 normal) { return length(cross(unit(direction), normal)); }
}  // namespace

TEST(Trace, MissesShowTheBackgroundOnlyToPrimaryRays) {
    // The centre pixel of a 3 x 3 picture hits a mirror sphere; the others miss it. The mirror
    // rays leave the scene, which gives black, not the background.
    SceneText text;
    text.width = 3;
    text.height = 3;
    text.field_of_view = 90;
    text.background = {0.2, 0.4, 0.6};
    text.max_bounces = 3;
    text.add_sphere(sphere({0, 0, -3}, 1.0, mirror()));
    const std::string sky = "\x33\x66\x99";
    const std::string black(3, '\0');
    const std::string expected = sky + sky + sky + sky + black + sky + sky + sky + sky;
    EXPECT_EQ(pixel_bytes(*read(text.text())), expected);
    // MAX_BOUNCES at its largest: the mirror rays still leave at once, so the same picture.
    text.max_bounces = 2147483647;
    EXPECT_EQ(pixel_bytes(*read(text.text())), expected);
}

TEST(Trace, SecondaryRaysOnlyWhileTheDepthIsBelowMaxBounces) {
    // Inside a mirror sphere with no lights every ray hits the sphere and spawns one mirror ray
    // while its depth allows: max_bounces + 1 rays, and only the primary one when it is 0 or
    // negative.
    struct Row {
        long long max_bounces;
        std::uint64_t rays;
    };
    const Row rows[] = {{-2147483647LL - 1, 1}, {-1, 1}, {0, 1}, {1, 2}, {2, 3}, {10, 11}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.max_bounces);
        SceneText text;
        text.max_bounces = row.max_bounces;
        text.add_sphere(sphere({0, 0, 0}, 1.0, mirror()));
        auto scene = read(text.text());
        EXPECT_EQ(trace_ray(*scene, {0, 0, 0}, {0, 0, -1}).rays, row.rays);
        // A plain diffuse material makes no secondary rays at any depth.
        text.spheres = sphere({0, 0, 0}, 1.0);
        EXPECT_EQ(trace_ray(*read(text.text()), {0, 0, 0}, {0, 0, -1}).rays, 1u);
    }
}

TEST(Trace, NearestHitResetsTheRayRecordAndFirstTestedWinsTies) {
    SceneText text;
    text.add_sphere(sphere({0, 0, -5}, 1.0, glass()));
    text.add_sphere(sphere({0, 0, -5}, 1.0, mirror()));  // the same shape: every hit ties
    text.add_sphere(sphere({0, 0, -10}, 1.0));
    auto scene = read(text.text());
    const std::vector<const Primitive *> primitives = primitive_list(scene->spheres, scene->cylinders);
    const OctreeIndex octree(primitives);
    const FullScan full_scan(primitives);
    for (const RayIndex *index : {static_cast<const RayIndex *>(&octree), static_cast<const RayIndex *>(&full_scan)}) {
        SCOPED_TRACE(index == &octree ? "octree" : "full scan");
        TraceContext context{*scene, *index};
        Ray ray;
        ray.origin = {0, 0, 0};
        ray.direction = {0, 0, -1};
        ray.hit = &scene->spheres[2];  // stale values from an earlier use of the record
        ray.distance = 0.5;
        trace(context, ray);
        EXPECT_EQ(ray.hit, &scene->spheres[0]);
        EXPECT_EQ(ray.distance, 4.0);
        ray.direction = {0, 1, 0};
        trace(context, ray);
        EXPECT_EQ(ray.hit, nullptr);
        EXPECT_EQ(ray.distance, 0.0);
    }
}

TEST(Trace, RayDownAnUnboundedTubesAxisDoesNotHitIt) {
    // Its side gives no number for such a ray, which is no hit however it compares. The scan
    // meets the tubes before anything else is hit, and the second tube is hit on its side.
    SceneText text;
    text.background = {0.25, 0.5, 0.75};
    text.add_cylinder(cylinder('Z', "N", {0, 0, 0}, 1.0, -1.0));
    auto scene = read(text.text());
    ASSERT_TRUE(scene->has_unbounded);
    const Traced alone = trace_ray(*scene, {0, 0, 0}, {0, 0, -1});
    EXPECT_EQ(alone.hit, nullptr);
    EXPECT_EQ(alone.colour, (Vec3{0.25, 0.5, 0.75}));

    text.add_cylinder(cylinder('X', "N", {0, 0, -5}, 1.0, -1.0));
    scene = read(text.text());
    const Traced crossed = trace_ray(*scene, {0, 0, 0}, {0, 0, -1});
    EXPECT_EQ(crossed.hit, &scene->cylinders[1]);
    EXPECT_EQ(crossed.distance, 4.0);
}

TEST(Trace, MirrorRayKeepsTheAngleAndTheLength) {
    SceneText text;
    text.max_bounces = 5;
    text.add_sphere(sphere({0, 0, 0}, 1.0, mirror()));
    auto scene = read(text.text());
    RayRecorder recorder;
    FullScan index(primitive_list(scene->spheres, scene->cylinders));
    index.primitives.push_back(&recorder);
    TraceContext context{*scene, index};
    // A direction of length 2, meeting the sphere at (0.6, 0, 0.8) from outside.
    const Ray ray = hitting(*scene, {0.6, 0, 5}, {0, 0, -2}, 3);
    trace_reflection(context, ray, surface_point(ray));
    ASSERT_FALSE(recorder.rays.empty());
    const Ray &mirrored = recorder.rays[0];
    const Vec3 point{0.6, 0, 0.8};
    const Vec3 normal = point;  // outward, and facing the incoming ray
    EXPECT_NEAR(length(mirrored.direction), 2.0, 1e-12);
    EXPECT_NEAR(dot(unit(mirrored.direction), normal), 0.8, 1e-12);  // same angle as incoming
    EXPECT_NEAR(mirrored.direction.y, 0.0, 1e-15);                    // in the plane of incidence
    const Vec3 offset = mirrored.origin - point;
    EXPECT_NEAR(length(offset), 0.0001 * 2.0, 1e-12);  // moved off along the new direction
    EXPECT_NEAR(dot(unit(offset), unit(mirrored.direction)), 1.0, 1e-9);
    EXPECT_EQ(mirrored.depth, 4);
}

TEST(Trace, TransmittedRayBendsByTheIndexRatioOrIsBlack) {
    SceneText text;
    text.max_bounces = 5;
    text.add_sphere(sphere({0, 0, 0}, 1.0, glass()));
    auto scene = read(text.text());
    RayRecorder recorder;
    FullScan index(primitive_list(scene->spheres, scene->cylinders));
    index.primitives.push_back(&recorder);
    struct Row {
        const char *name;
        Vec3 origin;
        double sine_in;
        double sine_out;  // negative: total internal reflection
        bool leaving;
    };
    const Row rows[] = {
        {"entering: eta = 1 / 1.5", {0.6, 0, 5}, 0.6, 0.4, false},
        {"leaving: eta = 1.5", {0.2, 0, 0}, 0.2, 0.3, true},
        {"head on: straight through", {0, 0, 5}, 0.0, 0.0, false},
        {"beyond the critical angle: black", {0.9, 0, 0}, 0.9, -1.0, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        recorder.rays.clear();
        TraceContext context{*scene, index};
        const Ray ray = hitting(*scene, row.origin, {0, 0, -1}, 2);
        const Vec3 outward = ray.origin + ray.direction * ray.distance;
        ASSERT_NEAR(sine_to(ray.direction, outward), row.sine_in, 1e-12);
        const Vec3 colour = trace_refraction(context, ray, surface_point(ray));
        if (row.sine_out < 0) {
            EXPECT_EQ(colour, (Vec3{0, 0, 0}));
            EXPECT_TRUE(recorder.rays.empty());  // no ray at all, not even a mirror ray instead
            EXPECT_EQ(context.rays, 0u);
            EXPECT_EQ(context.refracted, 0u);  // nor counted as a transmitted ray
            continue;
        }
        EXPECT_GE(context.refracted, 1u);  // this one, and those its own hits cast in turn
        ASSERT_FALSE(recorder.rays.empty());
        const Ray &transmitted = recorder.rays[0];
        EXPECT_NEAR(sine_to(transmitted.direction, outward), row.sine_out, 1e-12);
        EXPECT_EQ(dot(transmitted.direction, outward) > 0, row.leaving);
        EXPECT_EQ(transmitted.depth, 3);
    }
}

TEST(Trace, ReflectionAndRefractionAreWeightedByTheirColoursAndCoefficients) {
    // Head on through a see-through mirror disc at z = -2 (a capped cylinder of length 0, index
    // 1, so the transmitted ray goes straight on): behind it a wall lit white, in front of it a
    // wall lit (0.5, 0.25, 1), each by a spot light that reaches only its own wall. The disc
    // itself gets no direct light.
    Material both;
    both.diffuse_coefficient = 0.0;
    both.specular = {0.5, 1, 0};
    both.specular_coefficient = 0.5;
    both.transmission = {0, 1, 0.5};
    both.transmission_coefficient = 0.25;
    both.refraction_index = 1.0;
    SceneText text;
    text.max_bounces = 1;
    text.add_light(light({0, 0, -5}, {0, 0, -1}, {1, 1, 1}, 0.0, 60.0));
    text.add_light(light({0, 0, 5}, {0, 0, 1}, {0.5, 0.25, 1}, 0.0, 60.0));
    text.add_sphere(sphere({0, 0, -1000}, 990.0));  // its face at z = -10
    text.add_sphere(sphere({0, 0, 1000}, 990.0));   // its face at z = 10
    text.add_cylinder(cylinder('Z', "Y", {0, 0, -2}, 5.0, 0.0, both));
    auto scene = read(text.text());
    const Traced traced = trace_ray(*scene, {0, 0, 0}, {0, 0, -1});
    ASSERT_EQ(traced.hit, &scene->cylinders[0]);
    // Reflected (0.5, 0.25, 1) * (0.5, 1, 0) * 0.5 plus transmitted (1, 1, 1) * (0, 1, 0.5) * 0.25.
    EXPECT_NEAR(traced.colour.x, 0.125, 1e-12);
    EXPECT_NEAR(traced.colour.y, 0.375, 1e-12);
    EXPECT_NEAR(traced.colour.z, 0.125, 1e-12);
    // One level only: with max_bounces 1 the walls' own hits add nothing further.
    EXPECT_EQ(traced.rays, 5u);  // primary, mirror, transmitted, one shadow ray on each wall
}

TEST(CylinderScenes, UnboundedCylindersRenderThroughTheFullScanBoundedOnesThroughTheOctree) {
    const test_support::TempDir folder;
    Material green;
    green.diffuse = {0.2, 0.9, 0.3};
    Material blue = green;
    blue.diffuse = {0.2, 0.3, 0.9};
    SceneText bounded;
    bounded.width = 12;
    bounded.height = 8;
    bounded.background = {0.1, 0.1, 0.2};
    bounded.add_light(light({0, 5, 2}, {0, -1, -1}, {1, 1, 1}));
    bounded.add_sphere(sphere({0, -1001, -6}, 1000.0));
    bounded.add_cylinder(cylinder('Y', "Y", {-1.5, -1, -6}, 0.5, 2.0, green));
    bounded.add_cylinder(cylinder('X', "N", {-0.5, 0, -5}, 0.3, 1.5, blue));
    bounded.add_cylinder(cylinder('Z', "Y", {1.5, -0.5, -8}, 0.4, 3.0, green));
    SceneText unbounded = bounded;
    unbounded.add_cylinder(cylinder('Y', "N", {0.5, 0, -9}, 0.3, -1.0, blue));

    struct Row {
        const char *name;
        SceneText text;
        bool octree;
    };
    const Row rows[] = {{"bounded only", bounded, true}, {"with an unbounded one", unbounded, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto scene = read(row.text.text());
        // The literal build is the octree, whose queries recurse, or the full scan.
        ASSERT_EQ(index_for(*scene, IndexChoice::literal)->depth() > 0, row.octree);
        EXPECT_EQ(scene->has_unbounded, !row.octree);
        const std::string pixels = pixel_bytes(*scene);
        // Every cylinder shows: the picture differs from the scene without it.
        for (std::size_t drop = 0; drop < static_cast<std::size_t>(row.text.cylinder_count); ++drop) {
            SceneText fewer = row.text;
            fewer.cylinder_count = 0;
            fewer.cylinders.clear();
            auto again = read(row.text.text());
            for (std::size_t i = 0; i < static_cast<std::size_t>(row.text.cylinder_count); ++i) {
                if (i == drop) continue;
                const Cylinder &kept = again->cylinders[i];
                const char axis = "XYZ"[kept.axis];
                fewer.add_cylinder(cylinder(axis, kept.caps ? "Y" : "N", kept.base_center, kept.radius,
                                            kept.length, i % 2 ? blue : green));
            }
            EXPECT_NE(pixel_bytes(*read(fewer.text())), pixels) << "cylinder " << drop;
        }
        if (row.octree) {
            // The octree and the full scan find the same hits: the same bytes.
            EXPECT_EQ(pixel_bytes_with(*scene, FullScan(primitive_list(scene->spheres, scene->cylinders))), pixels);
        }
        // And the program writes exactly that picture.
        test_support::write_file(folder / "scene.rt3", row.text.text());
        const auto result = test_support::run_program({"scene.rt3", "out.ppm"}, folder.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(test_support::read_file(folder / "out.ppm"), ppm(12, 8, pixels));
    }
}

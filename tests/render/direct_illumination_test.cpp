// Spot lights, their cones and coloured shadows, through the octree and through the full scan.
#include "render/direct_illumination.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "accel/full_scan.h"
#include "geometry/vec3_print.h"
#include "render/trace_fixture.h"

using namespace trace_fixture;

namespace {
// The top of a white sphere of radius 1 under (0, 1, 0): a ray along -z from (0, 0, 5) grazes
// it at exactly (0, 0, 0), where the normal is exactly (0, 1, 0). Only diffuse light, so a
// light straight above gives the light's colour times its transmission.
SceneText floor_scene() {
    SceneText scene;
    scene.add_sphere(sphere({0, -1, 0}, 1.0));
    return scene;
}
const Vec3 grazing_origin{0, 0, 5};
const Vec3 grazing_direction{0, 0, -1};
const Vec3 white{1, 1, 1};
const Vec3 down{0, -1, 0};

Material see_through(Vec3 colour, double coefficient) {
    Material m;
    m.diffuse = {0, 0, 0};
    m.transmission = colour;
    m.transmission_coefficient = coefficient;
    return m;
}

// Lights the grazing point once through the octree and once through the full scan; both must
// agree exactly in these scenes.
Vec3 lit(const Scene &scene) {
    const Vec3 by_tree = trace_ray(scene, grazing_origin, grazing_direction).colour;
    const FullScan full_scan(primitive_list(scene.spheres, scene.cylinders));
    const Vec3 by_scan = trace_ray_with(scene, full_scan, grazing_origin, grazing_direction).colour;
    EXPECT_EQ(by_tree, by_scan);
    return by_tree;
}
}  // namespace

TEST(DirectIllumination, ShadowsAreTintedByWhatLiesBeforeTheLight) {
    const Material red_half = see_through({1, 0, 0}, 0.5);
    struct Row {
        const char *name;
        SceneText scene;
        Vec3 expected;
    };
    const Row rows[] = {
        {"unobstructed", floor_scene().add_light(light({0, 8, 0}, down, white)), {1, 1, 1}},
        {"one half see-through red sphere",
         floor_scene().add_light(light({0, 8, 0}, down, white)).add_sphere(sphere({0, 3, 0}, 0.5, red_half)),
         {0.5, 0, 0}},
        {"two in a row",
         floor_scene()
             .add_light(light({0, 8, 0}, down, white))
             .add_sphere(sphere({0, 3, 0}, 0.5, red_half))
             .add_sphere(sphere({0, 5, 0}, 0.5, red_half)),
         {0.25, 0, 0}},
        {"the second beyond the light",
         floor_scene()
             .add_light(light({0, 4, 0}, down, white))
             .add_sphere(sphere({0, 3, 0}, 0.5, red_half))
             .add_sphere(sphere({0, 5, 0}, 0.5, red_half)),
         {0.5, 0, 0}},
        {"opaque occluder", floor_scene().add_light(light({0, 8, 0}, down, white)).add_sphere(sphere({0, 3, 0}, 0.5)),
         {0, 0, 0}},
        {"the intensity does not fall off with distance",
         floor_scene().add_light(light({0, 800, 0}, down, {0.25, 0.5, 1})), {0.25, 0.5, 1}},
        {"no lights: black", floor_scene(), {0, 0, 0}},
        {"light below the surface adds nothing", floor_scene().add_light(light({3, -0.5, 0}, {-1, 0, 0}, white)),
         {0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto scene = read(row.scene.text());
        EXPECT_EQ(lit(*scene), row.expected);
    }
}

TEST(DirectIllumination, OpaqueOccluderRemovesBothTermsOfItsLightOnly) {
    // The light from (0, 8, -8) adds a highlight towards the viewer at +z; the one overhead does
    // not. An opaque sphere on the first light's path leaves exactly the second light's colour.
    Material shiny;
    shiny.diffuse_coefficient = 0.5;
    shiny.specular = {1, 1, 1};
    shiny.specular_coefficient = 0.5;
    shiny.specular_exponent = 2.0;
    SceneText both;
    both.add_sphere(sphere({0, -1, 0}, 1.0, shiny));
    SceneText overhead_only = both;
    both.add_light(light({0, 8, -8}, {0, -1, 1}, {0.5, 0.25, 1}));
    const std::string overhead = light({0, 8, 0}, down, {0.25, 0.5, 0.75});
    both.add_light(overhead);
    overhead_only.add_light(overhead);
    SceneText both_blocked = both;
    both_blocked.add_sphere(sphere({0, 4, -4}, 0.5));

    auto lit_by_both = read(both.text());
    auto blocked = read(both_blocked.text());
    auto only = read(overhead_only.text());
    const Vec3 expected = lit(*only);
    EXPECT_EQ(lit(*blocked), expected);
    const Vec3 unblocked = lit(*lit_by_both);
    // Diffuse 0.5 * 0.5 * cos 45 and a highlight of 0.5 * 0.5 * cos^2 45, per channel of 0.5.
    EXPECT_GT(unblocked.x, expected.x + 0.2);
}

TEST(DirectIllumination, SpotConeEdgeAndExponent) {
    // Direction (0.6, -0.8, 0): at the grazing point the light lies at s = 0.8 in its cone.
    const Vec3 slanted{0.6, -0.8, 0};
    struct Row {
        const char *name;
        Vec3 direction;
        double exponent;
        double cos_half_cutoff;  // NaN: the edge itself, s
        Vec3 expected;
    };
    const double edge = std::nan("");
    const Row rows[] = {
        {"exactly on the edge contributes", slanted, 0.0, edge, {1, 1, 1}},
        {"just outside does not", slanted, 0.0, std::nextafter(0.8, 1.0), {0, 0, 0}},
        {"exponent 1 weighs by s", slanted, 1.0, 0.5, {0.8, 0.8, 0.8}},
        // The cone is wider than a half-space and the light points away: s < 0 becomes 0.
        {"behind a wide cone, exponent 0: full light", {0.6, 0.8, 0}, 0.0, -0.9, {1, 1, 1}},
        {"behind a wide cone, exponent 2: nothing", {0.6, 0.8, 0}, 2.0, -0.9, {0, 0, 0}},
        {"behind, beyond even a wide cone", {0.6, 0.8, 0}, 0.0, -0.5, {0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto scene = read(floor_scene().add_light(light({0, 8, 0}, row.direction, white, row.exponent)).text());
        Light &spot = scene->lights[0];
        // The light lies straight above, so s is minus the y of its normalised direction.
        spot.cos_half_cutoff = std::isnan(row.cos_half_cutoff) ? -spot.direction.y : row.cos_half_cutoff;
        ASSERT_EQ(-spot.direction.y, row.direction.y < 0 ? 0.8 : -0.8);
        const Vec3 colour = lit(*scene);
        EXPECT_EQ(colour, row.expected);
    }
}

TEST(DirectIllumination, CylindersCastShadowsAlongEachAxis) {
    struct Row {
        const char *name;
        std::string cylinder;
        Vec3 expected;
        bool down_the_axis = false;
    };
    const Row rows[] = {
        {"capped X across the path", cylinder('X', "Y", {-1, 4, 0}, 0.5, 2.0), {0, 0, 0}},
        {"capped Y: its caps are in the way", cylinder('Y', "Y", {0, 3, 0}, 0.5, 2.0), {0, 0, 0}},
        {"open Y: the light passes down the tube", cylinder('Y', "N", {0, 3, 0}, 0.5, 2.0), {1, 1, 1}},
        {"open Z across the path", cylinder('Z', "N", {0, 4, -1}, 0.5, 2.0), {0, 0, 0}},
        {"capped Z beside the path", cylinder('Z', "Y", {2, 4, -1}, 0.5, 2.0), {1, 1, 1}},
        {"unbounded X across the path", cylinder('X', "N", {0, 4, 0}, 0.5, -1.0), {0, 0, 0}},
        // Inside an unbounded tube along the shadow ray: the side gives no number, so no shadow.
        // (The grazing ray would meet this tube: the floor is reached down its axis instead.)
        {"unbounded Y around the path", cylinder('Y', "N", {0, 0, 0}, 2.0, -1.0), {1, 1, 1}, true},
        {"half see-through red", cylinder('X', "Y", {-1, 4, 0}, 0.5, 2.0, see_through({1, 0, 0}, 0.5)), {0.5, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SceneText text = floor_scene();
        text.add_light(light({0, 8, 0}, down, white)).add_cylinder(row.cylinder);
        auto scene = read(text.text());
        if (scene->has_unbounded) {
            EXPECT_EQ(index_for(*scene, IndexChoice::literal)->depth(), 0);  // the full scan serves these
            const Traced traced = row.down_the_axis ? trace_ray(*scene, {0, 7, 0}, {0, -1, 0})
                                                    : trace_ray(*scene, grazing_origin, grazing_direction);
            EXPECT_EQ(traced.hit, &scene->spheres[0]);
            EXPECT_EQ(traced.colour, row.expected);
        } else {
            EXPECT_EQ(lit(*scene), row.expected);
        }
    }
}

namespace {
// Every light's terms computed in full, in the order the renderer adds them, whatever their
// factors: the straightforward loop the renderer's shortcuts must match bit for bit.
Vec3 every_term(const Scene &scene, const RayIndex &index, const Ray &ray, const SurfacePoint &at) {
    const Primitive &surface = *ray.hit;
    const Vec3 n = at.normal;
    const Vec3 v = at.towards_origin;
    Vec3 colour{0.0, 0.0, 0.0};
    for (const Light &light : scene.lights) {
        Vec3 l = light.position - at.point;
        if (dot(n, l) < 0.0) continue;
        const double d = std::sqrt(dot(l, l));
        l = l * (1.0 / d);
        double s = -dot(l, light.direction);
        if (s < light.cos_half_cutoff) continue;
        if (s < 0.0) s = 0.0;
        Vec3 intensity = light.intensity * std::pow(s, light.exponent);
        Ray shadow_ray;
        shadow_ray.origin = at.point + l * 0.001;
        shadow_ray.direction = l;
        const ShadowResult shadow = index.shadow_transmission(shadow_ray, d);
        if (shadow.blocked) continue;
        intensity = intensity * shadow.transmission;
        const double nl = dot(n, l);
        if (nl < 0.0) continue;
        colour += (surface.diffuse_color * intensity) * (surface.diffuse_coefficient * nl);
        const Vec3 r = l - (l - n * nl) * 2.0;
        const double rv = dot(r, v);
        if (rv < 0.0) continue;
        colour += (surface.specular_color * intensity) *
                  (surface.specular_coefficient * std::pow(rv, surface.specular_exponent));
    }
    return colour;
}

// Bit for bit, except that any NaN matches any other: which NaN comes out of an operation on two
// of them depends on the compiler's order of operands, and every NaN is stored alike.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }
bool same_value(Vec3 a, Vec3 b) { return same_value(a.x, b.x) && same_value(a.y, b.y) && same_value(a.z, b.z); }
bool all_zero(Vec3 v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }
}  // namespace

TEST(DirectIllumination, TermsLeftOutChangeNoBitOfTheFullSum) {
    // A lit sphere under five lights: one overhead, two oblique (one behind two occluders), one
    // inside a sphere of its own, one below the surface. Each draw gives the lights, the
    // occluders and the lit surface values from tables that mix the ordinary with zeros of both
    // signs, factors whose products underflow, infinities and NaNs; the view varies in angle and
    // in length, so that R . V falls on both sides of 1.
    SceneText text;
    text.add_sphere(sphere({0, -1, 0}, 1.0));
    text.add_sphere(sphere({0, 4, 0}, 0.5)).add_sphere(sphere({4, 3, 0}, 0.5));
    text.add_sphere(sphere({0, 3, -4}, 0.5)).add_sphere(sphere({0, 4.5, -6}, 0.5));
    text.add_sphere(sphere({-3, 4, 0}, 1.0));
    text.add_light(light({0, 8, 0}, down, white)).add_light(light({8, 6, 0}, down, white));
    text.add_light(light({0, 6, -8}, down, white)).add_light(light({-3, 4, 0}, down, white));
    text.add_light(light({0, -5, 0}, down, white));
    auto scene = read(text.text());
    ASSERT_EQ(scene->spheres.size(), 6u);
    ASSERT_EQ(scene->lights.size(), 5u);

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double channels[] = {0.0, -0.0, 0.5, 1.0, 0.36, 1e-200, -1.0, 2.0, 1e308, inf, -inf, nan};
    const double coefficients[] = {0.0, -0.0, 0.6, 1.0, 1e-170, 1e308, inf, nan};
    const double exponents[] = {0.0, 1.0, 2.5, 8.0, 32.0, -1.0, -0.5, 1e300, inf, nan};
    const double cones[] = {-1.0, 0.5, 0.0, 0.99, nan};
    const Vec3 directions[] = {down, {0.6, -0.8, 0}, {0, 1, 0}, {-0.8, -0.6, 0}, {0, 0, 0}};
    struct View {
        Vec3 origin;
        Vec3 direction;
    };
    const View views[] = {{{0, 2, 0}, {0, -1, 0}}, {{0, 0, 5}, {0, 0, -1}}, {{2, 1.5, 2}, {-0.6, -0.5, -0.6}}};
    const double lengths[] = {1.0, 3.0, 1e-3};

    std::mt19937 random(20261222);
    const auto pick = [&random](const auto &table) {
        return table[std::uniform_int_distribution<std::size_t>(0, std::size(table) - 1)(random)];
    };
    // Mostly ordinary values, so that the dark and the lit cases both come up often.
    const auto usually = [&](double ordinary, const auto &table) {
        return std::uniform_int_distribution<int>(0, 3)(random) != 0 ? ordinary : pick(table);
    };
    int dark_lights = 0, finite_results = 0, non_finite_results = 0;
    for (int draw = 0; draw < 3000; ++draw) {
        for (Light &l : scene->lights) {
            l.intensity = {usually(1.0, channels), usually(0.5, channels), usually(0.25, channels)};
            l.exponent = usually(1.0, exponents);
            l.direction = pick(directions);
            l.cos_half_cutoff = usually(-1.0, cones);
        }
        for (std::size_t i = 1; i < scene->spheres.size(); ++i) {
            Sphere &o = scene->spheres[i];
            o.transmission_color = {usually(0.5, channels), usually(0.8, channels), usually(0.9, channels)};
            o.transmission_coefficient = usually(0.0, coefficients);
        }
        Sphere &lit_surface = scene->spheres[0];
        lit_surface.diffuse_color = {usually(0.6, channels), usually(0.6, channels), usually(0.55, channels)};
        lit_surface.diffuse_coefficient = usually(0.8, coefficients);
        lit_surface.specular_color = {usually(1.0, channels), usually(1.0, channels), usually(1.0, channels)};
        lit_surface.specular_coefficient = usually(0.0, coefficients);
        lit_surface.specular_exponent = usually(16.0, exponents);
        const View view = pick(views);
        const double length = pick(lengths);

        const FullScan full_scan(primitive_list(scene->spheres, scene->cylinders));
        const auto tree = index_for(*scene, IndexChoice::literal);
        for (const RayIndex *index : {static_cast<const RayIndex *>(tree.get()), static_cast<const RayIndex *>(&full_scan)}) {
            Ray ray;
            ray.origin = view.origin;
            ray.direction = view.direction * length;
            index->closest_hit(ray);
            ASSERT_EQ(ray.hit, &scene->spheres[0]) << "draw " << draw;
            const SurfacePoint at = surface_point(ray);
            TraceContext context{*scene, *index};
            const Vec3 expected = every_term(*scene, *index, ray, at);
            const Vec3 colour = direct_illumination(context, ray, at);
            ASSERT_TRUE(same_value(colour, expected))
                << "draw " << draw << ": " << ::testing::PrintToString(colour) << " instead of "
                << ::testing::PrintToString(expected);
            if (std::isfinite(expected.x) && std::isfinite(expected.y) && std::isfinite(expected.z)) ++finite_results;
            else ++non_finite_results;
            for (const Light &l : scene->lights) {
                const Vec3 towards = l.position - at.point;
                const double d = std::sqrt(dot(towards, towards));
                Ray shadow_ray;
                shadow_ray.direction = towards * (1.0 / d);
                shadow_ray.origin = at.point + shadow_ray.direction * 0.001;
                const ShadowResult shadow = index->shadow_transmission(shadow_ray, d);
                if (dot(at.normal, towards) >= 0.0 && !shadow.blocked && all_zero(shadow.transmission)) ++dark_lights;
            }
        }
    }
    // The tables reach every case above: dark lights, and both kinds of result.
    EXPECT_GT(dark_lights, 1000);
    EXPECT_GT(finite_results, 1000);
    EXPECT_GT(non_finite_results, 300);
}

TEST(DirectIllumination, SpotPowerOfExponentsZeroAndOneIsTheLibrarysPow) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double smallest = std::numeric_limits<double>::min();
    const double largest = std::numeric_limits<double>::max();
    const double bases[] = {0.0, -0.0, tiny, -tiny, smallest - tiny, smallest, -smallest, largest, -largest,
                            1.0, -1.0, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), 1.0 - 1e-9, 1.0 + 1e-9,
                            0.5, 0.7071067811865476, -0.25, 3.0, 1e300, nan, -nan, inf, -inf};
    for (const double exponent : {1.0, 0.0, -0.0, 2.0, 0.5}) {
        for (const double base : bases) {
            // Through a volatile, so the compiler cannot fold the library's call at build time.
            volatile double e = exponent;
            const double want = std::pow(base, e);
            const double got = spot_power(base, exponent);
            EXPECT_TRUE(same_value(got, want)) << base << " ^ " << exponent << ": " << got << " against " << want;
        }
    }
}

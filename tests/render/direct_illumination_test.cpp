// Spot lights, their cones and coloured shadows, through the octree and through the full scan.
#include "render/direct_illumination.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Lighting worked out by hand and checked to the byte: oblique lights, highlights at known
// angles, the spot cone's fall-off and the shadow ray's offset. Every case lights one point,
// (0, 0, 0) on top of a sphere of radius 1 under it, where the normal is exactly (0, 1, 0); the
// numbers are chosen so that each byte lies well inside its step of 1/255.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "accel/full_scan.h"
#include "render/image.h"
#include "render/trace_fixture.h"

using namespace trace_fixture;

namespace {
using Bytes = std::array<int, 3>;

// The three bytes that set_pixel stores for a colour.
Bytes bytes_of(Vec3 colour) {
    Image image = make_image(1, 1);
    set_pixel(image, 0, 0, colour);
    return {image.pixels[0], image.pixels[1], image.pixels[2]};
}

// Two rays that meet the top of the sphere at (0, 0, 0): straight down (so V = N and R · V =
// N · L), and grazing along -z (V = (0, 0, 1), so R · V is the z of the light's mirror image).
struct View {
    Vec3 origin;
    Vec3 direction;
};
const View from_above{{0, 5, 0}, {0, -1, 0}};
const View grazing{{0, 0, 5}, {0, 0, -1}};

const Vec3 white{1, 1, 1};
const Vec3 down{0, -1, 0};

// The point as the octree and as the full scan light it (the fixture also checks the fast walks
// against the plain ones); all of them must give the same bytes.
Bytes lit_bytes(const Scene &scene, const View &view) {
    const Traced by_tree = trace_ray(scene, view.origin, view.direction);
    const FullScan full_scan(primitive_list(scene.spheres, scene.cylinders));
    const Traced by_scan = trace_ray_with(scene, full_scan, view.origin, view.direction);
    EXPECT_EQ(by_tree.hit, &scene.spheres[0]);
    EXPECT_EQ(by_scan.hit, &scene.spheres[0]);
    const Bytes bytes = bytes_of(by_tree.colour);
    EXPECT_EQ(bytes_of(by_scan.colour), bytes) << "full scan";
    return bytes;
}

Material matte(Vec3 colour, double coefficient) {
    Material m;
    m.diffuse = colour;
    m.diffuse_coefficient = coefficient;
    return m;
}

// Blue diffuse light and a highlight of another colour, so a highlight drawn in the diffuse
// colour shows.
Material blue_with_orange_highlight() {
    Material m = matte({0, 0, 1}, 0.5);
    m.specular = {1, 0.5, 0};
    m.specular_coefficient = 0.5;
    m.specular_exponent = 2.0;
    return m;
}

struct Case {
    const char *name;
    View view;
    std::string light;
    Material material;
    Bytes expected;
};

// Lights at (8, 6, 0) or (0, 6, +-8) stand 10 from the point, in directions whose cosine with
// the normal is 0.6.
const Case cases[] = {
    // (1, 0.5, 0.25) * 0.5 * 0.6 = (0.3, 0.15, 0.075): 76.5, 38.25, 19.125.
    {"oblique light: diffuse weighed by the cosine 0.6", from_above, light({8, 6, 0}, down, white),
     matte({1, 0.5, 0.25}, 0.5), {76, 38, 19}},
    // The intensity scales the diffuse term channel by channel: (0.5, 1, 0.25) * 0.75 * 0.6.
    {"coloured oblique light", from_above, light({0, 6, 8}, down, {0.5, 1, 0.25}), matte(white, 0.75),
     {57, 114, 28}},
    // Seen from the light's mirror side: R = (0, 0.6, 0.8), R . V = 0.8, 0.8^2 = 0.64. Diffuse
    // (0, 0, 0.3); highlight (1, 0.5, 0) * 0.5 * 0.64 = (0.32, 0.16, 0): 81.6, 40.8, 76.5.
    {"highlight at R . V = 0.8, exponent 2, in the specular colour", grazing,
     light({0, 6, -8}, down, white), blue_with_orange_highlight(), {81, 40, 76}},
    // Seen from the light's own side: R = (0, 0.6, -0.8), R . V = -0.8 adds no highlight (its
    // square would add as much as above), only the diffuse (0, 0, 0.3).
    {"no highlight where R . V < 0", grazing, light({0, 6, 8}, down, white), blue_with_orange_highlight(),
     {0, 0, 76}},
    // From above R . V = N . L = 0.6; 0.6^3 = 0.216, times (1, 0.5, 0.25): 55.08, 27.54, 13.77.
    {"highlight at R . V = 0.6, exponent 3", from_above, light({8, 6, 0}, down, white),
     [] {
         Material m = matte(white, 0.0);
         m.specular = {1, 0.5, 0.25};
         m.specular_coefficient = 1.0;
         m.specular_exponent = 3.0;
         return m;
     }(),
     {55, 27, 13}},
    // The light overhead, its cone turned to (0.6, -0.8, 0): s = 0.8, 0.8^3 = 0.512: 130.56.
    {"spot fall-off at s = 0.8, exponent 3", from_above, light({0, 8, 0}, {0.6, -0.8, 0}, white, 3.0, 90.0),
     matte(white, 1.0), {130, 130, 130}},
    // Both at once: s = 0.6 and N . L = 0.6, so 0.6^2 * 0.6 = 0.216: 55.08.
    {"spot fall-off at s = 0.6, exponent 2, on an oblique light", from_above,
     light({8, 6, 0}, down, white, 2.0, 120.0), matte(white, 1.0), {55, 55, 55}},
    // A cone of 100 degrees reaches down to s = cos 50 = 0.643, short of 0.6.
    {"outside a cone of 100 degrees", from_above, light({8, 6, 0}, down, white, 2.0, 100.0),
     matte(white, 1.0), {0, 0, 0}},
};
}  // namespace

TEST(Shading, HandWorkedPointsToTheByte) {
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        SceneText text;
        text.add_light(row.light);
        text.add_sphere(sphere({0, -1, 0}, 1.0, row.material));
        auto scene = read(text.text());
        EXPECT_EQ(lit_bytes(*scene, row.view), row.expected);
    }
}

TEST(Shading, LightsAddInTurnEachWithItsOwnCosine) {
    // The first row's light plus a grey one of 0.75 from (0, 6, 8), also at the cosine 0.6:
    // (0.3, 0.15, 0.075) + (1, 0.5, 0.25) * 0.75 * 0.5 * 0.6 = (0.525, 0.2625, 0.13125), that is
    // 133.875, 66.94, 33.47.
    SceneText text;
    text.add_light(light({8, 6, 0}, down, white));
    text.add_light(light({0, 6, 8}, down, {0.75, 0.75, 0.75}));
    text.add_sphere(sphere({0, -1, 0}, 1.0, matte({1, 0.5, 0.25}, 0.5)));
    auto scene = read(text.text());
    EXPECT_EQ(lit_bytes(*scene, from_above), (Bytes{133, 66, 33}));
}

TEST(Shading, ShadowRayStartsOneThousandthTowardsTheLight) {
    // The light straight overhead, the point seen grazing. A tiny opaque sphere just above the
    // point (the grazing ray passes under it) shadows it only when it lies beyond the shadow
    // ray's origin, 0.001 up: so the offset alone decides whether the point is lit (0.5 * 255).
    struct Row {
        const char *name;
        Vec3 center;
        Bytes expected;
    };
    const Row rows[] = {
        {"between 0.00015 and 0.00095: below the origin, no shadow", {0, 0.00055, 0}, {127, 127, 127}},
        {"between 0.0011 and 0.0019: above the origin, shadow", {0, 0.0015, 0}, {0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SceneText text;
        text.add_light(light({0, 8, 0}, down, white));
        text.add_sphere(sphere({0, -1, 0}, 1.0, matte(white, 0.5)));
        text.add_sphere(sphere(row.center, 0.0004));
        auto scene = read(text.text());
        EXPECT_EQ(lit_bytes(*scene, grazing), row.expected);
    }
}

TEST(Shading, MirrorAndTransmittedLightWeighedByTheirColours) {
    // A flat disc in the plane y = 0 (a capped cylinder of length 0, index 1) seen from (0, 3, 4)
    // at the cosine 0.6: its mirror ray leaves along R = (0, 0.6, -0.8) and its transmitted ray
    // goes straight on along T = (0, -0.6, -0.8), and both meet the wall z = -4, lit head on from
    // far away, which shows (0.8, 0.4, 1) at both points. The disc itself takes no direct light:
    // kd = 0 and its highlight lies at R . V = -0.8. So the pixel is the reflected
    // (0.8, 0.4, 1) * (1, 0.5, 0.25) * 0.45 = (0.36, 0.09, 0.1125) plus the transmitted
    // (0.8, 0.4, 1) * (0.5, 1, 1) * 0.3 = (0.12, 0.12, 0.3).
    //
    // A tiny black sphere on one of the two rays hides that ray's light only when it lies beyond
    // the ray's origin, 0.0001 along the unit direction: so the offset decides what is seen.
    Material disc;
    disc.diffuse_coefficient = 0.0;
    disc.specular = {1, 0.5, 0.25};
    disc.specular_coefficient = 0.45;
    disc.transmission = {0.5, 1, 1};
    disc.transmission_coefficient = 0.3;
    disc.refraction_index = 1.0;
    const Vec3 r{0, 0.6, -0.8};
    const Vec3 t{0, -0.6, -0.8};
    const Bytes both{122, 53, 105};          // 122.4, 53.55, 105.19
    const Bytes transmitted_only{30, 30, 76};  // 30.6, 30.6, 76.5
    const Bytes reflected_only{91, 22, 28};    // 91.8, 22.95, 28.69
    struct Row {
        const char *name;
        Vec3 occluder;  // centre; none when zero
        double radius;
        Bytes expected;
    };
    const Row rows[] = {
        {"nothing in the way", {}, 0.0, both},
        {"on the mirror ray, 0.00015 to 0.00095 out", r * 0.00055, 0.0004, transmitted_only},
        {"on the mirror ray, closer than its origin", r * 0.00005, 0.00004, both},
        {"on the transmitted ray, 0.00015 to 0.00095 out", t * 0.00055, 0.0004, reflected_only},
        {"on the transmitted ray, closer than its origin", t * 0.00005, 0.00004, both},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SceneText text;
        text.max_bounces = 1;
        text.add_light(light({0, 0, 1e6}, {0, 0, -1}, white));
        if (row.radius > 0) text.add_sphere(sphere(row.occluder, row.radius, matte(white, 0.0)));
        text.add_cylinder(cylinder('Y', "Y", {0, 0, 0}, 20.0, 0.0, disc));
        text.add_cylinder(cylinder('Z', "Y", {0, 0, -4}, 20.0, 0.0, matte({0.8, 0.4, 1}, 1.0)));
        auto scene = read(text.text());
        const FullScan full_scan_index(primitive_list(scene->spheres, scene->cylinders));
        for (const bool full_scan : {false, true}) {
            SCOPED_TRACE(full_scan ? "full scan" : "octree");
            const Vec3 origin{0, 3, 4};
            const Vec3 direction{0, -0.6, -0.8};
            const Traced traced = full_scan ? trace_ray_with(*scene, full_scan_index, origin, direction)
                                            : trace_ray(*scene, origin, direction);
            EXPECT_EQ(traced.hit, &scene->cylinders[0]);
            EXPECT_EQ(bytes_of(traced.colour), row.expected);
            // Primary, mirror and transmitted rays, and a shadow ray at each of their three hits.
            EXPECT_EQ(traced.rays, 6u);
        }
    }
}

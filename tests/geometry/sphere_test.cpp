/*
 * Checks a sphere's ray parameter, normal and bounding box against exact values, including the
 * degenerate inputs that must count as a miss. The ray tests measure t in units of the direction's
 * length and accept any positive root, however small. The normal and box tests fix the arithmetic
 * to the last bit and show that neither the normal's length nor the radius's sign is corrected.
 */
#include "geometry/sphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry/vec3_print.h"
#include "support/rays.h"

namespace {
using test_support::ray_from;
using test_support::sphere_at;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// Expected 0 means a miss: callers take any result that is not greater than 0 as one.
TEST(SphereIntersect, ParametersOfTheTable) {
    struct Row {
        const char *name;
        Vec3 origin;
        Vec3 direction;
        double expected;
    };
    // The sphere has radius 1 about the origin. From z = 5 with direction -2, the surface at z = 1
    // is reached when 5 - 2t = 1, so t = 2. A near root of exactly 0 is skipped in favour of the
    // far one, which is why a ray starting on the surface and pointing in gets 2.
    const Row rows[] = {
        {"outside, towards", {0, 0, 5}, {0, 0, -1}, 4.0},
        {"inside gets the exit", {0, 0, 0}, {0, 0, -1}, 1.0},
        {"moving away", {0, 0, -5}, {0, 0, -1}, 0.0},
        {"non-unit direction gives a parameter", {0, 0, 5}, {0, 0, -2}, 2.0},
        {"non-unit direction from inside", {0, 0, 0}, {0, 0, 0.25}, 4.0},
        {"tangent ray hits at the single root", {1, 0, 5}, {0, 0, -1}, 5.0},
        {"tangent ray whose root is behind", {1, 0, -5}, {0, 0, -1}, 0.0},
        {"passing beside", {1.5, 0, 5}, {0, 0, -1}, 0.0},
        {"near root exactly 0 gives the far root", {0, 0, 1}, {0, 0, -1}, 2.0},
        {"on the surface, pointing out: far root 0 is no hit", {0, 0, 1}, {0, 0, 1}, 0.0},
        {"zero direction", {0, 0, 5}, {0, 0, 0}, 0.0},
        {"NaN origin", {not_a_number, 0, 5}, {0, 0, -1}, 0.0},
        {"NaN direction", {0, 0, 5}, {0, not_a_number, -1}, 0.0},
    };
    const Sphere sphere = sphere_at({0, 0, 0}, 1.0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const double t = sphere.intersect(ray_from(row.origin, row.direction));
        if (row.expected == 0.0) EXPECT_FALSE(t > 0.0) << t;
        else EXPECT_EQ(t, row.expected);
    }
}

TEST(SphereIntersect, AnyPositiveRootCountsHoweverSmall) {
    // The origin sits a hair outside the surface: no tolerance swallows the tiny entry root.
    const Sphere sphere = sphere_at({0, 0, 0}, 1.0);
    // The origin is one step of about 2.2e-16 above 1, so that is also the size of the entry root.
    // The upper bound leaves room for rounding yet rejects the far root near 2, which a
    // minimum-distance cutoff would return.
    const double t = sphere.intersect(ray_from({0, 0, std::nextafter(1.0, 2.0)}, {0, 0, -1}));
    EXPECT_GT(t, 0.0);
    EXPECT_LT(t, 1e-15);
}

TEST(SphereNormal, OutwardAndScaledByTheReciprocal) {
    struct Row {
        const char *name;
        Vec3 center;
        double radius;
        Vec3 point;
        Vec3 expected;
    };
    // The result is the offset from the centre times 1 / radius, so its length is 1 only for
    // points on the surface. In the second row the offset (0, 1, 0) times 2 gives (0, 2, 0).
    const Row rows[] = {
        {"surface point: unit, away from the centre", {1, 2, 3}, 0.5, {1, 2, 2.5}, {0, 0, -1}},
        {"point at twice the radius has length 2", {1, 2, 3}, 0.5, {1, 3, 3}, {0, 2, 0}},
        {"not normalised again", {0, 0, 0}, 2.0, {1, 0, 0}, {0.5, 0, 0}},
        // 5 * (1 / 3) and 5 / 3 differ in the last bit: one reciprocal, then products.
        {"multiplied by 1 / radius", {0, 0, 0}, 3.0, {5, 0, 0}, {1.6666666666666665, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Vec3 n = sphere_at(row.center, row.radius).normal_at(row.point);
        EXPECT_EQ(n.x, row.expected.x);
        EXPECT_EQ(n.y, row.expected.y);
        EXPECT_EQ(n.z, row.expected.z);
    }
}

TEST(SphereBoundingBox, CentreMinusAndPlusTheRadius) {
    const Box box = sphere_at({1, 2, 3}, 0.5).bounding_box();
    EXPECT_EQ(box.min, (Vec3{0.5, 1.5, 2.5}));
    EXPECT_EQ(box.max, (Vec3{1.5, 2.5, 3.5}));
    // The radius is used as read: a negative one turns the box inside out.
    const Box inverted = sphere_at({0, 0, 0}, -1.0).bounding_box();
    // Centre minus radius is 0 - (-1) = 1, so min ends up above max on each axis.
    EXPECT_EQ(inverted.min, (Vec3{1, 1, 1}));
    EXPECT_EQ(inverted.max, (Vec3{-1, -1, -1}));
}

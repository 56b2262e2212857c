/*
 * Checks ray parameters, surface normals and bounding boxes of axis-aligned cylinders against
 * tables of exact values. Each table is written once for the Y axis, then run three times:
 * make_cylinder places the shape on the axis under test, and turn moves the inputs and expected
 * vectors the same way. Ray parameters need no turning, as they don't depend on the axis. Results
 * are compared for exact equality, so a change in the order of arithmetic can fail a row even when
 * the geometry is right.
 */
#include "geometry/cylinder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "geometry/vec3_print.h"
#include "support/rays.h"

namespace {
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The cases are written for a cylinder along Y. Turning them to X or Z moves every vector
// by the cyclic permutation that takes the Y axis and its across-axis pair (z, x) to the X
// axis and (y, z), or to Z and (x, y): the sums run in the same order, so results are equal
// to the last bit.
struct Turn {
    const char *name;
    int axis;
};
const Turn turns[] = {{"axis Y", 1}, {"axis X", 0}, {"axis Z", 2}};

// The Y component lands on the chosen axis: (1, 2, 3) becomes (2, 3, 1) for X and (3, 1, 2) for Z.
// No sign changes, so smaller coordinates stay smaller.
Vec3 turn(Vec3 v, int axis) {
    if (axis == 0) return {v.y, v.z, v.x};
    if (axis == 2) return {v.z, v.x, v.y};
    return v;
}

// A cylinder in the Y frame of the tables. It reaches from base_center towards +axis by length;
// caps 1 closes both ends and 0 leaves them open.
struct Shape {
    int caps = 1;
    double length = 2.0;
    double radius = 1.0;
    Vec3 base_center{0, 0, 0};
};

Cylinder make_cylinder(const Shape &shape, int axis) {
    Cylinder cylinder;
    cylinder.axis = axis;
    cylinder.caps = shape.caps;
    cylinder.length = shape.length;
    cylinder.radius = shape.radius;
    // Only the centre has a direction to turn; length and radius are the same on any axis.
    cylinder.base_center = turn(shape.base_center, axis);
    return cylinder;
}

using test_support::ray_from;

const Shape capped{1, 2.0, 1.0, {0, 0, 0}};
const Shape open{0, 2.0, 1.0, {0, 0, 0}};
// A negative length stands for no height limit in either direction.
const Shape unbounded{0, -1.0, 1.0, {0, 0, 0}};
// With length 0 both cap planes coincide, and there is no side left to hit.
const Shape disc{1, 0.0, 1.0, {0, 0, 0}};
}  // namespace

// Expected 0 means a miss: any result that is not greater than 0 (NaN included).
TEST(CylinderIntersect, CasesAlongEachAxis) {
    const double just_outside_rim = std::nextafter(1.0, 2.0);
    struct Row {
        const char *name;
        Shape shape;
        Vec3 origin;
        Vec3 direction;
        double expected;
    };
    // One slanted ray from (-3, 5.5, 0) along (1, -1, 0) separates three shapes. Unbounded, it
    // meets the near wall at t = 2, height 3.5. Open with length 2, that height is too great, so
    // it passes over and hits the far wall from inside at t = 4, height 1.5. Capped, it is stopped
    // by the top at t = 3.5, where x is 0.5.
    const Row rows[] = {
        {"side hit", capped, {0, 1, 5}, {0, 0, -1}, 4.0},
        {"side hit, non-unit direction", capped, {0, 1, 5}, {0, 0, -2}, 2.0},
        {"down the axis: top cap, not the farther base", capped, {0, 5, 0}, {0, -1, 0}, 3.0},
        {"up the axis: base cap first", capped, {0, -5, 0}, {0, 1, 0}, 5.0},
        {"down the axis, open: miss", open, {0, 5, 0}, {0, -1, 0}, 0.0},
        {"down the axis, unbounded: miss", unbounded, {0, 5, 0}, {0, -1, 0}, 0.0},
        {"parallel to the axis, off the axis: cap", capped, {0.5, 5, 0.25}, {0, -1, 0}, 3.0},
        {"parallel to the axis, outside the radius", capped, {2, 5, 0}, {0, -1, 0}, 0.0},
        {"cap hit exactly on the rim counts", capped, {1, 5, 0}, {0, -1, 0}, 3.0},
        {"cap hit just outside the rim misses", capped, {just_outside_rim, 5, 0}, {0, -1, 0}, 0.0},
        {"over the near wall into the open tube", open, {-3, 5.5, 0}, {1, -1, 0}, 4.0},
        {"unbounded has no height limit", unbounded, {-3, 5.5, 0}, {1, -1, 0}, 2.0},
        {"through the top cap of the capped tube", capped, {-3, 5.5, 0}, {1, -1, 0}, 3.5},
        {"in the top plane: side at height length counts", capped, {-3, 2, 0}, {1, 0, 0}, 2.0},
        {"in the base plane: side at height 0 counts", open, {-3, 0, 0}, {1, 0, 0}, 2.0},
        {"just above the top: miss", open, {-3, std::nextafter(2.0, 3.0), 0}, {1, 0, 0}, 0.0},
        {"from inside the tube: the exit", open, {0, 1, 0}, {1, 0, 0}, 1.0},
        {"from inside, upwards: top cap", capped, {0, 1, 0}, {0, 1, 0}, 1.0},
        // The entry root is exactly 0: it is in range, so it is taken, and it is no hit.
        {"on the wall, pointing in: root 0 is no hit", open, {1, 1, 0}, {-1, 0, 0}, 0.0},
        {"on the wall, pointing in and down: base cap", capped, {1, 1, 0}, {-1, -1, 0}, 1.0},
        {"on the wall, pointing out", open, {1, 1, 0}, {1, 0, 0}, 0.0},
        {"behind the ray", capped, {0, 1, -5}, {0, 0, -1}, 0.0},
        {"beside the cylinder", capped, {3, 1, 5}, {0, 0, -1}, 0.0},
        {"disc of length 0, through its plane", disc, {0.5, 5, 0}, {0, -1, 0}, 5.0},
        {"disc of length 0, edge on: miss", disc, {-3, 0.5, 0}, {1, 0, 0}, 0.0},
        {"NaN origin", capped, {not_a_number, 1, 5}, {0, 0, -1}, 0.0},
        {"NaN origin, unbounded", unbounded, {not_a_number, 1, 5}, {0, 0, -1}, 0.0},
        {"zero direction", capped, {0, 1, 5}, {0, 0, 0}, 0.0},
    };
    for (const Turn &axis : turns) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(axis.name) + ": " + row.name);
            const Cylinder cylinder = make_cylinder(row.shape, axis.axis);
            const double t = cylinder.intersect(
                ray_from(turn(row.origin, axis.axis), turn(row.direction, axis.axis)));
            // The test is written as not greater than 0, rather than equal to 0, because negative
            // roots and NaN also count as misses. For the same reason a row cannot ask for an
            // exact 0.
            if (row.expected == 0.0) EXPECT_FALSE(t > 0.0) << t;
            else EXPECT_EQ(t, row.expected);
        }
    }
}

TEST(CylinderNormal, CapOrSideAlongEachAxis) {
    struct Row {
        const char *name;
        Shape shape;
        Vec3 point;
        Vec3 expected;
    };
    const Shape radius_three{0, 2.0, 3.0, {0, 0, 0}};
    // The nearest surface decides, and ties go to a cap. At (0.5, 0.5, 0) the base plane and the
    // side are both 0.5 away, so the capped shape answers with the base; the open one has no caps
    // to consider and gives the offset from the axis times 1 / radius. Between two equally near
    // caps the +axis one wins.
    const Row rows[] = {
        {"side", capped, {0, 1, 1}, {0, 0, 1}},
        {"top cap", capped, {0, 2, 0}, {0, 1, 0}},
        {"base cap", capped, {0, 0, 0.5}, {0, -1, 0}},
        {"rim, capped: the cap", capped, {1, 0, 0}, {0, -1, 0}},
        {"rim, open: the side", open, {1, 0, 0}, {1, 0, 0}},
        {"open rim at the top: the side", open, {0, 2, -1}, {0, 0, -1}},
        {"as near the base plane as the side: the cap", capped, {0.5, 0.5, 0}, {0, -1, 0}},
        {"same point, open: the side, not normalised", open, {0.5, 0.5, 0}, {0.5, 0, 0}},
        {"equally near both cap planes: +axis", capped, {0, 1, 0}, {0, 1, 0}},
        {"disc of length 0: +axis", disc, {0.25, 0, 0}, {0, 1, 0}},
        {"unbounded, far below the base", unbounded, {-1, -7, 0}, {-1, 0, 0}},
        // 5 * (1 / 3) and 5 / 3 differ in the last bit: one reciprocal, then products.
        {"side scaled by 1 / radius", radius_three, {0, 1, 5}, {0, 0, 1.6666666666666665}},
    };
    for (const Turn &axis : turns) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(axis.name) + ": " + row.name);
            const Cylinder cylinder = make_cylinder(row.shape, axis.axis);
            EXPECT_EQ(cylinder.normal_at(turn(row.point, axis.axis)), turn(row.expected, axis.axis));
        }
    }
}

TEST(CylinderBoundingBox, DiscGrownAlongTheAxis) {
    struct Row {
        const char *name;
        Shape shape;
        Vec3 min;
        Vec3 max;
    };
    // The radius widens the box only across the axis: for base (1, 2, 3), radius 0.5 and length 4,
    // x runs from 0.5 to 1.5 and y from 2 to 6.
    const Row rows[] = {
        {"length 4", {1, 4.0, 0.5, {1, 2, 3}}, {0.5, 2, 2.5}, {1.5, 6, 3.5}},
        {"open: the same box", {0, 4.0, 0.5, {1, 2, 3}}, {0.5, 2, 2.5}, {1.5, 6, 3.5}},
        {"length 0: a flat box", {1, 0.0, 2.0, {0, -1, 0}}, {-2, -1, -2}, {2, -1, 2}},
    };
    for (const Turn &axis : turns) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(axis.name) + ": " + row.name);
            const Box box = make_cylinder(row.shape, axis.axis).bounding_box();
            // Turning the corners one by one works because turn only reorders components; a
            // rotation that negated one would swap part of min with max.
            EXPECT_EQ(box.min, turn(row.min, axis.axis));
            EXPECT_EQ(box.max, turn(row.max, axis.axis));
        }
    }
}

#include "geometry/sphere.h"

#include <gtest/gtest.h>

namespace {
Sphere unit_sphere() {
    Sphere sphere;
    sphere.radius = 1.0;
    return sphere;
}

Ray ray_from(Vec3 origin, Vec3 direction) {
    Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    return ray;
}
}  // namespace

TEST(SphereIntersect, ParametersOfTheTable) {
    struct Row {
        const char *name;
        Vec3 origin;
        Vec3 direction;
        double expected;
    };
    const Row rows[] = {
        {"outside, towards", {0, 0, 5}, {0, 0, -1}, 4.0},
        {"inside gets the exit", {0, 0, 0}, {0, 0, -1}, 1.0},
        {"moving away", {0, 0, -5}, {0, 0, -1}, 0.0},
        {"non-unit direction gives a parameter", {0, 0, 5}, {0, 0, -2}, 2.0},
        {"tangent ray hits at the single root", {1, 0, 5}, {0, 0, -1}, 5.0},
        {"passing beside", {1.5, 0, 5}, {0, 0, -1}, 0.0},
        {"near root exactly 0 gives the far root", {0, 0, 1}, {0, 0, -1}, 2.0},
    };
    const Sphere sphere = unit_sphere();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sphere.intersect(ray_from(row.origin, row.direction)), row.expected);
    }
}

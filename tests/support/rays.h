// Small builders shared by the geometry and octree tests.
#pragma once
#include "geometry/ray.h"
#include "geometry/sphere.h"

namespace test_support {
inline Ray ray_from(Vec3 origin, Vec3 direction) {
    Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    return ray;
}

// A sphere with only its geometry set, as the octree makes its bounds.
inline Sphere sphere_at(Vec3 center, double radius) {
    Sphere sphere;
    sphere.center = center;
    sphere.radius = radius;
    return sphere;
}
}  // namespace test_support

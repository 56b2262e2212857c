// Sphere: a scene primitive, and the bounding volume of every octree node.
#pragma once
#include <cmath>

#include "geometry/primitive.h"

struct Sphere final : Primitive {
    Vec3 center;
    double radius = 0.0;  // used as read: nothing tests its sign

    Vec3 normal_at(Vec3 point) const override;
    double intersect(const Ray &ray) const override;
    Box bounding_box() const override;
};

// The ray-sphere test for a ray's origin and direction, with 2a and 4a (a = D.D) computed by
// the caller as 2.0 * a and 4.0 * a: walks that test many spheres along one ray compute them
// once. The smaller root when it is positive, else the larger when positive, else 0; a tangent
// ray goes on to the roots.
inline double intersect_sphere(Vec3 center, double radius, Vec3 origin, Vec3 direction, double two_a, double four_a) {
    const Vec3 w = origin - center;
    const double b = 2.0 * dot(w, direction);
    const double c = dot(w, w) - radius * radius;
    const double disc = b * b - four_a * c;
    if (disc < 0.0) return 0.0;
    const double s = std::sqrt(disc);
    const double t1 = (-b - s) / two_a;
    if (t1 > 0.0) return t1;
    const double t2 = (-b + s) / two_a;
    if (t2 > 0.0) return t2;
    return 0.0;
}

// The same test on its own, for bounds that carry no material.
inline double intersect_sphere(Vec3 center, double radius, const Ray &ray) {
    const double a = dot(ray.direction, ray.direction);
    return intersect_sphere(center, radius, ray.origin, ray.direction, 2.0 * a, 4.0 * a);
}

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

// The ray-sphere test on its own, for bounds that carry no material. The smaller root when it
// is positive, else the larger when positive, else 0; a tangent ray goes on to the roots.
inline double intersect_sphere(Vec3 center, double radius, const Ray &ray) {
    const Vec3 w = ray.origin - center;
    const double a = dot(ray.direction, ray.direction);
    const double b = 2.0 * dot(w, ray.direction);
    const double c = dot(w, w) - radius * radius;
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return 0.0;
    const double s = std::sqrt(disc);
    const double t1 = (-b - s) / (2.0 * a);
    if (t1 > 0.0) return t1;
    const double t2 = (-b + s) / (2.0 * a);
    if (t2 > 0.0) return t2;
    return 0.0;
}

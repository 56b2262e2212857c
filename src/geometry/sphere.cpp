#include "geometry/sphere.h"

Vec3 Sphere::normal_at(Vec3 point) const {
    const double k = 1.0 / radius;  // one division, then three products
    return (point - center) * k;
}

double Sphere::intersect(const Ray &ray) const { return intersect_sphere(center, radius, ray); }

Box Sphere::bounding_box() const {
    const Vec3 extent{radius, radius, radius};  // not made positive first
    return {center - extent, center + extent};
}

/*
 * Finds where a ray meets a cylinder along a coordinate axis, and gives the surface normal and
 * bounding box. Points are projected across the axis, which turns the side into a circle and
 * leaves the height along the axis as a separate range test. Side and caps are solved apart and
 * the nearer positive parameter wins. Throughout, a result of 0 means no hit.
 */
#include "geometry/cylinder.h"

#include <cmath>

namespace {
Vec3 unit_axis(int axis) {
    Vec3 e;
    if (axis == 0) e.x = 1.0;
    else if (axis == 1) e.y = 1.0;
    else e.z = 1.0;
    return e;
}
}  // namespace

Vec3 Cylinder::project_across_axis(Vec3 p) const {
    if (axis == 0) return {p.y, p.z, 0.0};
    if (axis == 1) return {p.z, p.x, 0.0};
    return {p.x, p.y, 0.0};
}

// Undoes the projection: for axis Y, (1, 2, 3) projects to (3, 1), and with 2 along the axis comes
// back as (1, 2, 3).
Vec3 Cylinder::unproject_across_axis(Vec3 across, double along) const {
    if (axis == 0) return {along, across.x, across.y};
    if (axis == 1) return {across.y, along, across.x};
    return {across.x, across.y, along};
}

double Cylinder::intersect(const Ray &ray) const {
    const double ts = intersect_side(ray);
    if (caps == 0) return ts;
    const double tc = intersect_caps(ray);
    if (tc > 0.0 && ts > 0.0) return tc < ts ? tc : ts;  // equal values return the side
    if (tc > 0.0) return tc;
    if (ts > 0.0) return ts;
    return 0.0;
}

double Cylinder::intersect_side(const Ray &ray) const {
    const Vec3 o2 = project_across_axis(ray.origin);
    const Vec3 d2 = project_across_axis(ray.direction);
    const Vec3 b2 = project_across_axis(base_center);
    const Vec3 w = o2 - b2;
    const double qa = dot(d2, d2);
    const double qb = 2.0 * dot(w, d2);
    const double qc = dot(w, w) - radius * radius;
    // For radius 1 about Z, a ray from x = -3 along +X has qa 1, qb -6, qc 8 and disc 4, so it
    // enters at 2 and leaves at 4.
    const double disc = qb * qb - 4.0 * qa * qc;
    if (disc < 0.0) return 0.0;
    const double s = std::sqrt(disc);
    const double t1 = (-qb - s) / (2.0 * qa);
    const double t2 = (-qb + s) / (2.0 * qa);
    if (side_hit_in_range(ray, t1)) return t1;
    // The far root matters when the near one lies behind the origin or beyond the ends, as when a
    // ray enters through an open end.
    if (side_hit_in_range(ray, t2)) return t2;
    return 0.0;
}

// A parameter of exactly 0 passes here; the caller's "> 0" still rejects it as a hit.
bool Cylinder::side_hit_in_range(const Ray &ray, double t) const {
    if (t < 0.0) return false;
    if (length < 0.0) return true;
    const double h = component(ray.at(t), axis) - component(base_center, axis);
    return 0.0 <= h && h <= length;
}

double Cylinder::intersect_plane(const Ray &ray, Vec3 normal, double offset) const {
    const double den = dot(normal, ray.direction);
    // A ray parallel to the plane never crosses it, and the division would fail.
    if (den == 0.0) return 0.0;
    const double t = (offset - dot(normal, ray.origin)) / den;
    return t > 0.0 ? t : 0.0;
}

bool Cylinder::inside_radius(Vec3 point) const {
    const Vec3 d = project_across_axis(point) - project_across_axis(base_center);
    return d.x * d.x + d.y * d.y <= radius * radius;  // the rim is inside
}

bool Cylinder::cap_hit_in_range(const Ray &ray, double t) const {
    if (t < 0.0) return false;
    return inside_radius(ray.at(t));
}

double Cylinder::intersect_caps(const Ray &ray) const {
    const Vec3 n = unit_axis(axis);  // one normal serves both planes
    const double base = component(base_center, axis);
    double t0 = intersect_plane(ray, n, base);
    double t1 = intersect_plane(ray, n, base + length);
    // A missed plane arrives as 0 and stays 0 whichever way this test goes.
    if (!cap_hit_in_range(ray, t0)) t0 = 0.0;
    if (!cap_hit_in_range(ray, t1)) t1 = 0.0;
    if (t0 > 0.0 && t1 > 0.0) return t0 < t1 ? t0 : t1;
    if (t0 > 0.0) return t0;
    if (t1 > 0.0) return t1;
    return 0.0;
}

Vec3 Cylinder::normal_at(Vec3 point) const {
    const Vec3 d = project_across_axis(point) - project_across_axis(base_center);
    const double u = d.x;
    const double v = d.y;
    const double rho = std::sqrt(u * u + v * v);
    const double h = component(point, axis) - component(base_center, axis);
    // Depth below the side, compared with the distances to the two end planes. With radius 1 and
    // length 4, a point 0.5 from the axis at height 4 has m 0.5 and distance 0 to the far plane,
    // so it gets the cap normal +e.
    const double m = radius - rho;
    if (caps == 1 && (m >= std::fabs(h) || m >= std::fabs(h - length))) {
        // As near a cap plane as the side counts as the cap; equally near both planes gets +e.
        const Vec3 e = unit_axis(axis);
        return std::fabs(h) < std::fabs(h - length) ? -e : e;
    }
    // Divides by the radius, not by the measured distance, so the result has unit length only as
    // far as the point lies on the side.
    const double k = 1.0 / radius;
    return unproject_across_axis({u * k, v * k, 0.0}, 0.0);
}

Box Cylinder::bounding_box() const {
    const double along = length;
    // The radius across the axis and 0 along it, so this box is flat until the axis segment
    // stretches it: radius 1 and length 4 along Z from the origin give (-1, -1, 0) to (1, 1, 4).
    Vec3 extent = unproject_across_axis({radius, radius, 0.0}, 0.0);
    Box box{base_center - extent, base_center + extent};
    const Box axis_box{base_center, base_center + unit_axis(axis) * along};
    grow(box, axis_box);
    return box;
}

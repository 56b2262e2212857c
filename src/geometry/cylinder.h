// Cylinder: a circular cylinder along X, Y or Z; capped, open, or unbounded (negative length).
#pragma once
#include "geometry/primitive.h"

struct Cylinder final : Primitive {
    Vec3 base_center;
    int axis = 0;         // 0 = X, 1 = Y, 2 = Z
    double length = 0.0;  // extent along the positive axis; negative = unbounded both ways
    double radius = 0.0;  // used as read: nothing tests its sign
    int caps = 0;         // 1 = closed by two discs; always 0 when length < 0

    Vec3 normal_at(Vec3 point) const override;
    double intersect(const Ray &ray) const override;
    // Only meaningful for length >= 0; an unbounded cylinder is never put in an octree.
    Box bounding_box() const override;

private:
    // The two across-axis coordinates in cyclic order after the axis (X: y, z; Y: z, x;
    // Z: x, y) in x and y, 0 in z. The order is the order of summation: keep it.
    Vec3 project_across_axis(Vec3 point) const;
    Vec3 unproject_across_axis(Vec3 across, double along) const;
    double intersect_side(const Ray &ray) const;
    bool side_hit_in_range(const Ray &ray, double t) const;
    double intersect_plane(const Ray &ray, Vec3 normal, double offset) const;
    bool inside_radius(Vec3 point) const;
    bool cap_hit_in_range(const Ray &ray, double t) const;
    double intersect_caps(const Ray &ray) const;
};

// Negative lengths reach out both ways; NaN and -0 are not below 0.
inline bool is_unbounded(const Cylinder &cylinder) { return cylinder.length < 0.0; }

inline double component(Vec3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

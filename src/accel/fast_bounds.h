// The bound tests of the fast index's walks and the argument that makes them exact: a ray's
// frame, the sphere test as the plain walk computes it, the ball and box bounds of a subtree's
// hits, and the lanes of a block a walk enters. Only the fast index's own files include this.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "accel/fast_index.h"
#include "geometry/box.h"
#include "geometry/cylinder.h"
#include "geometry/sphere.h"

// Why the pruning is exact
// ------------------------
// Both walks below visit the same tree as the plain walks and replace their visiting order and
// their "enter every child whose bound intersect is > 0" rule by two things:
//
// 1. Ties. The plain nearest-hit walk keeps the first of equal parameters in its visiting order,
//    so its answer is the smallest (t, rank) pair over the primitives it tests, where rank is
//    the position in that order: exactly an item's position in `item_primitive`. The fast walk
//    compares (t, rank) pairs, so the order in which it visits nodes does not matter.
// 2. Skipping a child. A child is skipped only when (a) the plain walk would not enter it (the
//    bound test, computed exactly as the plain walk computes it), or (b) it is proven that no
//    primitive below it has a computed hit that could change the answer: for the nearest hit,
//    none at a parameter <= the best so far; for a shadow, none in (0, distance), whose
//    product would be (1, 1, 1), and T * (1, 1, 1) == T for every T, NaN and -0 included.
//
// The proof behind (b) holds for "regular" primitives: finite coordinates of magnitude at most
// 2^250, a radius in (0, 2^250], for a cylinder a length in [0, 2^250]. For those, any computed
// hit t > 0 is finite, and the exact point X = O + D t lies within the primitive's box grown by
// delta = 2^-22 (|O - M| + r) plus a few ulps of the coordinates: the computed roots of the
// quadratics are exact roots for a radius perturbed by sqrt(30 eps) (|O - M| + r) < 2^-23 (...)
// (the discriminant's cancellation), and the cap, height and radius tests on rounded points
// err by a few ulps. The node bound is the sphere through the corners of a box that encloses
// those boxes exactly (growing selects, it never rounds); its rounded centre and radius are off
// by a few ulps of |C| and R. So X lies within rho = R + 2^-16 (|w|_1 + R + |C|max + |O|max)
// of the stored centre C, with w = O - C, a margin 64 times what is needed. reach() then bounds
// the parameters of all such points with well-conditioned expressions only (projection onto
// the ray, a cross product for the distance of C from the ray line, each widened to the safe
// side by far more than its rounding), so no square root of a cancelling difference is trusted.
// The octree walks bound them with the node's box instead (misses_box): X also lies within the
// box grown by the same margin, and the box's slabs give its parameters axis by axis.
// The ray must be finite with |O|max <= 2^250 and D.D in [2^-400, 2^400], so nothing overflows
// or underflows past the margins; other rays, and nodes above any primitive that is not
// regular (NaN, zero or negative radius, a negative length), are walked without pruning.

namespace fast_bounds {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double coordinate_limit = 0x1p250;
constexpr double reach_margin = 0x1p-16;
constexpr double cross_margin = 0x1p-40;
constexpr double length_floor = 0x1p-500;  // keeps margins above underflow

inline bool finite_within_limit(double v) { return std::fabs(v) <= coordinate_limit; }  // false for NaN
inline bool finite_within_limit(Vec3 v) {
    return finite_within_limit(v.x) && finite_within_limit(v.y) && finite_within_limit(v.z);
}
inline double max_abs(Vec3 v) { return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z))); }

enum class Kind : unsigned char { other, sphere, cylinder };

inline bool regular_sphere(Vec3 center, double radius) {
    return finite_within_limit(center) && radius > 0.0 && finite_within_limit(radius);
}

inline bool regular(const Primitive &p, Kind kind) {
    if (kind == Kind::sphere) {
        const Sphere &s = static_cast<const Sphere &>(p);
        return regular_sphere(s.center, s.radius);
    }
    if (kind == Kind::cylinder) {
        const Cylinder &c = static_cast<const Cylinder &>(p);
        return finite_within_limit(c.base_center) && c.radius > 0.0 && finite_within_limit(c.radius) &&
               c.length >= 0.0 && finite_within_limit(c.length) && c.axis >= 0 && c.axis <= 2;
    }
    return false;
}

inline ChildBlock empty_block() {
    ChildBlock block;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < ChildBlock::lanes; ++k) {
        block.x[k] = block.y[k] = block.z[k] = block.r[k] = nan;
        block.first[k] = 0;
        block.bits[k] = 0;
        for (auto &axis : block.extent) axis[k] = 255;
    }
    return block;
}

// The sphere through the corners of the box, as compute_node_bound makes it, and the box's
// reach from its centre per axis, rounded up to a quantum of the radius.
void set_child_bound(ChildBlock &block, std::uint32_t lane, const Box &box);

// What every walk needs of its ray, computed once.
struct RayFrame {
    const Ray &ray;
    Vec3 o;
    Vec3 d;
    double two_a = 0.0;
    double four_a = 0.0;
    bool prune = false;  // the ray satisfies the proof's limits
    double inv_a = 0.0;
    double inv_len = 0.0;
    double omax = 0.0;
    double inv_d[3] = {0.0, 0.0, 0.0};  // 1 / D per axis, or 0 where |D| < 2^-500: no slab there

    RayFrame(const Ray &r, bool wanted) : ray(r), o(r.origin), d(r.direction) {
        const double a = dot(d, d);  // as the sphere test computes it
        two_a = 2.0 * a;
        four_a = 4.0 * a;
        prune = wanted && finite_within_limit(o) && a >= 0x1p-400 && a <= 0x1p400;
        if (prune) {
            inv_a = 1.0 / a;
            inv_len = 1.0 / std::sqrt(a);
            omax = max_abs(o) + length_floor;
            const double components[3] = {d.x, d.y, d.z};
            for (int axis = 0; axis < 3; ++axis) {
                if (std::fabs(components[axis]) >= 0x1p-500) inv_d[axis] = 1.0 / components[axis];
            }
        }
    }
};

// The ray-sphere test exactly as intersect_sphere computes it, with 2a and 4a of the frame.
inline double sphere_hit(Vec3 center, double radius, const RayFrame &f) {
    return intersect_sphere(center, radius, f.o, f.d, f.two_a, f.four_a);
}

// For a safe node and a ray with f.prune: false when no primitive below the node can have a
// computed hit at a parameter > 0; otherwise `lower` is at most every such hit's parameter.
inline bool reach(Vec3 center, double radius, const RayFrame &f, double &lower) {
    const Vec3 w = f.o - center;
    const double w1 = (std::fabs(w.x) + std::fabs(w.y)) + std::fabs(w.z);
    const double scale = (((w1 + radius) + max_abs(center)) + f.omax) + length_floor;
    const double rho = radius + scale * reach_margin;
    const double rho2 = rho * rho;
    // Squared distance of C from the ray line, widened downwards past its absolute rounding.
    const Vec3 cr = cross(w, f.d);
    const double h2 = dot(cr, cr) * f.inv_a * (1.0 - cross_margin) - (w1 * w1) * cross_margin;
    if (h2 > rho2) return false;
    const double tm = -dot(w, f.d) * f.inv_a;  // the parameter nearest to C
    const double t_margin = scale * f.inv_len * reach_margin;
    if (tm + rho * f.inv_len + t_margin <= 0.0) return false;  // the whole ball lies behind
    const double half = std::sqrt(rho2 - (h2 > 0.0 ? h2 : 0.0));
    lower = tm - half * f.inv_len - t_margin;
    return true;
}

// For a safe child and a ray with f.prune: true when no primitive below the child has a hit at
// a parameter in [0, limit]. Every such hit point lies within the child's box grown by delta =
// scale * 2^-16 (the margin rho adds to the radius; see above), and the box lies within
// C +- r * box_quantum[q] per axis. So on each axis with |D| >= 2^-500 the point's parameter is
// in [(-E - w) / D, (E - w) / D] (ordered), with E = r q + delta and w = O - C. Computed with
// 1 / D, each end is the exact end for a half-width off by at most 2^-51 (E + |w|) (a sum, a
// reciprocal and a product, each rounded), and w is off by an ulp: a second delta, at least
// 2^-16 (|w| + r), covers both, so the computed intervals hold the exact ones. Axes with
// smaller |D| give no limit. Nothing overflows: E and |w| are below 2^253 and 1 / |D| at most
// 2^500; an axis without limit has E infinite, and its interval is everything. The child is
// missed when the intervals and [0, limit] have nothing in common. `entry`, the largest of 0
// and the intervals' starts, is then at most the parameter of every hit below the child.
inline bool misses_box(const ChildBlock &block, int k, Vec3 w, double delta, const RayFrame &f, double limit,
                       double &entry) {
    const double ws[3] = {w.x, w.y, w.z};
    double low = 0.0;
    double high = limit;
    for (int axis = 0; axis < 3; ++axis) {
        const double inv = f.inv_d[axis];
        if (inv == 0.0) continue;
        const double e = block.r[k] * box_quantum[block.extent[axis][k]] + (delta + delta);
        double t0 = (-e - ws[axis]) * inv;
        double t1 = (e - ws[axis]) * inv;
        if (inv < 0.0) std::swap(t0, t1);
        if (t0 > low) low = t0;
        if (t1 < high) high = t1;
    }
    entry = low;
    return low > high;
}

// The lanes of a block the octree walks go into, as a mask. A lane is entered when the plain
// walk's bound test passes, intersect_sphere computed exactly as it computes it (the same
// operations in the same order), unless (a safe child, a ray with f.prune) no primitive below
// it can have a hit at a parameter in [0, limit]: its box is missed there (see misses_box).
// With `bounds`, `lowers` receives for each entered lane a bound below the parameter of every
// hit under it: the ray's entry into the child's widened box, or -infinity where there is no
// box test.
// The discriminants of all lanes come first, two at a time; most lanes fail there. Out of
// line, so that the lane values do not stay on the walks' stack frames as they recurse.
unsigned entered_lanes(const ChildBlock &block, std::uint32_t count, const RayFrame &f, double limit, bool bounds,
                       double *lowers);

// The hit parameter of the item at a position in walk order: spheres from their compact copy,
// other primitives through their own test.
inline double item_hit(const FastIndex &index, std::uint32_t position, const RayFrame &f) {
    const std::uint32_t p = index.item_primitive[position];
    if (p < index.sphere_prefix) {
        const FastSphere &s = index.item_sphere[position];
        return sphere_hit(s.center, s.radius, f);
    }
    return index.primitives[p]->intersect(f.ray);
}
}  // namespace fast_bounds

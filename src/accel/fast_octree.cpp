#include "accel/fast_octree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "accel/full_scan.h"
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

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double coordinate_limit = 0x1p250;
constexpr double reach_margin = 0x1p-16;
constexpr double cross_margin = 0x1p-40;
constexpr double length_floor = 0x1p-500;  // keeps margins above underflow
constexpr int leaf_limit = 5;
constexpr std::uint32_t prefetch_distance = 16;
constexpr std::size_t parallel_from = 50000;  // primitives from which subtrees are built in parallel
// Below this many primitives the tree is so shallow that bounding parameters costs more than
// the subtrees it skips: the walks then reorder nothing and test what the plain walk tests.
constexpr std::size_t prune_from = fast_index_from;

bool finite_within_limit(double v) { return std::fabs(v) <= coordinate_limit; }  // false for NaN
bool finite_within_limit(Vec3 v) {
    return finite_within_limit(v.x) && finite_within_limit(v.y) && finite_within_limit(v.z);
}
double max_abs(Vec3 v) { return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z))); }

enum class Kind : unsigned char { other, sphere, cylinder };

}  // namespace

const double box_quantum[256] = {
#define RAYTRACE_Q4(n) (n) / 254.0, (n + 1) / 254.0, (n + 2) / 254.0, (n + 3) / 254.0
#define RAYTRACE_Q16(n) RAYTRACE_Q4(n), RAYTRACE_Q4(n + 4), RAYTRACE_Q4(n + 8), RAYTRACE_Q4(n + 12)
    RAYTRACE_Q16(0),   RAYTRACE_Q16(16),  RAYTRACE_Q16(32),  RAYTRACE_Q16(48),  RAYTRACE_Q16(64),  RAYTRACE_Q16(80),
    RAYTRACE_Q16(96),  RAYTRACE_Q16(112), RAYTRACE_Q16(128), RAYTRACE_Q16(144), RAYTRACE_Q16(160), RAYTRACE_Q16(176),
    RAYTRACE_Q16(192), RAYTRACE_Q16(208), RAYTRACE_Q16(224), RAYTRACE_Q4(240),  RAYTRACE_Q4(244),  RAYTRACE_Q4(248),
    252 / 254.0,       253 / 254.0,       254 / 254.0,       std::numeric_limits<double>::infinity(),
#undef RAYTRACE_Q16
#undef RAYTRACE_Q4
};

namespace {
ChildBlock empty_block() {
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

// A node being built: lane `lane` of block `block`.
struct Slot {
    std::uint32_t block;
    std::uint32_t lane;
};

struct Builder {
    const Primitive *const *primitives;
    std::vector<Kind> kinds;
    std::uint32_t sphere_prefix = 0;  // primitives below this index are spheres[index]
    std::vector<FastSphere> geometry;  // per primitive below sphere_prefix: its centre and radius
    mutable std::vector<std::uint32_t> order;  // items of the node being built, partitioned in place
    // Written by several threads at once, each in the ranges of its own subtree.
    mutable std::vector<std::uint32_t> scratch;
    mutable std::vector<unsigned char> octants;  // per position in order, during a split
    std::vector<ChildBlock> blocks;

    // primitives: every sphere, then every cylinder.
    Builder(const std::vector<const Primitive *> &list, const std::vector<Sphere> &spheres)
        : primitives(list.data()), sphere_prefix(static_cast<std::uint32_t>(spheres.size())) {
        kinds.assign(list.size(), Kind::cylinder);
        std::fill(kinds.begin(), kinds.begin() + sphere_prefix, Kind::sphere);
        // A compact copy: the build reads every sphere once per level, far apart in memory.
        geometry.resize(sphere_prefix);
        for (std::uint32_t i = 0; i < sphere_prefix; ++i) geometry[i] = {spheres[i].center, spheres[i].radius};
    }

    // The same box the primitive's bounding_box gives, without the virtual call for spheres.
    Box box_of(std::uint32_t i) const {
        if (i < sphere_prefix) {
            const FastSphere &s = geometry[i];
            const Vec3 extent{s.radius, s.radius, s.radius};
            return {s.center - extent, s.center + extent};
        }
        return primitives[i]->bounding_box();
    }

    // The sphere through the corners of the box, as compute_node_bound makes it, and the box's
    // reach from its centre per axis, rounded up to a quantum of the radius.
    static void set_bound(ChildBlock &block, std::uint32_t lane, const Box &box) {
        const Vec3 d = box.max - box.min;
        const Vec3 center = (box.min + box.max) * 0.5;
        const double radius = std::sqrt(dot(d, d)) * 0.5;
        block.x[lane] = center.x;
        block.y[lane] = center.y;
        block.z[lane] = center.z;
        block.r[lane] = radius;
        const double lows[3] = {box.min.x, box.min.y, box.min.z};
        const double highs[3] = {box.max.x, box.max.y, box.max.z};
        const double centers[3] = {center.x, center.y, center.z};
        for (int axis = 0; axis < 3; ++axis) {
            const double reach = std::max(highs[axis] - centers[axis], centers[axis] - lows[axis]);
            int q = 255;  // no limit, for NaN too
            if (radius > 0.0 && radius <= coordinate_limit && reach >= 0.0 && reach <= radius) {
                q = static_cast<int>(reach / radius * 254.0);
                while (q < 255 && !(radius * box_quantum[q] >= reach)) ++q;  // as the walk computes it
            }
            block.extent[axis][lane] = static_cast<std::uint8_t>(q);
        }
    }

    // Blocks a build of this many items is likely to need (a block per inner node; uniform
    // crowds need about one per nine items): the list grows past it when it must.
    static std::size_t expected_blocks(std::size_t items) { return items / 4 + 16; }

    // The plain build, depth first by recursion there; here a work list of nodes to split, since
    // the result does not depend on the order in which subtrees are finished. A node's range
    // in `order` is split stably into octant ranges, so the leaves' ranges end up in the plain
    // walk's order.
    void build() {
        scratch.resize(order.size());
        octants.resize(order.size());
        blocks.clear();
        blocks.reserve(expected_blocks(order.size()));
        blocks.push_back(empty_block());
        {
            // As compute_node_bound over every item: (0, 0, 0) to (0, 0, 0) when there are none.
            Box box;
            if (!order.empty()) {
                box = box_of(order[0]);
                for (std::size_t k = 1; k < order.size(); ++k) grow(box, box_of(order[k]));
            }
            set_bound(blocks[0], 0, box);
            blocks[0].first[0] = 0;
            blocks[0].bits[0] = static_cast<std::uint32_t>(order.size());
        }
        std::vector<Slot> to_split;  // nodes still to split
        split(blocks, {0, 0}, blocks, to_split);
        if (order.size() < parallel_from) {
            finish(blocks, to_split);
        } else {
            // A few levels here, breadth first, until there are enough subtrees to share out.
            for (int level = 0; level < 3 && !to_split.empty() && to_split.size() < 64; ++level) {
                std::vector<Slot> next;
                for (Slot slot : to_split) split(blocks, slot, blocks, next);
                to_split.swap(next);
            }
            // Those subtrees own disjoint ranges of order, scratch and octants and their own
            // lanes of the blocks built so far, so threads build them side by side, each into
            // its own block list; the lists are then appended with their block indices moved.
            std::vector<std::vector<ChildBlock>> subtrees(to_split.size());
            std::atomic<std::size_t> next_subtree{0};
            auto work = [this, &subtrees, &next_subtree, &to_split] {
                for (std::size_t i; (i = next_subtree.fetch_add(1)) < subtrees.size();) {
                    const Slot root = to_split[i];
                    subtrees[i].reserve(expected_blocks(blocks[root.block].bits[root.lane] & FastNode::count_mask));
                    std::vector<Slot> pending;
                    split(blocks, root, subtrees[i], pending);
                    finish(subtrees[i], pending);
                }
            };
            const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
            const std::size_t helpers = std::min<std::size_t>({subtrees.size(), hardware, 8}) - 1;
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
            work();
            for (std::thread &thread : threads) thread.join();
            for (std::size_t i = 0; i < to_split.size(); ++i) {
                const std::uint32_t offset = static_cast<std::uint32_t>(blocks.size());
                std::vector<ChildBlock> &subtree = subtrees[i];
                for (ChildBlock &block : subtree) {
                    for (int k = 0; k < ChildBlock::lanes; ++k) {
                        if (block.bits[k] != 0 && (block.bits[k] & FastNode::leaf_bit) == 0) block.first[k] += offset;
                    }
                }
                const Slot root = to_split[i];
                if ((blocks[root.block].bits[root.lane] & FastNode::leaf_bit) == 0) blocks[root.block].first[root.lane] += offset;
                blocks.insert(blocks.end(), subtree.begin(), subtree.end());
                std::vector<ChildBlock>().swap(subtree);
            }
        }
        std::vector<std::uint32_t>().swap(scratch);
        std::vector<unsigned char>().swap(octants);
    }

    void finish(std::vector<ChildBlock> &list, std::vector<Slot> &to_split) {
        while (!to_split.empty()) {
            const Slot slot = to_split.back();
            to_split.pop_back();
            split(list, slot, list, to_split);
        }
    }

    // Splits the node in `slot` of `holders` (a leaf when it has too few items); its children's
    // block goes to the end of `out`, which may be the same list.
    void split(std::vector<ChildBlock> &holders, Slot slot, std::vector<ChildBlock> &out,
               std::vector<Slot> &to_split) const {
        const std::uint32_t begin = holders[slot.block].first[slot.lane];
        const std::uint32_t count = holders[slot.block].bits[slot.lane] & FastNode::count_mask;
        if (count < static_cast<std::uint32_t>(leaf_limit)) {
            holders[slot.block].bits[slot.lane] = count | FastNode::leaf_bit;
            return;
        }
        const Vec3 middle = holders[slot.block].center(slot.lane);
        const double parent_radius = holders[slot.block].r[slot.lane];
        // One pass finds each item's octant and grows each octant's box in item order, which
        // is what compute_node_bound does over the child's items; a second moves the items.
        std::array<std::uint32_t, 8> counts{};
        std::array<Box, 8> boxes{};
        for (std::uint32_t k = 0; k < count; ++k) {
            // The items of a node keep the scene's order, so they are visited in increasing
            // memory order but far apart: fetch ahead.
            if (k + prefetch_distance < count) {
                const std::uint32_t ahead = order[begin + k + prefetch_distance];
                if (ahead < sphere_prefix) __builtin_prefetch(&geometry[ahead]);
            }
            const Box box = box_of(order[begin + k]);
            const Vec3 c = (box.min + box.max) * 0.5;
            const int o = 4 * (c.x >= middle.x) + 2 * (c.y >= middle.y) + (c.z >= middle.z);
            octants[begin + k] = static_cast<unsigned char>(o);
            if (counts[o]++ == 0) boxes[o] = box;
            else grow(boxes[o], box);
        }
        std::array<std::uint32_t, 8> next{};
        std::uint32_t offset = begin;
        for (int o = 0; o < 8; ++o) {
            next[o] = offset;
            offset += counts[o];
        }
        for (std::uint32_t k = 0; k < count; ++k) scratch[next[octants[begin + k]]++] = order[begin + k];
        std::copy(scratch.begin() + begin, scratch.begin() + begin + count, order.begin() + begin);

        const std::uint32_t block_index = static_cast<std::uint32_t>(out.size());
        ChildBlock block = empty_block();
        std::uint32_t child_begin = begin;
        std::uint32_t lane = 0;
        for (int o = 0; o < 8; ++o) {
            if (counts[o] == 0) continue;
            set_bound(block, lane, boxes[o]);
            block.first[lane] = child_begin;
            block.bits[lane] = counts[o];
            const bool smaller = block.r[lane] < parent_radius;
            if (!smaller) block.bits[lane] |= FastNode::leaf_bit;  // however many items it holds
            if (smaller) to_split.push_back({block_index, lane});
            child_begin += counts[o];
            ++lane;
        }
        out.push_back(block);  // may move holders, when they are the same list
        holders[slot.block].first[slot.lane] = block_index;
        holders[slot.block].bits[slot.lane] = lane;
    }
};

bool regular_sphere(Vec3 center, double radius) {
    return finite_within_limit(center) && radius > 0.0 && finite_within_limit(radius);
}

bool regular(const Primitive &p, Kind kind) {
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

// The ray-sphere test exactly as intersect_sphere computes it (the same operations on the same
// values in the same order; D.D, 2a and 4a only computed once per ray).
inline double sphere_hit(Vec3 center, double radius, const RayFrame &f) {
    const Vec3 w = f.o - center;
    const double b = 2.0 * dot(w, f.d);
    const double c = dot(w, w) - radius * radius;
    const double disc = b * b - f.four_a * c;
    if (disc < 0.0) return 0.0;
    const double s = std::sqrt(disc);
    const double t1 = (-b - s) / f.two_a;
    if (t1 > 0.0) return t1;
    const double t2 = (-b + s) / f.two_a;
    if (t2 > 0.0) return t2;
    return 0.0;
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

// Two lanes of doubles at a time: the width every 64-bit target computes natively. Each lane
// rounds exactly as the scalar operation would.
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16)));  // a comparison: all ones or zero

inline Pair pair(double v) { return Pair{v, v}; }
inline unsigned pair_bits(PairMask m) { return static_cast<unsigned>((m[0] & 1) | (m[1] & 2)); }

// The lanes of a block the octree walks go into, as a mask. A lane is entered when the plain
// walk's bound test passes, intersect_sphere computed exactly as it computes it (the same
// operations in the same order), unless (a safe child, a ray with f.prune) no primitive below
// it can have a hit at a parameter in [0, limit]: its box is missed there (see misses_box).
// With `bounds`, `lowers` receives for each entered lane a bound below the parameter of every
// hit under it: the ray's entry into the child's widened box, or -infinity where there is no
// box test.
// The discriminants of all lanes come first, two at a time; most lanes fail there. Out of
// line, so that the lane values do not stay on the walks' stack frames as they recurse.
__attribute__((noinline)) unsigned entered_lanes(const ChildBlock &block, std::uint32_t count, const RayFrame &f,
                                                 double limit, bool bounds, double *lowers) {
    const Pair ox = pair(f.o.x), oy = pair(f.o.y), oz = pair(f.o.z);
    const Pair dx = pair(f.d.x), dy = pair(f.d.y), dz = pair(f.d.z);
    const Pair zero = pair(0.0);
    double wxs[ChildBlock::lanes], wys[ChildBlock::lanes], wzs[ChildBlock::lanes];
    double wds[ChildBlock::lanes], discs[ChildBlock::lanes];
    unsigned open = 0;
    for (std::uint32_t base = 0; base < count; base += 2) {
        Pair cx, cy, cz, r;
        std::memcpy(&cx, block.x + base, sizeof cx);
        std::memcpy(&cy, block.y + base, sizeof cy);
        std::memcpy(&cz, block.z + base, sizeof cz);
        std::memcpy(&r, block.r + base, sizeof r);
        const Pair wx = ox - cx;
        const Pair wy = oy - cy;
        const Pair wz = oz - cz;
        const Pair wd = (wx * dx + wy * dy) + wz * dz;
        const Pair ww = (wx * wx + wy * wy) + wz * wz;
        const Pair b = pair(2.0) * wd;
        const Pair c = ww - r * r;
        const Pair disc = b * b - pair(f.four_a) * c;
        open |= pair_bits(disc >= zero) << base;  // never for a NaN lane, as `disc < 0` rejects none
        std::memcpy(wxs + base, &wx, sizeof wx);
        std::memcpy(wys + base, &wy, sizeof wy);
        std::memcpy(wzs + base, &wz, sizeof wz);
        std::memcpy(wds + base, &wd, sizeof wd);
        std::memcpy(discs + base, &disc, sizeof disc);
    }
    open &= (1u << count) - 1u;
    unsigned entered = 0;
    for (; open != 0; open &= open - 1) {
        const int k = __builtin_ctz(open);
        const double radius = block.r[k];
        const double wd = wds[k];
        double lower = -infinity;
        if (f.prune && (block.bits[k] & FastNode::safe_bit) != 0) {
            const Vec3 w{wxs[k], wys[k], wzs[k]};
            const double w1 = (std::fabs(w.x) + std::fabs(w.y)) + std::fabs(w.z);
            const double scale = ((w1 + radius) + max_abs(block.center(k))) + f.omax;
            double entry;
            if (misses_box(block, k, w, scale * reach_margin, f, limit, entry)) continue;
            if (bounds) lower = entry;
        }
        // The bound test's verdict: its smaller root, else its larger one, is > 0. With b < 0
        // the larger root (-b + s) / 2a is > 0 without computing it: -b + s >= -b > 2^-600 and
        // 2a is at most 2^401 for a ray with f.prune, so the quotient cannot round to 0.
        const double b = 2.0 * wd;
        bool passes = f.prune && b < -0x1p-600;
        if (!passes) {
            const double s = std::sqrt(discs[k]);
            passes = (-b - s) / f.two_a > 0.0 || (-b + s) / f.two_a > 0.0;
        }
        if (passes) {
            lowers[k] = lower;
            entered |= 1u << k;
        }
    }
    return entered;
}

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

struct Candidate {
    double lower;
    FastNode node;
};

struct NearestWalk {
    const FastIndex &index;
    const RayFrame &f;
    double best_t = infinity;
    std::uint32_t best_rank = 0;
    std::uint32_t best_primitive = 0;
    bool found = false;

    // Replaces the hit on a smaller parameter, or an equal one that comes first in the order
    // being reproduced.
    void offer(double t, std::uint32_t rank, std::uint32_t primitive) {
        if (t > 0.0 && (!found || t < best_t || (t == best_t && rank < best_rank))) {
            found = true;
            best_t = t;
            best_rank = rank;
            best_primitive = primitive;
        }
    }

    // The plain walk's order without bounds, for rays or trees where pruning does not apply.
    void visit_in_order(FastNode node) {
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                offer(item_hit(index, position, f), position, index.item_primitive[position]);
            }
            return;
        }
        const ChildBlock &block = index.blocks[node.first];
        for (std::uint32_t k = 0; k < count; ++k) {
            if (sphere_hit(block.center(k), block.r[k], f) > 0.0) visit_in_order(block.node(k));
        }
    }

    static void insert(Candidate *candidates, int &n, double lower, FastNode node) {
        int j = n++;
        while (j > 0 && candidates[j - 1].lower > lower) {
            candidates[j] = candidates[j - 1];
            --j;
        }
        candidates[j] = {lower, node};
    }

    void visit(FastNode node) {
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                offer(item_hit(index, position, f), index.by_octree ? position : p, p);
            }
            return;
        }
        const ChildBlock &block = index.blocks[node.first];
        Candidate candidates[ChildBlock::lanes];
        int n = 0;
        if (index.by_octree) {
            double lowers[ChildBlock::lanes];
            for (unsigned entered = entered_lanes(block, count, f, best_t, true, lowers); entered != 0;
                 entered &= entered - 1) {
                const int k = __builtin_ctz(entered);
                insert(candidates, n, lowers[k], block.node(k));
            }
        } else {
            for (std::uint32_t k = 0; k < count; ++k) {
                double lower = -infinity;
                if (f.prune && (block.bits[k] & FastNode::safe_bit) != 0) {
                    if (!reach(block.center(k), block.r[k], f, lower) || lower > best_t) continue;
                }
                insert(candidates, n, lower, block.node(k));
            }
        }
        for (int j = 0; j < n; ++j) {
            if (candidates[j].lower > best_t) break;  // sorted: the rest lie farther still
            visit(candidates[j].node);
        }
    }
};

// The plain shadow walk's products, grouped as it groups them: a node's own factors in item
// order, then each entered child's product in child order, stopping once the product is zero.
struct OctreeShadowWalk {
    const FastIndex &index;
    const RayFrame &f;
    double distance;
    double below_distance;  // the largest double below distance: lower > it means lower >= distance

    Vec3 visit(FastNode node) const {
        const std::uint32_t count = node.count();
        Vec3 transmission{1.0, 1.0, 1.0};
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                const double t = item_hit(index, position, f);
                if (t > 0.0 && t < distance) {
                    transmission = transmission * shadow_factor(*index.primitives[p]);
                    if (dot(transmission, transmission) == 0.0) return transmission;
                }
            }
            return transmission;
        }
        const ChildBlock &block = index.blocks[node.first];
        // Children not entered have the product (1, 1, 1). The lanes' bits come out lowest
        // first, in child order.
        double lowers[ChildBlock::lanes];
        for (unsigned entered = entered_lanes(block, count, f, below_distance, false, lowers); entered != 0;
             entered &= entered - 1) {
            const int k = __builtin_ctz(entered);
            transmission = transmission * visit(block.node(k));
            if (dot(transmission, transmission) == 0.0) return transmission;
        }
        return transmission;
    }
};

struct ShadowHits {
    static constexpr int capacity = 32;
    explicit ShadowHits(const FastIndex &index_) : index(index_) {}
    const FastIndex &index;
    std::uint32_t hits[capacity] = {};
    int count = 0;
    bool overflow = false;
    std::uint32_t first_opaque = std::numeric_limits<std::uint32_t>::max();

    void add(std::uint32_t p) {
        if (p > first_opaque) return;
        if (index.primitives[p]->transmission_coefficient == 0.0) {
            first_opaque = p;
            int kept = 0;
            for (int i = 0; i < count; ++i) {
                if (hits[i] < p) hits[kept++] = hits[i];
            }
            count = kept;
        }
        if (count == capacity) {
            overflow = true;
            return;
        }
        hits[count++] = p;
    }
};

struct ScanShadowWalk {
    const FastIndex &index;
    const RayFrame &f;
    double distance;
    ShadowHits &hits;

    // A node whose bound reach() lets through.
    void visit(FastNode node) const {
        if (hits.overflow) return;
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                if (p > hits.first_opaque) continue;
                const double t = item_hit(index, position, f);
                if (t > 0.0 && t < distance) hits.add(p);
            }
            return;
        }
        const ChildBlock &block = index.blocks[node.first];
        for (std::uint32_t k = 0; k < count; ++k) {
            double lower;
            if (reach(block.center(k), block.r[k], f, lower) && lower < distance) visit(block.node(k));
        }
    }
};
}  // namespace

std::unique_ptr<FastIndex> build_fast_index(const std::vector<Sphere> &spheres,
                                            const std::vector<Cylinder> &cylinders) {
    auto index = std::make_unique<FastIndex>();
    index->primitives = primitive_list(spheres, cylinders);
    const std::size_t count = index->primitives.size();
    index->by_octree = std::none_of(cylinders.begin(), cylinders.end(), is_unbounded);
    index->prune = count >= prune_from;

    std::vector<std::uint32_t> members;
    Builder probe(index->primitives, spheres);
    const std::uint32_t prefix = probe.sphere_prefix;
    index->sphere_prefix = prefix;
    std::vector<bool> is_regular(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The compact copy for spheres: a sixth of the memory to stream through.
        is_regular[i] = i < prefix ? regular_sphere(probe.geometry[i].center, probe.geometry[i].radius)
                                   : regular(*index->primitives[i], probe.kinds[i]);
    }
    if (index->by_octree) {
        members.resize(count);
        for (std::size_t i = 0; i < count; ++i) members[i] = static_cast<std::uint32_t>(i);
    } else {
        // Only regular primitives go into the tree (an unbounded cylinder has no box at all);
        // the rest are tested on every ray.
        for (std::size_t i = 0; i < count; ++i) {
            if (is_regular[i]) members.push_back(static_cast<std::uint32_t>(i));
            else index->always.push_back(static_cast<std::uint32_t>(i));
        }
    }
    probe.order = std::move(members);
    probe.build();
    index->blocks = std::move(probe.blocks);
    index->item_primitive = std::move(probe.order);
    std::vector<Kind>().swap(probe.kinds);

    if (index->by_octree && prefix == count) {
        // order is a permutation of every primitive: gather the geometry into walk order in
        // place, following its cycles, so no second copy is ever held.
        std::vector<FastSphere> &geometry = probe.geometry;
        const std::vector<std::uint32_t> &order = index->item_primitive;
        std::vector<bool> moved(count);
        for (std::size_t start = 0; start < count; ++start) {
            if (moved[start]) continue;
            const FastSphere first = geometry[start];
            std::size_t j = start;
            for (;;) {
                moved[j] = true;
                const std::size_t k = order[j];
                if (k == start) {
                    geometry[j] = first;
                    break;
                }
                geometry[j] = geometry[k];
                j = k;
            }
        }
        index->item_sphere = std::move(geometry);
    } else {
        index->item_sphere.resize(index->item_primitive.size());
        for (std::size_t position = 0; position < index->item_primitive.size(); ++position) {
            const std::uint32_t p = index->item_primitive[position];
            if (p < prefix) index->item_sphere[position] = probe.geometry[p];
        }
        std::vector<FastSphere>().swap(probe.geometry);
    }

    // A block comes after the block holding its node, so one backward pass settles every
    // subtree.
    for (std::size_t b = index->blocks.size(); b-- > 0;) {
        ChildBlock &block = index->blocks[b];
        for (int lane = 0; lane < ChildBlock::lanes; ++lane) {
            const FastNode node = block.node(lane);
            if (node.bits == 0) continue;  // no node here: every node holds something or is a leaf
            bool safe = finite_within_limit(block.center(lane)) && finite_within_limit(block.r[lane]);
            for (std::uint32_t k = 0; safe && k < node.count(); ++k) {
                safe = node.leaf() ? is_regular[index->item_primitive[node.first + k]]
                                   : index->blocks[node.first].node(static_cast<int>(k)).safe();
            }
            if (safe) block.bits[lane] |= FastNode::safe_bit;
        }
    }
    return index;
}

void FastIndex::closest_hit(Ray &ray) const {
    const FastIndex &index = *this;
    ray.hit = nullptr;
    ray.distance = 0.0;
    const RayFrame f(ray, index.prune || !index.by_octree);
    NearestWalk walk{index, f};
    if (index.by_octree) {
        // The root's own bound is never tested.
        if (f.prune) walk.visit(index.root());
        else walk.visit_in_order(index.root());
    } else {
        if (!f.prune) {
            scan_closest_hit(primitives.data(), primitives.size(), ray);
            return;
        }
        for (std::uint32_t p : index.always) walk.offer(index.primitives[p]->intersect(ray), p, p);
        double lower;
        if (reach(index.blocks[0].center(0), index.blocks[0].r[0], f, lower)) walk.visit(index.root());
    }
    if (walk.found) {
        ray.hit = index.primitives[walk.best_primitive];
        ray.distance = walk.best_t;
    }
}

ShadowResult FastIndex::shadow_transmission(const Ray &ray, double distance) const {
    const FastIndex &index = *this;
    ShadowResult result;
    const RayFrame f(ray, index.prune || !index.by_octree);
    if (index.by_octree) {
        const double below = std::nextafter(distance, -infinity);
        result.transmission = OctreeShadowWalk{index, f, distance, below}.visit(index.root());
        return result;
    }
    if (!f.prune) return scan_shadow_transmission(primitives.data(), primitives.size(), ray, distance);
    ShadowHits hits(index);
    for (std::uint32_t p : index.always) {
        if (p > hits.first_opaque) break;
        const double t = index.primitives[p]->intersect(ray);
        if (t > 0.0 && t < distance) hits.add(p);
    }
    double lower;
    if (reach(index.blocks[0].center(0), index.blocks[0].r[0], f, lower) && lower < distance)
        ScanShadowWalk{index, f, distance, hits}.visit(index.root());
    if (hits.overflow) return scan_shadow_transmission(primitives.data(), primitives.size(), ray, distance);
    std::sort(hits.hits, hits.hits + hits.count);
    for (int i = 0; i < hits.count; ++i) {
        if (pass_occluder(result.transmission, *index.primitives[hits.hits[i]])) {
            result.blocked = true;
            break;
        }
    }
    return result;
}

int FastIndex::depth() const {
    if (blocks.empty()) return 0;
    struct Level {
        FastNode node;
        int height;
    };
    std::vector<Level> pending{{root(), 1}};
    int height = 0;
    while (!pending.empty()) {
        const Level level = pending.back();
        pending.pop_back();
        if (level.height > height) height = level.height;
        const FastNode node = level.node;
        if (node.leaf()) continue;
        const ChildBlock &block = blocks[node.first];
        for (std::uint32_t k = 0; k < node.count(); ++k)
            pending.push_back({block.node(static_cast<int>(k)), level.height + 1});
    }
    return height;
}
